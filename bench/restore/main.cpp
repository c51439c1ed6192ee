// restore_bench: the installed agent, driven over the bus as the console drives it, restores a
// full archive and two incrementals of a folder of many files (made by the agent's own backups of
// that folder), and against it the curl program downloads the same blobs and the 7z program
// extracts them in the same order. Both sides run in every round, in alternating order. Prints
// each round, the median wall times with their spread, the median of the per-round ratios, the
// agent's peak resident size during its restores beside the 7z program's largest, and what the
// agent keeps after a restore. The first restore follows the backups that made the archives in the
// same agent.
//
// With --perf FILE the agent's restores are recorded by `perf record -g` into FILE (the last round's).
//
// Many small files: restore_bench --files 100000 --size-mb 100
//
// Usage: restore_bench [--files 20000] [--size-mb 250] [--rounds 5] [--curl PATH] [--7z PATH] [--perf FILE]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/AgentDrive.h"
#include "bench/common/Stats.h"

namespace fs = std::filesystem;

namespace {

// Rewrites every fifth file of the tree from `first` on (new content, a later time) and adds new
// files: the changes of one incremental.
void ChangeTree(const fs::path& source, int files, int64_t each, int pass) {
  for (int i = pass; i < files; i += 5) {
    fs::path p = source / ("sub" + std::to_string(i % 200)) / ("f" + std::to_string(i) + ".dat");
    bench::WriteMixedFile(p, each, 1000000u * pass + i, i % 2 == 0);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(pass));
  }
  for (int i = 0; i < files / 20; ++i)
    bench::WriteMixedFile(source / ("new" + std::to_string(pass)) / ("n" + std::to_string(i) + ".dat"), each,
                          2000000u * pass + i, i % 2 == 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 20000, rounds = 5;
  int64_t sizeMb = 250;
  std::string curl = "curl", sevenZip = "7z", perfOut;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--size-mb") sizeMb = std::atoll(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--curl") curl = argv[i + 1];
    else if (a == "--7z") sevenZip = argv[i + 1];
    else if (a == "--perf") perfOut = argv[i + 1];
  }
  try {
    steward_rig::AgentRig rig;
    // The folder: many files, half text-like and half incompressible, spread over 200 folders.
    const fs::path source = rig.Root() / "data";
    const int64_t each = sizeMb * 1024 * 1024 * 6 / 10 / files;
    auto t0 = bench::AgentClock::now();
    for (int i = 0; i < files; ++i)
      bench::WriteMixedFile(source / ("sub" + std::to_string(i % 200)) / ("f" + std::to_string(i) + ".dat"), each, i,
                            i % 2 == 0);
    if (!rig.Install()) return 1;
    const int detail = rig.AddFolderJob("data", source);
    if (detail <= 0) {
      std::fprintf(stderr, "the job was not saved\n");
      return 1;
    }
    rig.Server().SetServerTime("20261201100000000");
    if (!bench::StartInstalledAgent(rig)) return 1;
    // The archive set: the agent's scheduled runs of the folder, a full archive, then two incrementals.
    for (int pass = 0; pass < 3; ++pass) {
      if (pass > 0) ChangeTree(source, files, each, pass);
      bench::AgentRun b = bench::ScheduledBackup(rig, "2026120" + std::to_string(2 + pass) + "100000000");
      std::printf("backup %d: %.1f s, agent peak resident %.1f MiB\n", pass + 1, b.seconds, b.peakKb / 1024.0);
      if (b.result != "1") {
        std::fprintf(stderr, "backup %d did not succeed (result %s)\n%s\n", pass + 1, b.result.c_str(),
                     rig.BackupLog().c_str());
        return 1;
      }
    }
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service, SQLite::OpenMode::ReadOnly);
    std::vector<std::string> blobs;
    int64_t archiveBytes = 0, restoreSeq = 0;
    std::string types;
    auto rows = db.Query(
        "select Seq, Dir_PK || '/' || ZipFileName, ZipSize, Type from BACKUP_START_LOG_DETAIL where JobDetailSeq=? "
        "and Result=1 and ZipSize>0 order by Seq",
        {int64_t{detail}});
    for (bool more = rows.GoFirst(); more; more = rows.GoNext()) {
      restoreSeq = rows.GetInt64(0);
      blobs.push_back(rows.Get(1));
      archiveBytes += rows.GetInt64(2);
      types += rows.Get(3);
    }
    if (types != "APP") {
      std::fprintf(stderr, "the archive set is %s, not a full archive and two incrementals\n", types.c_str());
      return 1;
    }
    const bench::Totals expected = bench::Count(source);
    std::printf("set-up: %.1f s; archives %.1f MiB for %llu files, %.1f MiB\n", bench::Since(t0),
                archiveBytes / 1048576.0, static_cast<unsigned long long>(expected.files),
                expected.bytes / 1048576.0);

    const bench::Target target = bench::CloudTarget(rig);
    const std::string password = bench::ArchivePassword(rig);
    const fs::path refDown = rig.Root() / "reference" / "down";
    const fs::path refOut = rig.Root() / "reference" / "out";
    const fs::path restored = rig.InstallDir() / "restore";
    fs::create_directories(refDown);
    std::vector<double> ours, reference;
    std::vector<long> peaks;
    std::vector<double> zPeakMb, afterMb, overMb;
    for (int r = 0; r < rounds; ++r) {
      double lastOurs = 0, lastRef = 0;
      auto runOurs = [&]() -> bool {
        pid_t perf = -1;
        if (!perfOut.empty()) {
          perf = fork();
          if (perf == 0) {
            execlp("perf", "perf", "record", "-q", "-g", "-F", "999", "-o", perfOut.c_str(), "-p",
                   std::to_string(rig.AgentPid()).c_str(), static_cast<char*>(nullptr));
            _exit(127);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        bench::AgentRun run = bench::ConsoleRestore(rig, restoreSeq);
        if (perf > 0) {
          ::kill(perf, SIGINT);
          ::waitpid(perf, nullptr, 0);
        }
        lastOurs = run.seconds;
        peaks.push_back(run.peakKb);
        afterMb.push_back(bench::ResidentAfterRun(rig.AgentPid()) / 1024.0);
        if (run.result != "1") {
          std::fprintf(stderr, "restore did not succeed (result %s)\n%s\n", run.result.c_str(),
                       rig.BackupLog().c_str());
          return false;
        }
        // The restore's folder is the one beside the download folder.
        bench::Totals got;
        for (auto& e : fs::directory_iterator(restored))
          if (e.path().filename() != "down") {
            bench::Totals t = bench::Count(e.path());
            got.files += t.files;
            got.bytes += t.bytes;
            fs::remove_all(e.path());
          }
        if (got.files != expected.files || got.bytes != expected.bytes) {
          std::fprintf(stderr, "restore gave %llu files / %llu bytes\n", static_cast<unsigned long long>(got.files),
                       static_cast<unsigned long long>(got.bytes));
          return false;
        }
        return true;
      };
      auto runRef = [&]() -> bool {
        auto s = bench::AgentClock::now();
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
        long zPeak = 0;
        for (const auto& blob : blobs) {
          bench::ChildRun z = bench::RunMeasured({sevenZip, "x", "-bd", "-y", "-bso0", "-p" + password,
                                                  "-o" + refOut.string(), (refDown / fs::path(blob).filename()).string()});
          if (z.exitCode != 0) {
            std::fprintf(stderr, "7z extraction failed\n");
            return false;
          }
          zPeak = std::max(zPeak, z.peakKb);
        }
        zPeakMb.push_back(zPeak / 1024.0);
        lastRef = bench::Since(s);
        bench::Totals got = bench::Count(refOut);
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
      overMb.push_back(peaks.back() / 1024.0 - zPeakMb.back());
      std::printf("round %d: agent restore %.2f s (peak %.1f MiB, %.1f MiB after), curl + 7z %.2f s (7z peak %.1f "
                  "MiB)\n",
                  r + 1, lastOurs, peaks.back() / 1024.0, afterMb.back(), lastRef, zPeakMb.back());
    }
    std::vector<double> peakMb;
    for (long kb : peaks) peakMb.push_back(kb / 1024.0);
    std::printf("archive set: 3 archives of the agent, %.1f MiB in the cloud, %llu files, %.1f MiB restored; %d "
                "rounds in alternating order; Azurite on loopback\n",
                archiveBytes / 1048576.0, static_cast<unsigned long long>(expected.files),
                expected.bytes / 1048576.0, rounds);
    std::printf("median (lowest-highest round):\n");
    std::printf("agent restore  %s s\n", bench::Text(bench::Summarise(ours)).c_str());
    std::printf("curl + 7z      %s s\n", bench::Text(bench::Summarise(reference)).c_str());
    std::printf("ratio          %s (goal < 1.10)\n", bench::Text(bench::RatioPerRound(ours, reference), 3).c_str());
    std::printf("peak resident during a restore: agent %s MiB, 7z %s MiB; agent over 7z %s MiB (goal <= 50)\n",
                bench::Text(bench::Summarise(peakMb), 1).c_str(), bench::Text(bench::Summarise(zPeakMb), 1).c_str(),
                bench::Text(bench::Summarise(overMb), 1).c_str());
    std::printf("agent resident after a restore %s MiB\n", bench::Text(bench::Summarise(afterMb), 1).c_str());
    rig.StopAgent();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "restore_bench: %s\n", e.what());
    return 1;
  }
}
