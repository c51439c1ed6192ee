// steward_run_bench: the installed Steward as a process on a machine of its own (fixture backup
// server and Azurite on loopback), on its manual clock, with a scheduled folder job (every nine
// hours) over many small files. The first scheduled run backs them all up; then, each round, the
// server's time moves a day on and the clock steps past the schedule timer, with nothing changed
// in the folder. Two times from that step (the tick): until the run's record in BACKUP_START_LOG
// has its result, and until the agent has done the run's closing work too (records sent, sync
// tables uploaded) and reports no backup running; the second is the run's end. Then what the
// agent's resident memory is made of between runs. With --history N the agent starts with N past
// scheduled runs of the job on record (an archive each, a full one every 50), and the bench also
// times schedule ticks with nothing due: the first after a run and the later ones.
//
// Usage: steward_run_bench [--files 10000] [--rounds 5] [--history 0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "bench/common/ProcessMemory.h"
#include "bench/common/Stats.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "testing/azurite/TestFiles.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using steward_rig::fs::path;

struct RunRecord {
  int64_t seq = 0;
  std::string result;
  double recorded = -1;  // seconds from the tick to the result in the record
  double ended = -1;     // ... to the agent's end of the run
};

// The newest run's Seq and Result ("" while there is none).
RunRecord NewestRun(SQLite::Database& db) {
  SQLite::Table t = db.Query("select Seq, Result from BACKUP_START_LOG order by Seq desc limit 1");
  if (!t.GoFirst()) return {};
  return {t.GetInt64(0), t.Get(1)};
}

