// steward_run_bench: the installed Steward as a process on a machine of its own (fixture backup
// server and Azurite on loopback), on its manual clock, with a scheduled folder job (every nine
// hours) over many small files. The first scheduled run backs them all up; then, each round, the
// server's time moves a day on and the clock steps past the schedule timer, with nothing changed
// in the folder. Two times from that step (the tick): until the run's record in BACKUP_START_LOG
// has its result, and until the agent has done the run's closing work too (records sent, sync
// tables uploaded) and reports no backup running; the second is the run's end. Beside them the
// agent's CPU over the run and the time of each step of the run's end, from the lines of its
// Backup.log as they arrive. Then what the agent's resident memory is made of between runs. With
// --history N the agent starts with N past runs on record as years of use leave them (see
// SeedHistory), and the bench also times schedule ticks with nothing due.
//
// With --compare OTHER_BIN (another build's bin folder, e.g. of the commit before a change) the
// bench runs itself as a child per build and history (0 and --history), --passes times in
// alternating order, and prints both builds side by side: the run's end, its CPU, and each step.
//
// Usage: steward_run_bench [--files 10000] [--rounds 5] [--history 0] [--agent-bin DIR]
//                          [--compare OTHER_BIN --passes 3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "bench/common/BlobCurl.h"
#include "bench/common/LogWatch.h"
#include "bench/common/ProcessMemory.h"
#include "bench/common/Stats.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "platform/text.h"
#include "testing/azurite/TestFiles.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using steward_rig::fs::path;

struct RunRecord {
  int64_t seq = 0;
  std::string result;
  double recorded = -1;  // seconds from the tick to the result in the record
  double ended = -1;     // ... to the agent's end of the run
  double cpu = -1;       // the agent's CPU seconds from the tick to the end
  std::vector<std::pair<std::string, double>> steps;  // each step of the run and its seconds
};

// The run's road in Backup.log: each step begins at its line and lasts until the next one's.
constexpr const char* kStepLines[] = {"ZipDir",
                                      "EndBackUp",
                                      "UpdateLastResult",
                                      "JobSyncStart",
                                      "CheckOverBackupSize Start",
                                      "CheckJobTableSync",
                                      "CheckBackUpLogTableSync",
                                      "SendBackupDailySum",
                                      "UploadSyncTable Start",
                                      "UploadSyncTable Send",
                                      "ShowPopUpResult",
                                      "UpLoadErrorLog start",
                                      "UpLoadErrorLog End"};

// "tick" (the tick to the first line), each line's step, the last one until the run's end.
std::vector<std::pair<std::string, double>> StepTimes(const std::vector<bench::LogWatch::Line>& lines,
                                                      bench::LogWatch::Clock::time_point tick,
                                                      bench::LogWatch::Clock::time_point end) {
  std::vector<std::pair<std::string, double>> out;
  auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::string name = "tick";
  auto from = tick;
  size_t at = 0;
  for (const char* text : kStepLines) {
    size_t i = at;
    while (i < lines.size() && lines[i].text != text) ++i;
    if (i == lines.size()) continue;  // not in this run's log: its time goes to the step before
    out.emplace_back(name, seconds(from, lines[i].at));
    name = text;
    from = lines[i].at;
    at = i + 1;
  }
  out.emplace_back(name, seconds(from, end));
  return out;
}

// Newest run's Seq and Result ("" while there is none).
RunRecord NewestRun(SQLite::Database& db) {
  SQLite::Table t = db.Query("select Seq, Result from BACKUP_START_LOG order by Seq desc limit 1");
  RunRecord r;
  if (!t.GoFirst()) return r;
  r.seq = t.GetInt64(0);
  r.result = t.Get(1);
  return r;
}

