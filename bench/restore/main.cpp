// Restores one archive set (a full archive and two incrementals of one job detail, made with the
// agent's archive settings and uploaded into Azurite) with the agent's restore manager, and
// against it the curl program downloading the same blobs plus the 7z program extracting them in
// the same order, both in every round, in alternating order. Prints the median wall times with
// their spread and the median of the per-round ratios (goal: restore <= 1.15 x curl + 7z).
//
// Usage: restore_bench [--size-mb N] [--rounds N] [--curl PATH] [--7z PATH]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Relaycall/XmlComponent.h"
#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "bench/common/BlobCurl.h"
#include "bench/common/Stats.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "libs/SevenZip/Archive.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/azurite/Azurite.h"
#include "testing/backupserver/BackupServer.h"
#include "testing/sandbox/Sandbox.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<relaycall::AdapterInfo> Adapters() { return {{"eth0", "192.168.0.10", "192.168.0.1", "00-1A-2B-3C-4D-5E"}}; }

// Half incompressible, half text-like content, so that the archives hold both stored and packed data.
void WriteContent(const fs::path& p, int64_t size, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<char> buf(1 << 20);
  static const char* words[] = {"장부 ", "ledger ", "2026 ", "합계 ", "balance ", "회사 ", "invoice\r\n", "0001 "};
  int64_t left = size;
  for (int chunk = 0; left > 0; ++chunk) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    if (chunk % 2 == 0) {
      for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, std::min<size_t>(8, n - i));
      }
    } else {
      size_t i = 0;
      while (i < n) {
        const char* w = words[rng() % 8];
        size_t len = std::min(std::strlen(w), n - i);
        std::memcpy(buf.data() + i, w, len);
        i += len;
      }
    }
    f.write(buf.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
}