// Steps the agent's clock past the schedule timer at `serverTime` and waits for a new run to get
// its result and to end; false when none came.
bool TimedScheduledRun(steward_rig::AgentRig& rig, SQLite::Database& db, const std::string& serverTime,
                       RunRecord* out) {
  const int64_t before = NewestRun(db).seq;
  rig.Server().SetServerTime(serverTime);
  CBridgeway bridge;
  const auto t0 = SteadyClock::now();
  auto since = [&t0] { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); };
  if (!rig.AdvanceAgentClock(120000)) return false;  // the schedule timer's period
  while (since() < 600) {
    if (out->recorded < 0) {
      RunRecord r = NewestRun(db);
      if (r.seq > before && r.result != "-1" && !r.result.empty()) {
        r.recorded = since();
        *out = r;
      }
    }
    if (out->recorded >= 0 && bridge.IsBackUping() < 0) {
      out->ended = since();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// N past scheduled runs of the detail before 2026, each with its archive, as the agent records them;
// the newest one's LastDt.
std::string SeedHistory(int detail, int runs) {
  std::string last;
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  const std::string job = db.QueryScalar("select JobSeq from BACKUP_JOB_DETAIL where Seq=?", {int64_t{detail}});
  SQLite::InTransaction(db, [&] {
    auto run = db.Prepare("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (?,?,0,1,?)");
    auto row = db.Prepare(
        "insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,FileCount,"
        "Dir_PK,ZipFileName,Type,LastDt,ServerType) values (?,?,?,?,1,0,?,?,?,?,?,?,1)");
    for (int r = 1; r <= runs; ++r) {
      std::tm t{};
      t.tm_year = 2020 - 1900;
      t.tm_mday = 1;
      t.tm_hour = 10 + r;  // one an hour
      std::mktime(&t);
      char time[32];
      std::strftime(time, sizeof time, "%Y%m%d%H%M%S000", &t);
      const bool full = (r - 1) % 50 == 0;
      run.Reset();
      run.Bind(1, int64_t{r}).Bind(2, std::string(time)).Bind(3, std::string(time));
      run.Step();
      row.Reset();
      row.Bind(1, int64_t{r})
          .Bind(2, int64_t{r})
          .Bind(3, std::strtoll(job.c_str(), nullptr, 10))
          .Bind(4, int64_t{detail})
          .Bind(5, int64_t{full ? 1000000 : 20000})
          .Bind(6, int64_t{full ? 10000 : 20})
          .Bind(7, std::string(time))
          .Bind(8, job + "_" + std::to_string(detail) + "_" + time + (full ? "_000001A.7z" : "_000001P.7z"))
          .Bind(9, std::string(full ? "A" : "P"))
          .Bind(10, std::string(time));
      row.Step();
      last = time;
    }
  });
  return last;
}

// Steps the clock past the schedule timer with nothing due and waits for the tick's last log line;
// seconds from the step, -1 when it did not come.
double TimedIdleTick(steward_rig::AgentRig& rig) {
  // Only what the log gained is read, so that the watch costs the agent next to nothing.
  const path log = rig.InstallDir() / "Backup.log";
  std::error_code ec;
  const auto from = steward_rig::fs::file_size(log, ec);
  auto ended = [&] {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("CheckWindowsAutoExit") != std::string::npos;
  };
  const auto t0 = SteadyClock::now();
  if (!rig.AdvanceAgentClock(120000)) return -1;
  for (auto size = from;; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
    if (SteadyClock::now() - t0 > std::chrono::seconds(60)) return -1;
    const auto now = steward_rig::fs::file_size(log, ec);
    if (now == size) continue;
    size = now;
    if (ended()) break;
  }
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// 20261201 plus `days`, at 10:00 (17 digits, as the server gives its time).
std::string ServerTime(int days) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 1 + days;
  t.tm_hour = 10;
  std::mktime(&t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S000", &t);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 10000, rounds = 5, history = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--history") history = std::atoi(argv[i + 1]);
  }
  try {
    steward_rig::AgentRig rig;
    if (!rig.Install()) {
      std::fprintf(stderr, "install failed\n");
      return 1;
    }
    const path data = rig.Root() / "data";
    for (int i = 0; i < files; ++i) {
      const path dir = data / ("sub" + std::to_string(i % 100));
      if (i < 100) steward_rig::fs::create_directories(dir);
      testing_support::WriteFile(dir / ("f" + std::to_string(i) + ".txt"), "small file " + std::to_string(i));
    }
    const int detail = rig.AddFolderJob("data", data);
    if (detail <= 0) {
      std::fprintf(stderr, "the job was not saved\n");
      return 1;
    }
    if (history > 0) {
      // The server has the runs' daily logs up to the newest: the login keeps the local history
      // (a server without any would have it emptied) and sends none of it again.
      const std::string last = SeedHistory(detail, history);
      rig.Server().AddRecordRow(rig.Options().user, "BACKUP_DAILY_LOG", {{"LastDt", last, 0}});
    }
    rig.SaveLogin();
    rig.Server().SetServerTime(ServerTime(0));
    if (!rig.StartAgent({"VAULTORY_CLOCK=manual", "VAULTORY_INHIBITOR=record"}) ||
        !rig.WaitLog("LoginOk End", std::chrono::seconds(60))) {
      std::fprintf(stderr, "the agent did not log in\n%s\n", rig.BackupLog().c_str());
      return 1;
    }
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service, SQLite::OpenMode::ReadOnly);
    auto detailRow = [&](int64_t run) {
      return db.QueryScalar("select Result || ' ' || FileCount from BACKUP_START_LOG_DETAIL where StartSeq=?", {run});
    };
    RunRecord first;
    if (!TimedScheduledRun(rig, db, ServerTime(1), &first) || first.result != "1") {
      std::fprintf(stderr, "the first run did not succeed (result %s)\n%s\n", first.result.c_str(),
                   rig.BackupLog().c_str());
      return 1;
    }
    std::printf("first scheduled run over %d files: result recorded %.3f s, run ended %.3f s (result %s, detail result "
                "and file count %s)\n",
                files, first.recorded, first.ended, first.result.c_str(), detailRow(first.seq).c_str());
    std::vector<double> recorded, ended;
    for (int r = 0; r < rounds; ++r) {
      RunRecord run;
      if (!TimedScheduledRun(rig, db, ServerTime(2 + r), &run)) {
        std::fprintf(stderr, "round %d: no run ended\n%s\n", r + 1, rig.BackupLog().c_str());
        return 1;
      }
      std::printf("  round %d: result recorded %.3f s, run ended %.3f s (result %s, detail result and file count %s)\n",
                  r + 1, run.recorded, run.ended, run.result.c_str(), detailRow(run.seq).c_str());
      recorded.push_back(run.recorded);
      ended.push_back(run.ended);
    }
    std::printf("no-change scheduled run over %d files with %d past runs (%s on record), from the tick, median "
                "(lowest-highest) of %d rounds:\n",
                files, history, db.QueryScalar("select count(*) from BACKUP_START_LOG").c_str(), rounds);
    std::printf("  result recorded %s s; run ended %s s (goal < 2 s)\n", bench::Text(bench::Summarise(recorded), 3).c_str(),
                bench::Text(bench::Summarise(ended), 3).c_str());
    // Ticks with nothing due: the first after the run, then the agent between runs.
    const double firstTick = TimedIdleTick(rig);
    std::vector<double> ticks;
    for (int i = 0; i < 15; ++i) ticks.push_back(TimedIdleTick(rig));
    std::printf("schedule tick with nothing due, %d past runs: first after a run %.3f s; later ticks %s s\n", history,
                firstTick, bench::Text(bench::Summarise(ticks), 3).c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("the agent idle after the runs and one more tick:\n");
    bench::PrintMakeup(rig.AgentPid());
    rig.StopAgent();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "steward_run_bench: %s\n", e.what());
    return 1;
  }
}
