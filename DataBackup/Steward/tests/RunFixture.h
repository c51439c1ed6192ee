/*
 * Builds a throwaway machine for run tests: drive C: is mapped into a sandbox folder, and the
 * session and engine work on databases created there. A test adds jobs and details first, passes
 * the detail numbers to OpenRun, and hands the returned items to RunToEnd, which waits for the
 * engine to post an end message. The parts meet in the database rows and in the session's backup
 * state, so OpenRun has to come before RunToEnd. Time inside the session comes from a fake clock
 * unless the options bring another one.
 */
#pragma once
// A machine root with the agent's install folder, its local databases, a session and an engine
// wired with the run steps, and helpers that open a run as the run start does.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace steward_test {

namespace fs = std::filesystem;
using namespace steward;

// A file that cannot be read gives an empty string, so a missing file and an empty one look the
// same to the caller.
inline std::string ReadText(const fs::path& p) { return plat::ReadFileBytes(p).value_or(""); }
inline void WriteText(const fs::path& p, const std::string& text) {
  // The parent folders come first because a stream does not create them; binary mode keeps line
  // endings as given.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Resolves no backup server: an offline session answers from its own clock at once.
class NoServer final : public relaycall::Resolver {
 public:
  std::optional<relaycall::Endpoint> Resolve(const std::string&, uint16_t) override { return std::nullopt; }
};

class RunFixture {
 public:
  // beforeSession runs once the machine root and the install folder exist (peers, settings).
  explicit RunFixture(SessionOptions options = {}, const std::function<void(RunFixture&)>& beforeSession = {}) {
    // The drive mapping has to stand before the install path is written, because that path is a C:
    // path which later database opens resolve to a host folder.
    plat::winpath::SetDrive('C', root.Folder("c"));
    c = root.Folder("c");
    install = root.Folder("c/Vaultory");
    fs::create_directories(install / "backup");
    vo::WriteInstallPath("C:\\Vaultory");
    CreateInstallationDatabases(install, SchemaLevel::Final);
    U_LOG::Instance().Write("test start", install);
    if (beforeSession) beforeSession(*this);
    // Set whatever the caller passed: the databases above are already at the final schema level.
    options.runStartupSequence = false;
    // These three are only filled in when left unset, so a test can bring its own resolver, clock
    // or sleeper.
    if (!options.client.resolver) options.client.resolver = std::make_shared<NoServer>();
    if (!options.clock) options.clock = &clock;
    if (!options.sleeper) options.sleeper = &sleeper;
    session = std::make_unique<AgentSession>(options);
    session->SetUserId("User01");
    hooks.console = &console;
    engine = std::make_unique<BackupEngine>(session.get(), &window);
    engine->SetSteps(MakeRunSteps(hooks));
  }
  ~RunFixture() {
    // The engine goes before the log call below, so it is gone by the time the shared log instance
    // is touched.
    engine.reset();
    U_LOG::Instance().Write("", {});
  }

  void SetHooks(RunHooks h) {
    // This replaces the whole set, including the console pointer the constructor put in; a test
    // that still wants console messages must set it in h.
    hooks = std::move(h);
    engine->SetSteps(MakeRunSteps(hooks));
  }

  std::string Log() {
    auto bytes = ReadText(install / "Backup.log");
    // The log is read as ANSI text; when the conversion fails the raw bytes are returned instead.
    return plat::AnsiToUtf8(bytes).value_or(bytes);
  }

  SQLite::Database Db(LocalDb which) { return OpenAgentDb(which); }

  int32_t AddJob(int type, const std::string& srcExt) {
    auto db = Db(LocalDb::Service);
    // The leading "0" lets an empty result parse as 0, so the first job gets 1; a highest Seq of 7
    // gives "07" and then 8.
    int32_t seq = static_cast<int32_t>(std::stoll("0" + db.QueryScalar("select max(Seq) from BACKUP_JOB"))) + 1;
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,UseYN,Del) values (?,?,?,?,1,0)",
            {int64_t{seq}, "job" + std::to_string(seq), int64_t{type}, srcExt});
    return seq;
  }
  int32_t AddDetail(int32_t jobSeq, const std::string& dir, int master = 0, int forever = 0) {
    auto db = Db(LocalDb::Service);
    // Numbers run over the whole table, not per job, which is why OpenRun can find a detail by Seq
    // alone.
    int32_t seq = static_cast<int32_t>(std::stoll("0" + db.QueryScalar("select max(Seq) from BACKUP_JOB_DETAIL"))) + 1;
    db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,UseYN,SchTime,SchType,Master,ForeverYN,Del) values "
            "(?,?,?,1,'0900',1,?,?,0)",
            {int64_t{jobSeq}, int64_t{seq}, dir, int64_t{master}, int64_t{forever}});
    return seq;
  }

  // Opens a run as the run start does: the run row, its detail rows and their step rows 1, the run
  // folder, the items (archive paths, password). Returns the items for the zip queue.
  std::vector<BackupQueueItem> OpenRun(const std::vector<int32_t>& details, int runKind, const std::string& runFolder) {
    auto service = Db(LocalDb::Service);
    auto trans = Db(LocalDb::Trans);
    int32_t runSeq = static_cast<int32_t>(std::stoll("0" + service.QueryScalar("select max(Seq) from BACKUP_START_LOG"))) + 1;
    std::string t = session->GetTimeStampMs();
    // Time holds the run folder name, while LastDt takes the session's time stamp; Result starts
    // at -1.
    service.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (?,?,?,-1,?)",
                 {int64_t{runSeq}, runFolder, int64_t{runKind}, t});
    std::vector<BackupQueueItem> items;
    int counter = 1;
    for (int32_t d : details) {
      auto row = service.Query(
          "select a.JobSeq,a.Dir,a.Master,a.ForeverYN,b.Type,b.Src_Ext from BACKUP_JOB_DETAIL a join BACKUP_JOB b on "
          "a.JobSeq=b.Seq where a.Seq=?",
          {int64_t{d}});
      // Each detail number must exist together with its job, since the values below are read
      // straight from this row.
      row.GoFirst();
      BackupQueueItem item;
      item.RunKind = runKind;
      item.StartSeq = runSeq;
      // Read again for each item: the insert further down has already stored the previous one, so
      // two details on an empty table get 1 and 2.
      item.Seq = static_cast<int32_t>(std::stoll("0" + service.QueryScalar("select max(Seq) from BACKUP_START_LOG_DETAIL"))) + 1;
      item.JobSeq = static_cast<int32_t>(row.GetInt64(0));
      item.JobDetailSeq = d;
      item.Dir = plat::winpath::AddBackslash(row.Get(1));
      item.Master = static_cast<int16_t>(row.GetInt64(2));
      item.ForeverYN = static_cast<int16_t>(row.GetInt64(3));
      item.JobType = static_cast<int32_t>(row.GetInt64(4));
      item.Src_Ext = row.Get(5);
      // The counter starts at 1 and grows with each detail, following the order of the list.
      item.ZipPath = session->MakeArchivePath(item.JobSeq, d, runFolder, counter++);
      item.Password = session->GetArchivePassword(1);
      service.Exec(
          "insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,ForeverYN,LastDt,ServerType) values "
          "(?,?,?,?,?,?,1)",
          {int64_t{item.Seq}, int64_t{runSeq}, int64_t{item.JobSeq}, int64_t{d}, int64_t{item.ForeverYN}, t});
      WriteTransactionLog(trans, *session, kStepStart, 0, "", item);
      items.push_back(item);
    }
    engine->Dir_PK.Set(runFolder);
    // The session state is the run kind plus one, so kind 0 opens as state 1.
    session->SetBackupState(runKind + 1, runSeq);
    return items;
  }

  // Runs the items through the engine's workers until the run reports its result (8024/8025).
  bool RunToEnd(std::vector<BackupQueueItem> items, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Messages from earlier runs stay in the window, so the wait looks for a count above this one;
    // it is taken before the workers start so that a quick result is not missed.
    size_t before = window.Count(kMsgBackupEnd) + window.Count(kMsgManualBackupFail);
    engine->StartZipThreads();
    engine->StartUploadThread();
    std::deque<BackupQueueItem> q(items.begin(), items.end());
    engine->PushZip(q);
    // The limit uses real time, because the fake clock does not follow the worker threads.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Either message ends the wait, so true means the run reported, not that it succeeded.
      if (window.Count(kMsgBackupEnd) + window.Count(kMsgManualBackupFail) > before) {
        engine->StopThreads();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the session goes before the clock and sleeper it
  // points to, and the sandbox root goes last.
  testing_support::ScopedMachineRoot root;
  fs::path c, install;
  plat::FakeClock clock;
  plat::FakeSleeper sleeper{&clock};
  std::unique_ptr<AgentSession> session;
  RecordingPoster window, console;
  RunHooks hooks;
  std::unique_ptr<BackupEngine> engine;
};

}  // namespace steward_test
