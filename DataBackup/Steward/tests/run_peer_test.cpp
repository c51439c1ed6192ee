// Backup runs end to end through the engine's workers: archives in Azurite (through the fault
// proxy), the fixture backup server, a console window on the bus, the stock 7z program.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/tests/RunFixture.h"
#include "DataBackup/Steward/tests/peer_env.h"
#include "platform/loop.h"
#include "platform/registry.h"
#include "testing/azurite/Azurite.h"
#include "testing/backupserver/BackupServer.h"
#include "testing/sandbox/Run.h"
#include "testing/stubs/StubRecords.h"

using namespace steward_test;
using testing_support::RecordingStub;
using testing_support::RunCaptured;

namespace {

const std::string kPassword = "user01vobk";

// A sleeper that does not wait and lets a test act at each sleep (the retry pause).
class HookSleeper final : public plat::Sleeper {
 public:
  std::function<void(uint64_t)> onSleep;
  void SleepMs(uint64_t ms) override {
    if (onSleep) onSleep(ms);
  }
};

// The console's main window, reachable on the bus by its class; records what it is posted.
class ConsoleWindow {
 public:
  ConsoleWindow() {
    thread_ = std::thread([this] {
      plat::Loop loop;
      plat::Window w(loop, "", kConsoleClass);
      for (uint32_t m : {kMsgBackupEnd, kMsgManualBackupFail, kMsgBackupCancel})
        w.On(m, [this, m](uint64_t wParam, int64_t) {
          std::lock_guard<std::mutex> lock(mu_);
          got_.push_back({m, wParam});
          return int64_t{0};
        });
      created_ = w.Create();
      ready_ = true;
      while (!stop_) loop.RunOnce(std::chrono::milliseconds(20));
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ConsoleWindow() {
    stop_ = true;
    thread_.join();
  }
  bool Created() const { return created_; }
  std::vector<std::pair<uint32_t, uint64_t>> Got() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false}, created_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<uint32_t, uint64_t>> got_;
};

class RunPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionOptions o;
    o.sleeper = &sleeper_;
    o.client.sleeper = &sleeper_;
    o.client.receiveTimeout = std::chrono::milliseconds(5000);
    o.client.fallbackTimeout = std::chrono::milliseconds(8000);
    o.client.resolver = relaycall::DefaultResolver();
    f_ = std::make_unique<RunFixture>(o, [this](RunFixture&) {
      server_ = std::make_unique<backupserver::BackupServer>();
      agenttest::StartBackupServer(*server_);
      azurite_ = std::make_unique<testing_support::Azurite>();
      proxy_ = std::make_unique<testing_support::FaultProxy>(azurite_->Port());
      EXPECT_TRUE(agenttest::UseCloud(azurite_->Account(), azurite_->Key(), proxy_->Endpoint(azurite_->Account())));
    });
    ASSERT_TRUE(agenttest::LogIn(*f_->session));
    f_->engine->nCycleDay = 30;
    RunHooks hooks;
    hooks.console = nullptr;  // the console window on the bus
    f_->SetHooks(hooks);
  }
  void TearDown() override {
    f_.reset();
    proxy_.reset();
    azurite_.reset();
    if (server_) server_->Stop();
  }

  // Waits for the run's result message (8024 or 8025) on the agent window.
  bool Run(const std::vector<BackupQueueItem>& items) { return f_->RunToEnd(items); }

