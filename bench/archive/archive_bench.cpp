// archive_bench: the installed agent, driven over the bus as the console drives it, backs up a
// mixed corpus whole (collection, packing through the 7-Zip library, upload to a local blob
// service), and beside it the stock 7z program packs the same folders with the same settings and
// curl uploads its archives. Both sides run in every round, in alternating order; each round the
// agent backs up a new job of the same folders, so every round is a whole backup. Prints each
// round, the median wall times with their spread, the median of the per-round ratios and the peak
// resident sizes (the agent's during its run, 7z's largest). Then the memory of a whole backup of
// many small files: the agent's peak beside the 7z program's on the same tree, and what the agent
// keeps after the run, and the time and CPU of each beside the other's. Then a no-change run over
// many small files. --rounds 0, --many-files 0 and --small-files 0 leave the part out.
// --agent-bin DIR installs another build's programs. With --compare OTHER_BIN (another build's bin
// folder, e.g. of the commit before a change) only the many small files are backed up: the bench
// runs itself as a child per build, --passes times in alternating order, and prints both builds
// side by side against the 7z program.
//
// Usage: archive_bench [--size-mb 250] [--details 2] [--rounds 5] [--many-files 100000] [--many-rounds 2]
//                      [--small-files 10000] [--agent-bin DIR] [--compare OTHER_BIN --passes 2]
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "DataBackup/Steward/QVAzure.h"
#include "bench/common/AgentDrive.h"
#include "bench/common/LogWatch.h"
#include "bench/common/Stats.h"
#include "libs/CloudBlob/CloudBlob.h"
#include "testing/azurite/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Text that compresses as office documents do.
void WriteText(const fs::path& p, int64_t size, uint32_t seed) {
  static const char* words[] = {"매출", "거래처", "invoice", "ledger", "2026", "합계", "account", "세금계산서",
                                "amount", "balance", "부가세", "customer", "전표", "memo", "total", "지급"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(static_cast<size_t>(size) + 64);
  while (static_cast<int64_t>(s.size()) < size) {
    s += words[rng() % 16];
    s += (rng() % 12 == 0) ? "\n" : " ";
    if (rng() % 9 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(static_cast<size_t>(size));
  testing_support::WriteFile(p, s);
}

void WriteDatabase(const fs::path& p, int64_t size) {
  SQLite::Database db;
  db.Open(p.string());
  db.ExecuteSQL("pragma journal_mode=off; pragma synchronous=off; create table slip(id integer primary key, "
                "account text, memo text, amount real)");
  std::mt19937 rng(7);
  db.BeginTransaction();
  auto stmt = db.Prepare("insert into slip(account,memo,amount) values (?,?,?)");
  std::error_code ec;
  for (int64_t i = 0; i % 10000 != 0 || static_cast<int64_t>(fs::file_size(p, ec)) < size; ++i) {
    stmt.Reset();
    stmt.Bind(1, "A" + std::to_string(rng() % 5000))
        .Bind(2, "거래 메모 " + std::to_string(rng()))
        .Bind(3, static_cast<double>(rng() % 10000000) / 100.0);
    stmt.Step();
    if (i % 10000 == 9999) {
      db.CommitTransaction();
      db.BeginTransaction();
    }
  }
  db.CommitTransaction();
  db.Close();
}

// One Put Blob with curl, signed as the agent signs.
bool CurlPut(const testing_support::Azurite& az, const fs::path& file, const std::string& blob) {
  std::string endpoint = az.Endpoint();
  std::string prefix = endpoint.substr(endpoint.find('/', endpoint.find("://") + 3));
  cloudblob::SignInput in;
  in.method = "PUT";
  in.account = az.Account();
  in.urlPath = prefix + "/bench-curl/" + blob;
  in.headers = {{"x-ms-date", cloudblob::HttpDate()},
                {"x-ms-version", cloudblob::kServiceVersion},
                {"x-ms-blob-type", "BlockBlob"}};
  std::vector<std::string> args = {"curl", "-s", "-S", "--fail", "-X", "PUT", "-T", file.string()};
  for (auto& [k, v] : in.headers) args.insert(args.end(), {"-H", k + ": " + v});
  in.headers.emplace_back("Content-Length", std::to_string(fs::file_size(file)));
  std::string key;
  cloudblob::Base64Decode(az.Key(), key);
  args.insert(args.end(), {"-H", "Authorization: " + cloudblob::AuthorizationHeader(in, key), "-H", "Expect:",
                           endpoint + "/bench-curl/" + blob});
  return bench::RunMeasured(args, true).exitCode == 0;
}

bool CreateCurlContainer(const testing_support::Azurite& az) {
  class C : public Blob {} c;
  c.Set(kAzPropAccount, az.Account());
  c.Set(kAzPropAccessKey, az.Key());
  c.Set(kAzPropEndpoint, az.Endpoint());
  c.Set(kAzPropContainer, "bench-curl");
  return c.Do(kAzDoCreateContainer) == 0;
}

// Both builds' whole backups of many small files beside the 7z program, `passes` times in
// alternating order, each pass a child of this program per build.
int Compare(const std::string& other, int manyFiles, int manyRounds, int passes) {
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  const std::vector<std::pair<std::string, std::string>> builds = {
      {"before", other}, {"after", steward_rig::AgentRig::BinDir().string()}};
  struct Side {
    std::vector<double> time, cpu, zTime, zCpu, peak, zPeak;
  };
  std::map<std::string, Side> sides;
  for (int p = 0; p < passes; ++p) {
    for (int k = 0; k < 2; ++k) {
      const auto& [name, bin] = builds[bench::AFirst(p) ? k : 1 - k];
      std::printf("pass %d: %s ...\n", p + 1, name.c_str());
      const std::string out = bench::RunOutput({self, "--rounds", "0", "--small-files", "0", "--many-files",
                                                std::to_string(manyFiles), "--many-rounds", std::to_string(manyRounds),
                                                "--agent-bin", bin});
      if (out.empty()) {
        std::fprintf(stderr, "the %s build's bench failed\n", name.c_str());
        return 1;
      }
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("many-figures ")) continue;
        std::istringstream f(line.substr(13));
        double t, c, zt, zc, pk, zp;
        f >> t >> c >> zt >> zc >> pk >> zp;
        Side& s = sides[name];
        s.time.push_back(t);
        s.cpu.push_back(c);
        s.zTime.push_back(zt);
        s.zCpu.push_back(zc);
        s.peak.push_back(pk);
        s.zPeak.push_back(zp);
      }
    }
  }
  std::printf("\nwhole backup of %d small files, %d passes of %d rounds, median (lowest-highest):\n", manyFiles, passes,
              manyRounds);
  for (const auto& [name, bin] : builds) {
    const Side& s = sides[name];
    std::vector<double> over;
    for (size_t i = 0; i < s.peak.size(); ++i) over.push_back(s.peak[i] - s.zPeak[i]);
    std::printf("  %-6s agent %s s, 7z a %s s: time %s of 7z's; CPU agent %s s, 7z a %s s: %s of 7z's; peak over 7z "
                "%s MiB\n",
                name.c_str(), bench::Text(bench::Summarise(s.time)).c_str(), bench::Text(bench::Summarise(s.zTime)).c_str(),
                bench::Text(bench::RatioPerRound(s.time, s.zTime), 3).c_str(), bench::Text(bench::Summarise(s.cpu)).c_str(),
                bench::Text(bench::Summarise(s.zCpu)).c_str(), bench::Text(bench::RatioPerRound(s.cpu, s.zCpu), 3).c_str(),
                bench::Text(bench::Summarise(over), 1).c_str());
  }
  std::printf("(goal: time and CPU at most 1.05x 7z a's, peak at most 50 MiB over it)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t sizeMb = 250;
  int details = 2, rounds = 5, smallFiles = 10000, manyFiles = 100000, manyRounds = 2, passes = 2;
  std::string agentBin, compare;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mb") sizeMb = std::stoll(argv[i + 1]);
    else if (a == "--details") details = std::stoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--small-files") smallFiles = std::stoi(argv[i + 1]);
    else if (a == "--many-files") manyFiles = std::stoi(argv[i + 1]);
    else if (a == "--many-rounds") manyRounds = std::stoi(argv[i + 1]);
    else if (a == "--agent-bin") agentBin = argv[i + 1];
    else if (a == "--compare") compare = argv[i + 1];
    else if (a == "--passes") passes = std::stoi(argv[i + 1]);
  }
  if (!compare.empty()) return Compare(compare, manyFiles, manyRounds, passes);
  try {
    steward_rig::RigOptions options;
    options.programs = agentBin;
    steward_rig::AgentRig rig(options);
    testing_support::Azurite& az = *rig.Azurite();
    // The corpus: per detail text files and already-compressed files; a SQLite database in the first.
    const int64_t perDetail = sizeMb * 1024 * 1024 / details;
    std::vector<fs::path> folders;
    int64_t total = 0;
    for (int d = 0; rounds > 0 && d < details; ++d) {
      fs::path dir = rig.Root() / "corpus" / ("d" + std::to_string(d));
      fs::create_directories(dir / "text");
      fs::create_directories(dir / "photos");
      int64_t left = perDetail;
      if (d == 0) {
        WriteDatabase(dir / "books.db3", perDetail / 2);
        left -= static_cast<int64_t>(fs::file_size(dir / "books.db3"));
      }
      int64_t text = left / 2;
      for (int i = 0; text > 0; ++i, text -= 4 << 20)
        WriteText(dir / "text" / ("doc" + std::to_string(i) + ".txt"), std::min<int64_t>(text, 4 << 20), d * 1000 + i);
      int64_t packed = left - left / 2;
      for (int i = 0; packed > 0; ++i, packed -= 16 << 20)
        testing_support::WriteRandomFile(dir / "photos" / ("img" + std::to_string(i) + ".jpg"),
                                         std::min<int64_t>(packed, 16 << 20), d * 1000 + i);
      for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
      folders.push_back(dir);
    }
    if (rounds > 0) std::printf("corpus: %.1f MiB in %d details\n", total / 1048576.0, details);
    if (!rig.Install() || !bench::StartInstalledAgent(rig)) return 1;
    if (!CreateCurlContainer(az)) std::fprintf(stderr, "curl container not created\n");
    const std::string password = bench::ArchivePassword(rig);
    const fs::path stock = rig.Root() / "stock";
    fs::create_directories(stock);

    std::vector<double> ours, reference, ourPeak, stockPeak;
    for (int r = 0; r < rounds; ++r) {
      double lastOurs = 0, lastRef = 0;
      auto runOurs = [&]() -> bool {
        std::vector<int> ds;
        for (size_t d = 0; d < folders.size(); ++d)
          ds.push_back(rig.AddFolderJob("r" + std::to_string(r) + "d" + std::to_string(d), folders[d]));
        bench::AgentRun run = bench::ConsoleBackup(rig, ds);
        lastOurs = run.seconds;
        ourPeak.push_back(run.peakKb / 1024.0);
        if (run.result != "1") {
          std::fprintf(stderr, "the backup did not succeed (result %s)\n%s\n", run.result.c_str(),
                       rig.BackupLog().c_str());
          return false;
        }
        return true;
      };
      auto runRef = [&]() -> bool {
        auto s = bench::AgentClock::now();
        long peakKb = 0;
        for (size_t d = 0; d < folders.size(); ++d) {
          fs::path archive = stock / ("d" + std::to_string(d) + ".7z");
          bench::ChildRun z = bench::RunMeasured({"7z", "a", "-p" + password, archive.string(), folders[d].string()}, true);
          if (z.exitCode != 0) {
            std::fprintf(stderr, "7z failed\n");
            return false;
          }
          peakKb = std::max(peakKb, z.peakKb);
          if (!CurlPut(az, archive, "r" + std::to_string(r) + "_" + archive.filename().string())) {
            std::fprintf(stderr, "curl upload failed\n");
            return false;
          }
          fs::remove(archive);
        }
        lastRef = bench::Since(s);
        stockPeak.push_back(peakKb / 1024.0);
        return true;
      };
      bool ok = bench::AFirst(r) ? runOurs() && runRef() : runRef() && runOurs();
      if (!ok) return 1;
      ours.push_back(lastOurs);
      reference.push_back(lastRef);
      std::printf("round %d: agent backup %.2f s (peak %.1f MiB), 7z + curl %.2f s (7z peak %.1f MiB)\n", r + 1,
                  lastOurs, ourPeak.back(), lastRef, stockPeak.back());
    }
    if (rounds > 0) {
      std::printf("whole backup of %.1f MiB in %d details, %d rounds in alternating order, median (lowest-highest):\n",
                  total / 1048576.0, details, rounds);
      std::printf("agent backup  %s s\n", bench::Text(bench::Summarise(ours)).c_str());
      std::printf("7z + curl     %s s\n", bench::Text(bench::Summarise(reference)).c_str());
      std::printf("ratio         %s (goal <= 1.15)\n", bench::Text(bench::RatioPerRound(ours, reference), 3).c_str());
      std::vector<double> over;
      for (size_t i = 0; i < ourPeak.size() && i < stockPeak.size(); ++i) over.push_back(ourPeak[i] - stockPeak[i]);
      std::printf("peak resident: agent %s MiB, 7z %s MiB; agent over 7z %s MiB (goal <= 50)\n",
                  bench::Text(bench::Summarise(ourPeak), 1).c_str(), bench::Text(bench::Summarise(stockPeak), 1).c_str(),
                  bench::Text(bench::Summarise(over), 1).c_str());

    }

    // Memory of a whole backup of many small files, beside the 7z program packing the same tree.
    if (manyFiles > 0) {
      const fs::path tree = rig.Root() / "manyfiles";
      for (int i = 0; i < 200; ++i) fs::create_directories(tree / ("sub" + std::to_string(i)));
      for (int i = 0; i < manyFiles; ++i)
        testing_support::WriteFile(tree / ("sub" + std::to_string(i % 200)) / ("m" + std::to_string(i) + ".txt"),
                                   "small file " + std::to_string(i) + std::string(static_cast<size_t>(i % 997), 'x'));
      ::sync();  // the tree's writeback done before either side is timed
      std::vector<double> agentPeak, zPeak, after, over, agentTime, zTime, agentCpu, zCpu;
      for (int r = 0; r < manyRounds; ++r) {
        double a = 0, z = 0, kept = 0;
        bench::AgentRun ours;
        double zSeconds = 0, zCpuSeconds = 0;
        auto runOurs = [&]() -> bool {
          bench::LogWatch log(rig.InstallDir() / "Backup.log");
          const auto t0 = bench::LogWatch::Clock::now();
          ours = bench::ConsoleBackup(rig, {rig.AddFolderJob("many" + std::to_string(r), tree)});
          if (std::getenv("ARCHIVE_BENCH_LINES")) bench::PrintTimedLines(log.Lines(0), t0);
          a = ours.peakKb / 1024.0;
          kept = bench::ResidentAfterRun(rig.AgentPid()) / 1024.0;
          return ours.result == "1";
        };
        auto runRef = [&]() -> bool {
          fs::path archive = stock / "many.7z";
          const auto t0 = bench::AgentClock::now();
          // Run from the root with the folder's path below it, 7z stores the names the agent stores
          // (the folder's whole path); the header's cost grows with their shared prefix.
          bench::ChildRun run = bench::RunMeasured(
              {"7z", "a", "-p" + password, archive.string(), tree.lexically_relative("/").string()}, true, "/");
          zSeconds = bench::Since(t0);
          zCpuSeconds = run.cpu;
          fs::remove(archive);
          z = run.peakKb / 1024.0;
          return run.exitCode == 0;
        };
        if (!(bench::AFirst(r) ? runOurs() && runRef() : runRef() && runOurs())) {
          std::fprintf(stderr, "the backup of many files failed\n%s\n", rig.BackupLog().c_str());
          return 1;
        }
        agentPeak.push_back(a);
        zPeak.push_back(z);
        after.push_back(kept);
        over.push_back(a - z);
        agentTime.push_back(ours.seconds);
        zTime.push_back(zSeconds);
        agentCpu.push_back(ours.cpu);
        zCpu.push_back(zCpuSeconds);
        std::printf("round %d: %d small files, agent whole backup %.2f s (CPU %.2f s), 7z a %.2f s (CPU %.2f s); peak "
                    "resident agent %.1f MiB, 7z %.1f MiB; agent after the run %.1f MiB\n",
                    r + 1, manyFiles, ours.seconds, ours.cpu, zSeconds, zCpuSeconds, a, z, kept);
        // One line for a comparing parent.
        std::printf("many-figures %.3f %.3f %.3f %.3f %.1f %.1f\n", ours.seconds, ours.cpu, zSeconds, zCpuSeconds, a,
                    z);
      }
      std::printf("whole backup of %d small files, %d rounds, median (lowest-highest): peak resident agent %s MiB, 7z "
                  "%s MiB; agent over 7z %s MiB (goal <= 50); agent after the run %s MiB\n",
                  manyFiles, manyRounds, bench::Text(bench::Summarise(agentPeak), 1).c_str(),
                  bench::Text(bench::Summarise(zPeak), 1).c_str(), bench::Text(bench::Summarise(over), 1).c_str(),
                  bench::Text(bench::Summarise(after), 1).c_str());
      std::printf("  time: agent %s s, 7z a %s s, agent/7z %s; CPU: agent %s s, 7z a %s s, agent/7z %s (goal <= 1.05)\n",
                  bench::Text(bench::Summarise(agentTime)).c_str(), bench::Text(bench::Summarise(zTime)).c_str(),
                  bench::Text(bench::RatioPerRound(agentTime, zTime), 3).c_str(),
                  bench::Text(bench::Summarise(agentCpu)).c_str(), bench::Text(bench::Summarise(zCpu)).c_str(),
                  bench::Text(bench::RatioPerRound(agentCpu, zCpu), 3).c_str());
    }

    // A no-change incremental run over many small files.
    if (smallFiles <= 0) {
      rig.StopAgent();
      return 0;
    }
    fs::path many = rig.Root() / "many";
    for (int i = 0; i < 100; ++i) fs::create_directories(many / ("sub" + std::to_string(i)));
    for (int i = 0; i < smallFiles; ++i)
      testing_support::WriteFile(many / ("sub" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
                                 "small file " + std::to_string(i));
    const int manyDetail = rig.AddFolderJob("many", many);
    bench::AgentRun first = bench::ConsoleBackup(rig, {manyDetail});
    bench::AgentRun again = bench::ConsoleBackup(rig, {manyDetail});
    std::printf("no-change run over %d files: %.3f s (result %s; the first run %.3f s)\n", smallFiles, again.seconds,
                again.result.c_str(), first.seconds);
    rig.StopAgent();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_bench: %s\n", e.what());
    return 1;
  }
}