// Steps the agent's clock past the schedule timer at `serverTime` and waits for a new run to get
// its result and to end; false when none came.
bool TimedScheduledRun(steward_rig::AgentRig& rig, SQLite::Database& db, bench::LogWatch& log,
                       const std::string& serverTime, RunRecord* out) {
  const int64_t before = NewestRun(db).seq;
  rig.Server().SetServerTime(serverTime);
  CBridgeway bridge;
  const size_t mark = log.Mark();
  const double cpu0 = bench::CpuSeconds(rig.AgentPid());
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
      const auto end = SteadyClock::now();
      out->ended = std::chrono::duration<double>(end - t0).count();
      out->cpu = bench::CpuSeconds(rig.AgentPid()) - cpu0;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the last lines reach the watch
      out->steps = StepTimes(log.Lines(mark), t0, end);
      if (std::getenv("STEWARD_BENCH_LINES")) bench::PrintTimedLines(log.Lines(mark), t0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A past time of the history: 2023-01-01 00:00 plus `minutes`, as "%Y%m%d%H%M%S000".
std::string PastTime(int64_t minutes) {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  t.tm_mday = 1;
  t.tm_min = static_cast<int>(minutes);
  std::mktime(&t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S000", &t);
  return buf;
}

// A job of the history as the console saved it and later deleted it (Del 2), with its details
// (the first one permanent when `permanent`); their detail numbers.
std::vector<int64_t> AddDeletedJob(SQLite::Database& db, const std::string& name, int details, bool permanent) {
  const int64_t job = std::strtoll(db.QueryScalar("select ifnull(max(Seq),0)+1 from BACKUP_JOB").c_str(), nullptr, 10);
  db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,Src_No_Ext,UseYN,Del,LastDt) values (?,?,2,'*.*','',1,2,?)",
          {job, name, std::string("20230101000000000001")});
  std::vector<int64_t> out;
  for (int d = 0; d < details; ++d) {
    const int64_t seq =
        std::strtoll(db.QueryScalar("select ifnull(max(Seq),0)+1 from BACKUP_JOB_DETAIL").c_str(), nullptr, 10);
    db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,CompCode,CompName,UseYN,SchTime,SchType,Master,ForeverYN,"
            "Del,Memo,LastDt) values (?,?,?,'',?,1,'0900',1,?,?,2,'',?)",
            {job, seq, "C:\\old\\" + name + "\\" + std::to_string(d) + "\\", name, int64_t{d == 0 ? 1 : 0},
             int64_t{permanent && d == 0 ? 1 : 0}, std::string("20230101000000000002")});
    out.push_back(seq);
  }
  return out;
}