  std::map<std::string, std::string> Download(const std::string& blob) {
    std::string local = "C:\\dl\\" + std::to_string(++downloads_) + ".7z";
    fs::create_directories(f_->root.Folder("c/dl"));
    if (!f_->session->DownloadFile(blob, local, 0, nullptr)) return {{"<missing>", blob}};
    fs::path out = f_->root.Folder("c/dl/x" + std::to_string(downloads_));
    auto r = RunCaptured("7z", {"x", "-y", "-p" + kPassword, "-o" + out.string(),
                                (f_->root.Folder("c/dl") / (std::to_string(downloads_) + ".7z")).string()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) files[fs::relative(e.path(), out).string()] = ReadText(e.path());
    return files;
  }

  // A run history of two details, runs 1 to `runs` at 09:00 on days 1.. of `month` (2026), a full
  // archive every `chain` runs and incrementals between (100 MB and 10 MB as recorded, tiny in the
  // cloud), each archive recorded and uploaded. Answers, for each Seq, its detail and the Seq of
  // the full archive its chain starts with.
  std::map<int32_t, std::pair<int32_t, int32_t>> SeedChains(int32_t runs, int32_t chain, int month) {
    const int64_t M = 1000 * 1000;
    auto service = f_->Db(LocalDb::Service);
    WriteText(f_->install / "backup" / "tiny.7z", "7z");
    std::map<int32_t, std::pair<int32_t, int32_t>> chainOf;
    std::map<int32_t, int32_t> full;
    int32_t seq = 0;
    for (int32_t run = 1; run <= runs; ++run) {
      std::string time = plat::Format("2026%02d%02d090000000", month, run);
      service.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (?,?,0,1)", {int64_t{run}, time});
      for (int32_t detail = 1; detail <= 2; ++detail) {
        const bool isFull = (run - 1) % chain == 0;
        ++seq;
        if (isFull) full[detail] = seq;
        chainOf[seq] = {detail, full[detail]};
        service.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,"
                     "Dir_PK,ZipFileName,Type) values (?,?,1,?,1,0,?,?,?,?)",
                     {int64_t{seq}, int64_t{run}, int64_t{detail}, isFull ? 100 * M : 10 * M, time,
                      std::to_string(seq) + ".7z", std::string(isFull ? "A" : "P")});
        EXPECT_TRUE(f_->session->UploadFile("C:\\Vaultory\\backup\\tiny.7z",
                                            time + "/" + std::to_string(seq) + ".7z", 0, nullptr));
      }
    }
    return chainOf;
  }

  std::string Detail(int32_t seq, const char* column) {
    return f_->Db(LocalDb::Service)
        .QueryScalar(std::string("select ") + column + " from BACKUP_START_LOG_DETAIL where Seq=?", {int64_t{seq}});
  }
  std::string RunResult(int32_t run) {
    return f_->Db(LocalDb::Service).QueryScalar("select Result from BACKUP_START_LOG where Seq=?", {int64_t{run}});
  }
  std::string Steps(int32_t run, int32_t detail) {
    return f_->Db(LocalDb::Trans)
        .QueryScalar("select group_concat(nType || ':' || Result) from (select nType,Result from "
                     "BACKUP_TRANSACTION_LOG where BackUpSeq=? and JobDetailSeq=? order by rowid)",
                     {int64_t{run}, int64_t{detail}});
  }
  // A folder job of two details with one file each.
  std::pair<int32_t, int32_t> TwoDetails() {
    fs::path data = f_->root.Folder("c/data");
    int32_t job = f_->AddJob(2, "*.*");
    WriteText(data / "a" / "a.txt", "a");
    WriteText(data / "b" / "b.txt", "b");
    return {f_->AddDetail(job, "C:\\data\\a"), f_->AddDetail(job, "C:\\data\\b")};
  }

  size_t Puts() {
    size_t n = 0;
    for (const auto& r : proxy_->Requests()) n += r.rfind("PUT", 0) == 0 && r.find(".7z") != std::string::npos;
    return n;
  }