struct Totals {
  uint64_t files = 0, bytes = 0;
};
Totals Count(const fs::path& root) {
  Totals t;
  if (!fs::exists(root)) return t;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      ++t.files;
      t.bytes += e.file_size();
    }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMb = 1024;
  int rounds = 3;
  std::string curl = "curl", sevenZip = "7z";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mb") sizeMb = std::atoll(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--curl") curl = argv[i + 1];
    else if (a == "--7z") sevenZip = argv[i + 1];
  }
  const int64_t size = sizeMb * 1024 * 1024;

  testing_support::ScopedMachineRoot root;
  const fs::path driveC = root.Folder("drive_c");
  plat::winpath::SetDrive('C', driveC);
  const fs::path install = driveC / "Vaultory";
  fs::create_directories(install);
  vo::WriteInstallPath("C:\\Vaultory");
  relaycall::ResetProcessCachesForTest();
  relaycall::SetAdapterSourceForTest(&Adapters);
  steward::CreateInstallationDatabases(install, steward::SchemaLevel::Final);
  U_LOG::Instance().Write("restore_bench", install);

  backupserver::BackupServer server;
  server.Start();
  server.InstallHostMap();
  server.AddAccount({"user01", "pw01"});
  testing_support::AzuriteOptions ao;
  ao.inMemory = sizeMb <= 256;
  testing_support::Azurite azurite(ao);
  plat::SetSetting(kCloudAccountNameSetting, azurite.Account());
  plat::SetSetting(kCloudAccountKeySetting, azurite.Key());
  plat::SetSetting(kCloudEndpointSetting, azurite.Endpoint());

  steward::AgentSession session;
  if (session.Login("user01", "pw01", "1").rfind("L20_", 0) != 0) {
    std::fprintf(stderr, "login to the fixture server failed\n");
    return 1;
  }
  session.SetUserId("user01");
  const std::string password = session.GetArchivePassword(1);

  // The archive set: a full archive with 60 % of the content, two incrementals with 20 % each.
  std::string libError;
  auto lib = sz::Library::LoadConfigured(&libError);
  if (!lib) {
    std::fprintf(stderr, "7-Zip library: %s\n", libError.c_str());
    return 1;
  }
  const fs::path source = driveC / "data";
  struct Run {
    const char* type;
    const char* time;
    int files;
    double share;
  };
  const std::vector<Run> runs = {{"A", "20260101090000000", 12, 0.6}, {"P", "20260102090000000", 4, 0.2},
                                 {"P", "20260103090000000", 4, 0.2}};
  bench::Target target{azurite.Endpoint(), azurite.Account(), azurite.Key(), "d-user01"};
  std::vector<std::string> blobs;
  auto t0 = Clock::now();
  {
    SQLite::Database db = steward::OpenDbAt(install / "BackupService.db3");
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type) values (1,'bench',2)");
    db.Exec("insert into BACKUP_JOB_DETAIL (Seq,JobSeq,Dir) values (1,1,'C:\\data\\')");
    uint32_t seed = 1;
    for (size_t r = 0; r < runs.size(); ++r) {
      std::vector<sz::ArchiveItem> items;
      int64_t each = static_cast<int64_t>(size * runs[r].share) / runs[r].files;
      for (int f = 0; f < runs[r].files; ++f) {
        std::string rel = fmt::format("회사{}/장부{:02}_{}.dat", f % 3, f, r);
        WriteContent(source / rel, each, seed++);
        items.push_back(*sz::ItemFromPath(source / rel, "data/" + rel));
      }
      std::string name = fmt::format("1_1_{}_{:06}{}.7z", runs[r].time, 1, runs[r].type);
      fs::path local = install / "backup" / name;
      fs::create_directories(local.parent_path());
      sz::WriteOptions wo;
      wo.password = password;
      auto w = sz::ArchiveWriter(lib).Write(local, items, wo);
      if (!w.ok()) {
        std::fprintf(stderr, "archive: %s\n", w.message.c_str());
        return 1;
      }
      std::string blob = std::string(runs[r].time) + "/" + name;
      if (!session.UploadFile("C:\\Vaultory\\backup\\" + name, blob, 0, nullptr)) {
        std::fprintf(stderr, "upload: %s\n", session.GetLastError().c_str());
        return 1;
      }
      blobs.push_back(blob);
      db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,Type,Dir_PK,ZipFileName,"
              "ZipSize) values (?,?,1,1,1,?,?,?,?)",
              {int64_t(r + 1), int64_t(r + 1), std::string(runs[r].type), std::string(runs[r].time), name,
               static_cast<int64_t>(fs::file_size(local))});
      fs::remove(local);
    }
  }
  int64_t archiveBytes = 0;
  {
    SQLite::Database db = steward::OpenDbAt(install / "BackupService.db3");
    archiveBytes = std::stoll(db.QueryScalar("select sum(ZipSize) from BACKUP_START_LOG_DETAIL"));
  }
  std::printf("set-up: %.1f s (archives %.1f MiB for %lld MiB of files)\n",
              std::chrono::duration<double>(Clock::now() - t0).count(), archiveBytes / 1048576.0,
              static_cast<long long>(sizeMb));
  std::fflush(stdout);

  steward::RestoreOptions ro;
  ro.openFolder = [](const std::string&) {};
  ro.sevenZip = lib;
  steward::RestoreManager manager(ro);
  steward::RecordingPoster window, console;
  manager.SetSession(&session);
  manager.SetWindows(&window, &console);
  const fs::path refDown = root.Folder("reference/down");
  const fs::path refOut = root.Folder("reference/out") / "C";
  Totals expected = Count(source);

  std::vector<double> ours, reference;
  for (int r = 0; r < rounds; ++r) {
    double lastOurs = 0, lastRef = 0;
    auto runOurs = [&]() -> bool {
      auto s = Clock::now();
      if (manager.StartRestore({3}) != steward::RestoreStart::Started) return false;
      manager.Wait();
      lastOurs = std::chrono::duration<double>(Clock::now() - s).count();
      if (manager.LastOutcome() != steward::RestoreOutcome::Done) {
        std::fprintf(stderr, "restore did not succeed\n");
        return false;
      }
      auto folder = plat::winpath::ToHost(manager.RestoreFolder());
      Totals got = Count(*folder / "C" / "data");
      if (got.files != expected.files || got.bytes != expected.bytes) {
        std::fprintf(stderr, "restore gave %llu files / %llu bytes\n", (unsigned long long)got.files,
                     (unsigned long long)got.bytes);
        return false;
      }
      plat::RemoveTree(*folder);
      return true;
    };
    auto runRef = [&]() -> bool {
      auto s = Clock::now();
      std::vector<std::string> args = {curl};
      for (size_t i = 0; i < blobs.size(); ++i) {
        if (i) args.push_back("--next");
        std::string path = "/" + target.container + "/" + blobs[i];
        auto h = bench::SignedHeaders(target, "GET", path, {}, 0, "");
        args.insert(args.end(), {"-s", "-S", "--fail", "-o", (refDown / fs::path(blobs[i]).filename()).string()});
        args.insert(args.end(), h.begin(), h.end());
        args.push_back(bench::Url(target, path, {}));
      }
      if (bench::Run(args) != 0) {
        std::fprintf(stderr, "curl download failed\n");
        return false;
      }
      for (const auto& blob : blobs) {
        if (bench::Run({sevenZip, "x", "-bd", "-y", "-bso0", "-p" + password, "-o" + refOut.string(),
                        (refDown / fs::path(blob).filename()).string()}) != 0) {
          std::fprintf(stderr, "7z extraction failed\n");
          return false;
        }
      }
      lastRef = std::chrono::duration<double>(Clock::now() - s).count();
      Totals got = Count(refOut / "data");
      if (got.files != expected.files || got.bytes != expected.bytes) {
        std::fprintf(stderr, "reference gave other files\n");
        return false;
      }
      fs::remove_all(refOut);
      for (auto& e : fs::directory_iterator(refDown)) fs::remove(e.path());
      return true;
    };
    bool ok = bench::AFirst(r) ? runOurs() && runRef() : runRef() && runOurs();
    if (!ok) return 1;
    ours.push_back(lastOurs);
    reference.push_back(lastRef);
    std::printf("round %d: restore %.2f s, curl + 7z %.2f s\n", r + 1, lastOurs, lastRef);
    std::fflush(stdout);
  }
  std::printf("archive set: 3 archives, %.1f MiB in the cloud, %llu files, %.1f MiB restored; %d rounds in "
              "alternating order; Azurite %s on loopback\n",
              archiveBytes / 1048576.0, (unsigned long long)expected.files, expected.bytes / 1048576.0, rounds,
              ao.inMemory ? "in memory" : "on disk");
  std::printf("median (lowest-highest round):\n");
  std::printf("restore      %s s\n", bench::Text(bench::Summarise(ours)).c_str());
  std::printf("curl + 7z    %s s\n", bench::Text(bench::Summarise(reference)).c_str());
  std::printf("ratio        %s (goal <= 1.15)\n", bench::Text(bench::RatioPerRound(ours, reference)).c_str());
  server.Stop();
  return 0;
}