// N past runs as the agent leaves them after years of use, the newest one's LastDt. The older
// runs (five in twelve) were of two jobs since deleted, three details a run, one of them
// permanent; the later ones of the bench's job. Runs an hour apart from 2023: scheduled, every
// tenth one started by hand; every 37th failed (its details too, without an archive), every
// 211th cancelled. A detail's outcome: a full archive every 50 of its runs, an incremental in two
// of five, otherwise nothing new (no archive, no type). Beside them what the runs logged: two
// event-diary rows a run, the step rows of the runs of the last 15 days (the login keeps those),
// and the file history of the deleted jobs' details.
std::string SeedHistory(int detail, int runs) {
  std::string last;
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  const int64_t job = std::strtoll(
      db.QueryScalar("select JobSeq from BACKUP_JOB_DETAIL where Seq=?", {int64_t{detail}}).c_str(), nullptr, 10);
  struct Detail {
    int64_t job, seq;
    bool forever;
    int runs = 0;
  };
  std::vector<Detail> old, current{{job, detail, false}};
  SQLite::InTransaction(db, [&] {
    auto a = AddDeletedJob(db, "ledger-2023", 2, true);
    auto b = AddDeletedJob(db, "scans-2023", 1, false);
    auto jobOf = [&](int64_t seq) {
      return std::strtoll(db.QueryScalar("select JobSeq from BACKUP_JOB_DETAIL where Seq=?", {seq}).c_str(), nullptr, 10);
    };
    old = {{jobOf(a[0]), a[0], true}, {jobOf(a[1]), a[1], false}, {jobOf(b[0]), b[0], false}};
  });
  const int olderRuns = runs * 5 / 12;
  int64_t detailSeq = 0;
  std::vector<std::tuple<int64_t, int64_t, int64_t, int, int>> steps;  // run, job, detail, nType, result
  SQLite::InTransaction(db, [&] {
    auto run = db.Prepare("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (?,?,?,?,?)");
    auto row = db.Prepare(
        "insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,FileCount,"
        "Dir_PK,ZipFileName,Type,LastDt,ServerType) values (?,?,?,?,?,?,?,?,?,?,?,?,1)");
    for (int r = 1; r <= runs; ++r) {
      const std::string time = PastTime(int64_t{r} * 60);
      const bool failed = r % 37 == 0, cancelled = !failed && r % 211 == 0;
      const std::string done = PastTime(int64_t{r} * 60 + 2);
      run.Reset();
      run.BindAll({int64_t{r}, time, int64_t{r % 10 == 0 ? 1 : 0}, int64_t{failed ? -1 : cancelled ? -2 : 1},
                   failed ? time : done});
      run.Step();
      for (Detail& d : r <= olderRuns ? old : current) {
        const int n = d.runs++;
        const bool full = n % 50 == 0, changed = n % 5 == 1 || n % 5 == 3;
        const std::string name = std::to_string(d.job) + "_" + std::to_string(d.seq) + "_" + time + "_000001" +
                                 (full ? "A" : "P") + ".7z";
        row.Reset();
        row.Bind(1, ++detailSeq).Bind(2, int64_t{r}).Bind(3, d.job).Bind(4, d.seq).Bind(6, int64_t{d.forever ? 1 : 0});
        if (failed || cancelled) {
          row.Bind(5, int64_t{failed ? -1 : -2}).Bind(12, time);  // no archive: the rest stays null
        } else if (full || changed) {
          row.Bind(5, int64_t{1})
              .Bind(7, int64_t{full ? 1000000 + r : 20000 + r})
              .Bind(8, int64_t{full ? 1000 : 20})
              .Bind(9, time)
              .Bind(10, name)
              .Bind(11, std::string(full ? "A" : "P"))
              .Bind(12, done);
        } else {
          row.Bind(5, int64_t{1}).Bind(7, int64_t{0}).Bind(8, int64_t{0}).Bind(12, done);
        }
        row.Step();
        if (r > runs - 360) {
          for (int step : {1, 3, 4, 5, 6, 8}) steps.emplace_back(r, d.job, d.seq, step, failed && step >= 3 ? -1 : 0);
        }
      }
      last = failed ? time : done;
    }
  });
  // The event diary: the start and the end of every run.
  SQLite::Database diary = steward::OpenAgentDb(steward::LocalDb::Log);
  SQLite::InTransaction(diary, [&] {
    auto ins = diary.Prepare("insert or replace into BACKUP_LOG (Date,Time,Type,Log) values (?,?,?,?)");
    for (int r = 1; r <= runs; ++r) {
      const std::string t = PastTime(int64_t{r} * 60).substr(0, 14);
      ins.Reset();
      ins.BindAll({t.substr(0, 8), t, int64_t{4}, std::string("백업시작")});
      ins.Step();
      ins.Reset();
      ins.BindAll({t.substr(0, 8), t, int64_t{4}, std::string("백업완료")});
      ins.Step();
    }
  });
  // The steps of the last 15 days' runs, stamped within those days (the login's purge keeps them).
  SQLite::Database trans = steward::OpenAgentDb(steward::LocalDb::Trans);
  const auto now = std::chrono::system_clock::now();
  SQLite::InTransaction(trans, [&] {
    auto ins = trans.Prepare(
        "insert or replace into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,FileName,Time,Type,nType,Result,"
        "Error) values (?,?,?,?,?,'',?,?,'')");
    for (const auto& [r, jobSeq, seq, step, result] : steps) {
      const std::time_t at = std::chrono::system_clock::to_time_t(now - std::chrono::hours(runs + 1 - r));
      std::tm lt{};
      ::localtime_r(&at, &lt);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &lt);
      ins.Reset();
      ins.BindAll({r, jobSeq, seq, std::string("C:\\backup\\") + std::to_string(r) + ".7z", std::string(stamp),
                   int64_t{step}, int64_t{result}});
      ins.Step();
    }
  });
  // The files the deleted jobs' details last archived.
  SQLite::Database files = steward::OpenAgentDb(steward::LocalDb::FileHistory);
  SQLite::InTransaction(files, [&] {
    auto ins = files.Prepare(
        "insert or replace into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,BackUpSeq,"
        "FILE_SIZE) values (?,?,?,1700000000,?,1,?,1000)");
    for (const Detail& d : old)
      for (int f = 0; f < 5000; ++f) {
        ins.Reset();
        ins.BindAll({d.job, d.seq, "C:\\old\\" + std::to_string(d.seq) + "\\f" + std::to_string(f) + ".dat",
                     PastTime(int64_t{olderRuns} * 60), int64_t{olderRuns}});
        ins.Step();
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

// The figures of one build at one history, gathered from its children's "round" lines.
struct Side {
  std::vector<double> ended, recorded, cpu;
  std::map<std::string, std::vector<double>> steps;
  void Take(const std::string& output) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("round-figures ")) continue;
      std::istringstream f(line.substr(14));
      double e, r, c;
      f >> e >> r >> c;
      ended.push_back(e);
      recorded.push_back(r);
      cpu.push_back(c);
      for (std::string item; f >> item;) {
        const size_t eq = item.rfind('=');
        std::string name = item.substr(0, eq);
        std::replace(name.begin(), name.end(), '_', ' ');
        steps[name].push_back(std::strtod(item.c_str() + eq + 1, nullptr));
      }
    }
  }
};