  HookSleeper sleeper_;
  std::unique_ptr<RunFixture> f_;
  std::unique_ptr<backupserver::BackupServer> server_;
  std::unique_ptr<testing_support::Azurite> azurite_;
  std::unique_ptr<testing_support::FaultProxy> proxy_;
  int downloads_ = 0;
};

TEST_F(RunPeerTest, FullThenIncrementalThenNoChange) {
  ConsoleWindow console;
  ASSERT_TRUE(console.Created());
  fs::path head = f_->root.Folder("c/자료/본사");
  fs::path branch = f_->root.Folder("c/자료/지점");
  WriteText(head / "장부.txt", "2026년 1월 매출");
  WriteText(head / "하위" / "깊은" / "내역.csv", "a,b\n1,2\n");
  WriteText(head / "빈파일.dat", "");
  WriteText(head / "잠김.xls", "locked bytes");
  WriteText(head / "O'Neil's '; drop table x; --.txt", "quote");  // reaches SQL only bound
  WriteText(branch / "지점.txt", "branch");
  RecordingStub copy(f_->install / "Copy" / "vista" / "Copy.exe");
  copy.Set("copy_helper", "1");
  RunHooks hooks;
  fs::path locked = head / "잠김.xls";
  hooks.openCheck = [locked](const fs::path& p) { return p == locked ? EACCES : 0; };
  f_->SetHooks(hooks);
  int32_t job = f_->AddJob(2, "*.*");
  int32_t d1 = f_->AddDetail(job, "C:\\자료\\본사");
  int32_t d2 = f_->AddDetail(job, "C:\\자료\\지점");

  // A first run: full archives of both details.
  auto run1 = f_->OpenRun({d1, d2}, 0, "20260105101500123");
  ASSERT_TRUE(Run(run1)) << f_->Log();
  int32_t r1 = run1[0].StartSeq;
  EXPECT_EQ(RunResult(r1), "1");
  EXPECT_EQ(f_->window.Count(kMsgBackupEnd), 1u);
  for (int i = 0; i < 100 && console.Got().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(console.Got(), (std::vector<std::pair<uint32_t, uint64_t>>{{kMsgBackupEnd, 0}}));
  EXPECT_EQ(Detail(run1[0].Seq, "Result"), "1");
  EXPECT_EQ(Detail(run1[0].Seq, "Dir_PK"), "20260105101500123");
  std::string name1 = Detail(run1[0].Seq, "ZipFileName");
  EXPECT_EQ(name1, "1_1_20260105101500123_000001A.7z");
  EXPECT_EQ(Detail(run1[0].Seq, "FileCount"), "5");
  EXPECT_EQ(Steps(r1, d1), "1:0,3:0,4:0,5:0");
  EXPECT_EQ(Steps(r1, d2), "1:0,3:0,4:0,5:0,6:0,8:0");  // the last outcome closes the run
  auto files = Download("20260105101500123/" + name1);
  std::map<std::string, std::string> expected = {{"자료/본사/장부.txt", "2026년 1월 매출"},
                                                 {"자료/본사/하위/깊은/내역.csv", "a,b\n1,2\n"},
                                                 {"자료/본사/빈파일.dat", ""},
                                                 {"자료/본사/잠김.xls", "locked bytes"},
                                                 {"자료/본사/O'Neil's '; drop table x; --.txt", "quote"}};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(Download("20260105101500123/" + Detail(run1[1].Seq, "ZipFileName")),
            (std::map<std::string, std::string>{{"자료/지점/지점.txt", "branch"}}));
  EXPECT_EQ(f_->Db(LocalDb::FileHistory).QueryScalar("select count(*) from BACKUP_FILE_HISTORY where JobDetailSeq=?",
                                                     {int64_t{d1}}),
            "5");
  EXPECT_TRUE(fs::is_empty(f_->install / "backup")) << "uploaded archives are removed";
  // The backup server has the run's log records.
  bool logged = false;
  for (const auto& rec : server_->Logs())
    for (const auto& [k, v] : rec) logged |= v.find("백업완료-성공(백업개수:2)") != std::string::npos;
  EXPECT_TRUE(logged);

  // One changed and one new file: an incremental archive of just those; the other detail has nothing.
  WriteText(head / "장부.txt", "2026년 2월 매출 (수정)");
  fs::last_write_time(head / "장부.txt", fs::last_write_time(head / "장부.txt") + std::chrono::hours(1));
  WriteText(head / "하위" / "새파일.txt", "새 내용");
  size_t putsBefore = Puts();
  auto run2 = f_->OpenRun({d1, d2}, 0, "20260105111500123");
  ASSERT_TRUE(Run(run2));
  EXPECT_EQ(RunResult(run2[0].StartSeq), "1");
  EXPECT_EQ(Detail(run2[0].Seq, "Type"), "P");
  EXPECT_EQ(Detail(run2[0].Seq, "FileCount"), "2");
  EXPECT_EQ(Detail(run2[1].Seq, "FileCount"), "0");
  EXPECT_EQ(Detail(run2[1].Seq, "Result"), "1");
  EXPECT_EQ(Puts(), putsBefore + 1);
  EXPECT_EQ(Download("20260105111500123/" + Detail(run2[0].Seq, "ZipFileName")),
            (std::map<std::string, std::string>{{"자료/본사/장부.txt", "2026년 2월 매출 (수정)"},
                                                {"자료/본사/하위/새파일.txt", "새 내용"}}));

  // Nothing changed: nothing is packed or sent, the run succeeds.
  putsBefore = Puts();
  auto run3 = f_->OpenRun({d1, d2}, 0, "20260105121500123");
  ASSERT_TRUE(Run(run3));
  EXPECT_EQ(RunResult(run3[0].StartSeq), "1");
  EXPECT_EQ(Detail(run3[0].Seq, "FileCount"), "0");
  EXPECT_EQ(Puts(), putsBefore);
}

TEST_F(RunPeerTest, FailedUploadsAreRetriedOnceAfterThePause) {
  fs::path data = f_->root.Folder("c/data");
  int32_t job = f_->AddJob(2, "*.*");
  std::vector<int32_t> details;
  for (int i = 0; i < 3; ++i) {
    WriteText(data / std::to_string(i) / "f.txt", "file " + std::to_string(i));
    details.push_back(f_->AddDetail(job, "C:\\data\\" + std::to_string(i)));
  }
  struct Case {
    const char* name;
    bool healAtPause;
    std::string runResult, detailResult, steps;
    uint32_t message;
  } cases[] = {
      {"the retry succeeds", true, "1", "1", "1:0,3:0,4:0,5:0", kMsgBackupEnd},
      {"the retry fails too", false, "-1", "-1", "1:0,3:0,4:0,5:-1", kMsgManualBackupFail},
  };
  int folder = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string runFolder = "2026010510150012" + std::to_string(folder++);
    testing_support::FaultRule rule;
    rule.method = "PUT";
    rule.pathContains = "_000002A.7z";
    rule.status = 503;
    rule.times = -1;
    proxy_->ClearRules();
    proxy_->AddRule(rule);
    std::vector<uint64_t> pauses;
    sleeper_.onSleep = [&](uint64_t ms) {
      pauses.push_back(ms);
      if (c.healAtPause) proxy_->ClearRules();
    };
    for (int i = 0; i < 3; ++i) WriteText(data / std::to_string(i) / "f.txt", c.name + std::to_string(i));
    f_->Db(LocalDb::FileHistory).Exec("delete from BACKUP_FILE_HISTORY");
    auto items = f_->OpenRun(details, 0, runFolder);
    ASSERT_TRUE(Run(items));
    sleeper_.onSleep = {};
    uint64_t paused = 0;
    for (auto ms : pauses) paused += ms >= 200 ? ms : 0;
    EXPECT_GE(paused, 90000u) << "the 90-second pause";
    EXPECT_EQ(RunResult(items[0].StartSeq), c.runResult);
    EXPECT_EQ(Detail(items[1].Seq, "Result"), c.detailResult);
    EXPECT_EQ(Steps(items[1].StartSeq, details[1]), c.steps);
    EXPECT_EQ(Detail(items[0].Seq, "Result"), "1");
    EXPECT_GE(f_->window.Count(c.message), 1u);
    EXPECT_TRUE(fs::is_empty(f_->install / "backup")) << "a failed retry removes its archive too";
    auto history = f_->Db(LocalDb::FileHistory)
                       .QueryScalar("select count(*) from BACKUP_FILE_HISTORY where JobDetailSeq=?",
                                    {int64_t{details[1]}});
    EXPECT_EQ(history, c.healAtPause ? "1" : "0");
  }
}

TEST_F(RunPeerTest, ACancelDuringTheRetryPauseCancelsTheRetry) {
  auto [da, db] = TwoDetails();
  testing_support::FaultRule rule;
  rule.method = "PUT";
  rule.pathContains = "_000002A.7z";
  rule.times = 1;
  proxy_->AddRule(rule);
  std::atomic<bool> cancelled{false};
  sleeper_.onSleep = [&](uint64_t ms) {
    if (ms >= 200 && !cancelled) {
      // What the cancel does: the flag, the run folder emptied.
      cancelled = true;
      f_->engine->m_bCancel = 1;
      f_->engine->Dir_PK.Clear();
    }
  };
  auto items = f_->OpenRun({da, db}, 0, "20260105101500123");
  f_->engine->StartZipThreads();
  f_->engine->StartUploadThread();
  std::deque<BackupQueueItem> q(items.begin(), items.end());
  f_->engine->PushZip(q);
  for (int i = 0; i < 3000 && !(cancelled && f_->engine->LiveWorkers() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cancelled);
  f_->engine->StopThreads();
  EXPECT_EQ(Detail(items[1].Seq, "Result"), "-1");
  EXPECT_EQ(Detail(items[1].Seq, "Dir_PK"), "");
  for (const auto& r : proxy_->Requests()) EXPECT_EQ(r.find("d-user01//"), std::string::npos) << r;
  size_t attempts = 0;
  for (const auto& r : proxy_->Requests()) attempts += r.rfind("PUT", 0) == 0 && r.find("_000002A.7z") != std::string::npos;
  EXPECT_EQ(attempts, 1u) << "no retry after the cancel";
  EXPECT_EQ(f_->window.Count(kMsgBackupEnd), 0u);
}

TEST_F(RunPeerTest, ALostStepRowDoesNotKeepTheRunOpen) {
  auto [da, db] = TwoDetails();
  // The step row 5 of the first detail never reaches the table.
  f_->Db(LocalDb::Trans).Exec(
      "CREATE TRIGGER lose BEFORE INSERT ON BACKUP_TRANSACTION_LOG WHEN NEW.nType=5 AND NEW.JobDetailSeq=" +
      std::to_string(da) + " BEGIN SELECT RAISE(IGNORE); END;");
  auto items = f_->OpenRun({da, db}, 0, "20260105101500123");
  ASSERT_TRUE(Run(items)) << "the run never ended";
  EXPECT_EQ(Detail(items[0].Seq, "Result"), "1");
  EXPECT_EQ(Detail(items[1].Seq, "Result"), "1");
}

// Names that differ only in case are different files here: each keeps its own history entry, so
// a run with nothing changed packs nothing.
TEST_F(RunPeerTest, NamesThatDifferOnlyInCaseAreUnchangedInTheNextRun) {
  fs::path data = f_->root.Folder("c/data");
  WriteText(data / "Ledger.txt", "upper");
  WriteText(data / "ledger.txt", "lower, longer");
  WriteText(data / "Sub" / "a.csv", "1");
  WriteText(data / "sub" / "A.csv", "2,2");
  WriteText(data / "plain.txt", "plain");
  int32_t job = f_->AddJob(2, "*.*");
  int32_t detail = f_->AddDetail(job, "C:\\data");
  auto run1 = f_->OpenRun({detail}, 0, "20260105101500123");
  ASSERT_TRUE(Run(run1)) << f_->Log();
  EXPECT_EQ(Detail(run1[0].Seq, "FileCount"), "5");
  EXPECT_EQ(f_->Db(LocalDb::FileHistory)
                .QueryScalar("select group_concat(Path, '|') from (select Path from BACKUP_FILE_HISTORY where "
                             "JobDetailSeq=? order by Path)",
                             {int64_t{detail}}),
            "C:\\data\\Ledger.txt|C:\\data\\Sub\\a.csv|C:\\data\\ledger.txt|C:\\data\\plain.txt|C:\\data\\sub\\A.csv");

  size_t putsBefore = Puts();
  auto run2 = f_->OpenRun({detail}, 0, "20260105111500123");
  ASSERT_TRUE(Run(run2));
  EXPECT_EQ(RunResult(run2[0].StartSeq), "1");
  EXPECT_EQ(Detail(run2[0].Seq, "FileCount"), "0");
  EXPECT_EQ(Puts(), putsBefore);
}

// Over quota with long chains of incrementals: every archive that goes is deleted from the cloud
// with one request, whichever candidate reaches it first.
TEST_F(RunPeerTest, TheQuotaWalkDeletesEachArchiveOnce) {
  const int64_t M = 1000 * 1000;
  auto service = f_->Db(LocalDb::Service);
  // Two details, three chains of a full archive and nine incrementals each, all in the cloud.
  SeedChains(30, 10, 1);
  // The account's quota is 3 GB; 700 MB over it takes the first two chains of both details.
  service.Exec("insert into BACKUP_CONFIG (Key,Value) values ('TotSize',?)", {std::to_string(3'700 * M)});
  const size_t before = proxy_->Requests().size();
  CheckOverBackupSize(*f_->engine, 0);

  std::map<std::string, int> deletes;
  auto requests = proxy_->Requests();
  for (size_t i = before; i < requests.size(); ++i)
    if (requests[i].rfind("DELETE", 0) == 0) ++deletes[requests[i]];
  EXPECT_EQ(deletes.size(), 40u);
  for (const auto& [request, count] : deletes) EXPECT_EQ(count, 1) << request;
  EXPECT_EQ(service.QueryScalar("select count(*) from BACKUP_START_LOG_DETAIL"), "20");
  EXPECT_EQ(service.QueryScalar("select min(StartSeq) from BACKUP_START_LOG_DETAIL"), "21");
  // What stays in the table stays in the cloud.
  fs::create_directories(f_->root.Folder("c/dl"));
  auto blobs = service.Query("select Dir_PK || '/' || ZipFileName from BACKUP_START_LOG_DETAIL");
  for (bool more = blobs.GoFirst(); more; more = blobs.GoNext())
    EXPECT_TRUE(f_->session->DownloadFile(blobs.Get(0), "C:\\dl\\left.7z", 0, nullptr)) << blobs.Get(0);
}

// The names and sizes of every blob of a container, straight from the service.
class ContainerListing : public Blob {
 public:
  std::map<std::string, int64_t> List(const testing_support::Azurite& azurite, const std::string& container) {
    blobs_.clear();
    Set(kAzPropAccount, azurite.Account());
    Set(kAzPropAccessKey, azurite.Key());
    Set(kAzPropEndpoint, azurite.Endpoint());
    Set(kAzPropContainer, container);
    for (std::string marker;;) {
      Set(kAzPropMarker, marker);
      if (Do(kAzDoListBlobs) != 0) {
        ADD_FAILURE() << GetLastError();
        break;
      }
      marker = Get(kAzPropMarker);
      if (marker.empty()) break;
    }
    return blobs_;
  }

 protected:
  int FireBlobList(const InAzureEvent& ev) override {
    blobs_[ev.name] = ev.size;
    return 0;
  }

 private:
  std::map<std::string, int64_t> blobs_;
};

// Far over the quota with many deletions in flight, some answered 500 after the store carried
// them out, some cut off after it did, some refused: afterwards every row of the history has its
// archive, every incremental the archives before it back to its full one, and the rows, the
// stored total and the daily sum stand for exactly what the container holds.
TEST_F(RunPeerTest, AQuotaWalkWhoseDeletionsPartlyFailLeavesTheHistoryTrue) {
  const int64_t M = 1000 * 1000;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto service = f_->Db(LocalDb::Service);
    service.Exec("delete from BACKUP_START_LOG_DETAIL");
    service.Exec("delete from BACKUP_START_LOG");
    proxy_->ClearRules();
    // Two details, three chains of a full archive and seven incrementals each.
    auto chainOf = SeedChains(24, 8, static_cast<int>(seed));
    service.Exec("insert or replace into BACKUP_CONFIG (Key,Value) values ('TotSize',?)", {std::to_string(90'000 * M)});
    proxy_->Seed(seed);
    for (auto [action, chance] : {std::pair{testing_support::FaultAction::FailAfter, 0.2},
                                  std::pair{testing_support::FaultAction::CutResponse, 0.2},
                                  std::pair{testing_support::FaultAction::Fail, 0.15}}) {
      testing_support::FaultRule rule;
      rule.method = "DELETE";
      rule.action = action;
      rule.times = -1;
      rule.chance = chance;
      proxy_->AddRule(rule);
    }
    const int faultsBefore = proxy_->Faults();
    CheckOverBackupSize(*f_->engine, 0);
    proxy_->ClearRules();
    EXPECT_GE(proxy_->Faults() - faultsBefore, 5);
    SendBackupDailySum(*f_->engine);

    std::set<int32_t> rows;
    std::map<std::string, int64_t> recorded;  // blob: ZipSize
    auto left = service.Query("select Seq,Dir_PK || '/' || ZipFileName,ZipSize from BACKUP_START_LOG_DETAIL");
    for (bool more = left.GoFirst(); more; more = left.GoNext()) {
      rows.insert(static_cast<int32_t>(left.GetInt64(0)));
      recorded[left.Get(1)] = left.GetInt64(2);
    }
    EXPECT_LT(rows.size(), 48u) << "the walk deleted nothing";
    // Every row that stays has its archive, and the container holds nothing without a row.
    const auto blobs = ContainerListing().List(*azurite_, "d-user01");
    std::set<std::string> inCloud, inRows;
    for (const auto& [b, size] : blobs)
      if (b.rfind(plat::Format("2026%02d", seed), 0) == 0) inCloud.insert(b);  // this round's
    for (const auto& [b, size] : recorded) inRows.insert(b);
    EXPECT_EQ(inRows, inCloud);
    // Every incremental that stays has every archive before it back to its full one.
    for (int32_t r : rows) {
      const auto [detail, start] = chainOf[r];
      for (int32_t s = start; s < r; ++s) {
        if (chainOf[s].first != detail) continue;
        EXPECT_TRUE(rows.count(s)) << "row " << r << " lost " << s;
      }
    }
    // The stored total and the daily sum are those of the archives that stay.
    double total = 0;
    for (const auto& [b, size] : recorded) total += static_cast<double>(size);
    const std::string expected = std::to_string(static_cast<int64_t>(total * kReportedSizeFactor));
    EXPECT_EQ(service.QueryScalar("select value from BACKUP_CONFIG where Key='TotSize'"), expected);
    ASSERT_FALSE(server_->SyncPosts().empty());
    std::string sent;
    for (const auto& post : server_->SyncPosts())
      if (post.tblName == "BACKUP_DAILY_SUM" && !post.rows.empty()) sent = backupserver::Cells(post.rows.back())["TotUseSize"];
    EXPECT_EQ(sent, expected);
  }
}

// A long history far over the quota (its stored total, which carries the factor 1.15, seven
// times the 3 GB): the walk at the run's end deletes what it must, never the run's new archive.
TEST_F(RunPeerTest, FarOverTheQuotaTheRunKeepsTheArchiveItJustSent) {
  const int64_t M = 1000 * 1000;
  WriteText(f_->root.Folder("c/data") / "a.txt", "a");
  WriteText(f_->root.Folder("c/seed") / "tiny.7z", "7z");
  int32_t job = f_->AddJob(2, "*.*");
  int32_t detail = f_->AddDetail(job, "C:\\data");
  auto service = f_->Db(LocalDb::Service);
  // Twenty earlier full archives of 1,050 MB each as recorded (tiny in the cloud): 21 GB.
  for (int32_t run = 1; run <= 20; ++run) {
    std::string time = plat::Format("202601%02d090000000", run);
    service.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (?,?,0,1)", {int64_t{run}, time});
    service.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,"
                 "Dir_PK,ZipFileName,Type) values (?,?,?,?,1,0,?,?,?,'A')",
                 {int64_t{run}, int64_t{run}, int64_t{job}, int64_t{detail}, 1050 * M, time,
                  std::to_string(run) + ".7z"});
    ASSERT_TRUE(f_->session->UploadFile("C:\\seed\\tiny.7z", time + "/" + std::to_string(run) + ".7z", 0, nullptr));
  }
  service.Exec("insert into BACKUP_CONFIG (Key,Value) values ('TotSize',?)", {std::to_string(24'150 * M)});

  auto items = f_->OpenRun({detail}, 0, "20260301101500123");
  ASSERT_TRUE(Run(items)) << f_->Log();
  EXPECT_EQ(RunResult(items[0].StartSeq), "1");
  // 21,150 MB over; each archive weighs 1,207.5 MB as stored: the oldest eighteen go.
  EXPECT_EQ(service.QueryScalar("select group_concat(Seq) from (select Seq from BACKUP_START_LOG_DETAIL order by Seq)"),
            "19,20," + std::to_string(items[0].Seq));
  EXPECT_EQ(Download("20260301101500123/" + Detail(items[0].Seq, "ZipFileName")),
            (std::map<std::string, std::string>{{"data/a.txt", "a"}}));
  fs::create_directories(f_->root.Folder("c/dl"));
  EXPECT_TRUE(f_->session->DownloadFile("20260120090000000/20.7z", "C:\\dl\\kept.7z", 0, nullptr));
  EXPECT_FALSE(f_->session->DownloadFile("20260118090000000/18.7z", "C:\\dl\\gone.7z", 0, nullptr));
}

// A file that cannot be read leaves the run failed ("일부 파일 누락"); the backup server's daily-log
// row of the run says so too: the detail that left it out counts as failed there.
TEST_F(RunPeerTest, ARunThatLeftAFileOutIsFailedInItsDailyLogRow) {
  fs::path data = f_->root.Folder("c/data");
  WriteText(data / "a" / "good.txt", "kept");
  WriteText(data / "a" / "bad.txt", "cannot be read");
  WriteText(data / "b" / "b.txt", "b");
  RunHooks hooks;
  hooks.console = nullptr;
  const fs::path bad = data / "a" / "bad.txt";
  hooks.openCheck = [bad](const fs::path& p) { return p == bad ? EACCES : 0; };
  hooks.checkBackUpLogTableSync = [](BackupEngine& e) { e.CheckBackUpLogTableSync(); };
  f_->SetHooks(hooks);
  int32_t job = f_->AddJob(2, "*.*");
  int32_t da = f_->AddDetail(job, "C:\\data\\a");
  int32_t db = f_->AddDetail(job, "C:\\data\\b");

  auto items = f_->OpenRun({da, db}, 0, "20260105101500123");
  ASSERT_TRUE(Run(items)) << f_->Log();
  EXPECT_EQ(RunResult(items[0].StartSeq), "-1");
  EXPECT_EQ(Detail(items[0].Seq, "Result"), "1") << "its archive was sent";
  std::vector<backupserver::Row> rows;
  for (const auto& post : server_->SyncPosts())
    if (post.tblName == "BACKUP_DAILY_LOG") rows.insert(rows.end(), post.rows.begin(), post.rows.end());
  ASSERT_EQ(rows.size(), 1u);
  auto row = backupserver::Cells(rows[0]);
  EXPECT_EQ(row["StartSeq"], std::to_string(items[0].StartSeq));
  EXPECT_EQ(row["Result"], "-1");
  EXPECT_EQ(row["Succcess"], "1");
  EXPECT_EQ(row["Fail"], "1");
}

}  // namespace