double Median(const std::vector<double>& v) { return bench::Summarise(v).median; }

// Both builds at no history and at `history`, `passes` times in alternating order.
int Compare(const std::string& self, const std::string& other, int files, int rounds, int history, int passes) {
  const std::string mine = steward_rig::AgentRig::BinDir().string();
  const std::vector<std::pair<std::string, std::string>> builds = {{"before", other}, {"after", mine}};
  std::map<std::pair<std::string, int>, Side> sides;
  for (int p = 0; p < passes; ++p) {
    for (int h : {0, history}) {
      for (int k = 0; k < 2; ++k) {
        const auto& [name, bin] = builds[bench::AFirst(p + (h ? 1 : 0)) ? k : 1 - k];
        std::printf("pass %d: %s, %d past runs ...\n", p + 1, name.c_str(), h);
        const std::string out = bench::RunOutput({self, "--files", std::to_string(files), "--rounds", std::to_string(rounds),
                                        "--history", std::to_string(h), "--agent-bin", bin});
        if (out.empty()) {
          std::fprintf(stderr, "the %s build's bench failed\n", name.c_str());
          return 1;
        }
        sides[{name, h}].Take(out);
      }
    }
  }
  std::printf("\nno-change scheduled run over %d files, %d passes of %d rounds, median (lowest-highest), seconds:\n",
              files, passes, rounds);
  for (int h : {0, history}) {
    for (const auto& [name, bin] : builds) {
      const Side& s = sides[{name, h}];
      std::printf("  %-6s %5d past runs: run ended %s, result recorded %s, agent CPU %s\n", name.c_str(), h,
                  bench::Text(bench::Summarise(s.ended), 3).c_str(), bench::Text(bench::Summarise(s.recorded), 3).c_str(),
                  bench::Text(bench::Summarise(s.cpu), 3).c_str());
    }
  }
  for (const auto& [name, bin] : builds) {
    const Side& none = sides[{name, 0}];
    const Side& many = sides[{name, history}];
    std::printf("  %-6s with %d past runs / without: run ended %.2fx, CPU %.2fx (goal: at most 1.2x)\n", name.c_str(),
                history, Median(many.ended) / Median(none.ended), Median(many.cpu) / Median(none.cpu));
  }
  std::printf("\neach step (median seconds): before at 0 | before at %d | after at 0 | after at %d\n", history, history);
  std::vector<std::string> steps = {"tick"};
  for (const char* line : kStepLines) steps.emplace_back(line);
  for (const auto& step : steps) {
    std::printf("  %-26s", step.c_str());
    for (const auto& [name, bin] : builds)
      for (int h : {0, history}) {
        const auto& v = sides[{name, h}].steps[step];
        if (v.empty()) std::printf("        -");
        else std::printf(" %8.4f", Median(v));
      }
    std::printf("\n");
  }
  std::printf("(a step runs from its line in Backup.log to the next line of the list that the run wrote; -: none)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 10000, rounds = 5, history = 0, passes = 3;
  std::string agentBin, compare;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--history") history = std::atoi(argv[i + 1]);
    else if (a == "--agent-bin") agentBin = argv[i + 1];
    else if (a == "--compare") compare = argv[i + 1];
    else if (a == "--passes") passes = std::atoi(argv[i + 1]);
  }
  if (!compare.empty()) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return Compare(self, compare, files, rounds, history > 0 ? history : 30000, passes);
  }
  try {
    steward_rig::RigOptions options;
    options.programs = agentBin;
    steward_rig::AgentRig rig(options);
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
    bench::LogWatch log(rig.InstallDir() / "Backup.log");
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service, SQLite::OpenMode::ReadOnly);
    auto detailRow = [&](int64_t run) {
      return db.QueryScalar("select Result || ' ' || FileCount from BACKUP_START_LOG_DETAIL where StartSeq=?", {run});
    };
    RunRecord first;
    if (!TimedScheduledRun(rig, db, log, ServerTime(1), &first) || first.result != "1") {
      std::fprintf(stderr, "the first run did not succeed (result %s)\n%s\n", first.result.c_str(),
                   rig.BackupLog().c_str());
      return 1;
    }
    std::printf("first scheduled run over %d files: result recorded %.3f s, run ended %.3f s (result %s, detail result "
                "and file count %s)\n",
                files, first.recorded, first.ended, first.result.c_str(), detailRow(first.seq).c_str());
    std::vector<double> recorded, ended, cpu;
    std::map<std::string, std::vector<double>> steps;
    std::vector<std::string> order;
    for (int r = 0; r < rounds; ++r) {
      RunRecord run;
      if (!TimedScheduledRun(rig, db, log, ServerTime(2 + r), &run)) {
        std::fprintf(stderr, "round %d: no run ended\n%s\n", r + 1, rig.BackupLog().c_str());
        return 1;
      }
      std::printf("  round %d: result recorded %.3f s, run ended %.3f s, agent CPU %.3f s (result %s, detail result and "
                  "file count %s)\n",
                  r + 1, run.recorded, run.ended, run.cpu, run.result.c_str(), detailRow(run.seq).c_str());
      // One line for a comparing parent: ended, recorded, CPU, then each step (blanks as '_').
      std::string figures = plat::Format("round-figures %.4f %.4f %.4f", run.ended, run.recorded, run.cpu);
      for (auto [name, seconds] : run.steps) {
        if (!steps.count(name)) order.push_back(name);
        steps[name].push_back(seconds);
        std::replace(name.begin(), name.end(), ' ', '_');
        figures += plat::Format(" %s=%.4f", name, seconds);
      }
      std::printf("%s\n", figures.c_str());
      recorded.push_back(run.recorded);
      ended.push_back(run.ended);
      cpu.push_back(run.cpu);
    }
    std::printf("no-change scheduled run over %d files with %d past runs (%s on record, %s run details), from the tick, "
                "median (lowest-highest) of %d rounds:\n",
                files, history, db.QueryScalar("select count(*) from BACKUP_START_LOG").c_str(),
                db.QueryScalar("select count(*) from BACKUP_START_LOG_DETAIL").c_str(), rounds);
    std::printf("  result recorded %s s; run ended %s s (goal < 2 s); agent CPU %s s\n",
                bench::Text(bench::Summarise(recorded), 3).c_str(), bench::Text(bench::Summarise(ended), 3).c_str(),
                bench::Text(bench::Summarise(cpu), 3).c_str());
    std::printf("  each step from its line in Backup.log to the next (median seconds):\n");
    for (const auto& name : order) std::printf("    %-26s %.4f\n", name.c_str(), Median(steps[name]));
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
