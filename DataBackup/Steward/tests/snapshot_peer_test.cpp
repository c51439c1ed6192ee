// The job-database snapshot exchange between two machine roots that share one cloud container
// (Azurite) and one backup server (the fixture).
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <set>
#include <iostream>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SnapshotZip.h"
#include "DataBackup/Steward/session/VoSyncManager.h"
#include "DataBackup/Steward/tests/peer_env.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/bus.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/azurite/Azurite.h"
#include "testing/backupserver/BackupServer.h"

namespace {

namespace fs = std::filesystem;
using namespace steward;

constexpr const char* kServerTime = "20260105101500123";

int FileMode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// One PC: its machine root with an install folder and its databases.
struct Machine {
  fs::path root, install;
  void Use() const {
    ::setenv("VAULTORY_ROOT", root.c_str(), 1);
    plat::bus::DropConnections();
  }
  std::unique_ptr<AgentSession> Session() const {
    SessionOptions o;
    o.runStartupSequence = false;
    auto s = std::make_unique<AgentSession>(o);
    s->LoginUser("demo01", "pw");
    return s;
  }
  SQLite::Database Db() const { return OpenAgentDb(LocalDb::Service); }
  std::string Rows(const std::string& sql) const {
    SQLite::Database db = Db();
    auto t = db.Query(sql);
    std::string out;
    if (t.GoFirst()) do {
        for (int i = 0; i < t.GetColCount(); ++i) out += (i ? "," : "") + t.Get(i);
        out += ";";
      } while (t.GoNext());
    return out;
  }
};

class SnapshotExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vaultory-snap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    a_ = MakeMachine("a");
    b_ = MakeMachine("b");
    server_.Start();
    server_.AddAccount({"demo01", "pw"});
    server_.SetServerTime(kServerTime);
    U_LOG::Instance().Write("snapshot test", base_);
    for (const Machine* m : {&a_, &b_}) {
      m->Use();
      server_.InstallHostMap();
      Cloud(azurite_.Endpoint());
    }
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(base_ / "Backup.log");
      std::cerr << std::string(std::istreambuf_iterator<char>(log), {});
    }
    U_LOG::Instance().Write("", {});
    ::unsetenv("VAULTORY_ROOT");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void Cloud(const std::string& endpoint) {
    EXPECT_TRUE(agenttest::UseCloud(azurite_.Account(), azurite_.Key(), endpoint));
  }
  Machine MakeMachine(const std::string& name) {
    Machine m{base_ / name, base_ / name / "install"};
    m.Use();
    fs::create_directories(m.install);
    plat::winpath::SetDrive('C', base_ / name);
    vo::WriteInstallPath("C:\\install");
    CreateInstallationDatabases(m.install, SchemaLevel::Final);
    return m;
  }
  // Jobs, details and runs as a PC that has backed up holds them.
  static void FillJobs(const Machine& m) {
    SQLite::Database db = m.Db();
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,UseYN,Del,LastDt) values "
            "(1,'장부',2,'*.*',1,0,'1'),(2,'지운 일',2,'*.*',1,2,'1')");
    db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,UseYN,SchTime,SchType,Master,ForeverYN,Del,LastDt) values "
            "(1,1,'C:\\data\\',1,'0900',1,0,0,0,'1'),(2,2,'C:\\old\\',1,'0900',1,0,0,2,'1')");
    db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (1,'20260104090000000',0,1,'1')");
    db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ZipFileName,LastDt) values "
            "(1,1,1,1,1,'a.7z','1'),(2,1,1,1,-1,'b.7z','1')");
  }
  void PutBlob(const std::string& name) {
    fs::path f = base_ / "blob.txt";
    std::ofstream(f) << "x";
    QVAzure cloud;
    ASSERT_EQ(cloud.UploadFile("demo01", f.string(), name, 0, {}), 1) << cloud.GetLastError();
  }
  std::vector<std::string> Blobs() {
    QVAzure cloud;
    std::vector<std::string> names;
    EXPECT_TRUE(cloud.ListBlobs("demo01", names)) << cloud.GetLastError();
    std::sort(names.begin(), names.end());
    return names;
  }
  // B holds the stamp of an older state than the cloud's and checks at `serverTime`.
  static constexpr const char* kOldStamp = "20250101000000000";
  std::unique_ptr<AgentSession> OnBWithAnOldStamp(const std::string& serverTime) {
    b_.Use();
    {
      SQLite::Database db = b_.Db();
      WriteSyncStamp(db, kOldStamp, "demo01");
    }
    server_.SetServerTime(serverTime);
    return b_.Session();
  }
  // A zip holding `db` under the entry name.
  static void MakeZip(const fs::path& zipPath, const fs::path& db, const std::string& entry) {
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_file(z, db.c_str(), 0, -1);
    ASSERT_GE(zip_file_add(z, entry.c_str(), src, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
  }

  fs::path base_;
  Machine a_, b_;
  testing_support::Azurite azurite_;
  backupserver::BackupServer server_;
};

// A uploads after its run; B, whose last snapshot is older, rebuilds its tables from it: every
// job comes back parked (deleted ones stay deleted), stamped with the server time, only the
// successful run details, and B's stamp becomes the snapshot's.
TEST_F(SnapshotExchange, UploadedByOneRebuiltOnTheOther) {
  a_.Use();
  FillJobs(a_);
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    ASSERT_EQ(m.UploadSyncTable(), 1);
  }
  auto blobs = Blobs();
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0], std::string("syncsyn_") + kServerTime + "_DB.zip");
  EXPECT_FALSE(fs::exists(a_.install / "sync" / "SynDB.db3"));
  {
    SQLite::Database db = a_.Db();
    EXPECT_EQ(ReadSyncStamp(db, "demo01"), kServerTime);
  }

  auto s = OnBWithAnOldStamp("20260106080000000");
  b_.Db().Exec("insert into BACKUP_JOB (Seq,JobName,Type,Del) values (9,'B의 일',2,0)");
  VoSyncManager m(*s);
  ASSERT_TRUE(m.CheckSyncTable(kOldStamp));
  EXPECT_TRUE(m.Rebuilt());
  EXPECT_EQ(b_.Rows("select Seq,JobName,Del,LastDt from BACKUP_JOB order by Seq"),
            "1,장부,1,20260106080000000;2,지운 일,2,20260106080000000;");
  EXPECT_EQ(b_.Rows("select Seq,Del,LastDt from BACKUP_JOB_DETAIL order by Seq"),
            "1,1,20260106080000000;2,2,20260106080000000;");
  EXPECT_EQ(b_.Rows("select Seq,Result from BACKUP_START_LOG_DETAIL"), "1,1;");
  EXPECT_EQ(b_.Rows("select Seq,LastDt from BACKUP_START_LOG"), "1,20260106080000000;");
  SQLite::Database db = b_.Db();
  EXPECT_EQ(ReadSyncStamp(db, "demo01"), kServerTime);
  // The safety copy holds B's old job, and is a whole database.
  SQLite::Database old;
  ASSERT_EQ(old.Open((b_.install / "BackupService_sync_old.db3").string(), SQLite::OpenMode::ReadOnly), 0);
  EXPECT_EQ(old.QueryScalar("select JobName from BACKUP_JOB"), "B의 일");
  EXPECT_EQ(FileMode(b_.install / "BackupService_sync_old.db3"), 0600) << "the user's records, as the live database";

  // The same stamp again: nothing moves.
  VoSyncManager again(*s);
  ASSERT_TRUE(again.CheckSyncTable(kServerTime));
  EXPECT_FALSE(again.Rebuilt());
}

// Several PCs on one account, checks at login and uploads in turn with a server clock that
// moves back and forth.
class SharedJobs : public SnapshotExchange {
 protected:
  // The snapshot of the PC's tables, made at the server time `at`.
  void Upload(const Machine& m, const std::string& at) {
    m.Use();
    server_.SetServerTime(at);
    auto s = m.Session();
    VoSyncManager sync(*s);
    ASSERT_EQ(sync.UploadSyncTable(), 1);
  }
  // The PC's login check with its own stamp; whether it rebuilt.
  bool Check(const Machine& m, const std::string& at) {
    m.Use();
    server_.SetServerTime(at);
    std::string stamp;
    {
      SQLite::Database db = m.Db();
      stamp = ReadSyncStamp(db, "demo01");
    }
    auto s = m.Session();
    VoSyncManager sync(*s);
    EXPECT_TRUE(sync.CheckSyncTable(stamp));
    return sync.Rebuilt();
  }
  // Two new PCs and an empty container.
  void Fresh(const std::string& name) {
    QVAzure cloud;
    std::vector<std::string> names;
    cloud.ListBlobs("demo01", names);  // a container not made yet is empty
    for (const auto& n : names) ASSERT_EQ(cloud.DeleteBlob("demo01", n), 1) << cloud.GetLastError();
    a_ = MakeMachine(name + " a");
    b_ = MakeMachine(name + " b");
    for (const Machine* m : {&a_, &b_}) {
      m->Use();
      server_.InstallHostMap();
      Cloud(azurite_.Endpoint());
    }
  }
  std::string Log() const {  // written in the ANSI code page
    std::ifstream log(base_ / "Backup.log", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(log), {});
    return plat::AnsiToUtf8(bytes).value_or(bytes);
  }
  std::string LogLineWith(const std::string& text) const {
    const std::string log = Log();
    const size_t at = log.find(text);
    return at == std::string::npos ? "" : log.substr(at, log.find('\r', at) - at);
  }
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (const auto& n : OrderSnapshots(Blobs())) out.push_back(n.stamp);
    return out;
  }
  static constexpr const char* kT1 = "20260105101500123";
  static constexpr const char* kHourBefore = "20260105091500123";
  static constexpr const char* kDayAfter = "20260106101500123";
};

// B loaded A's snapshot, named by a server clock that was ahead. The clock goes back; A renames
// a job and uploads, its snapshot named before B's stamp. B has changed nothing: it takes A's
// snapshot as news and sends nothing over it. A's job stays in use on A, parked on B.
TEST_F(SharedJobs, APcWithNothingUnsentTakesNewsWhateverItsName) {
  a_.Use();
  FillJobs(a_);
  ASSERT_NO_FATAL_FAILURE(Upload(a_, kT1));
  ASSERT_TRUE(Check(b_, kT1));
  a_.Use();
  a_.Db().Exec("update BACKUP_JOB set JobName='새 장부' where Seq=1");
  ASSERT_NO_FATAL_FAILURE(Upload(a_, kHourBefore));
  EXPECT_EQ(Snapshots(), std::vector<std::string>{kHourBefore}) << "A made the one named after its own";

  EXPECT_TRUE(Check(b_, "20260105093000000"));
  EXPECT_EQ(Snapshots(), std::vector<std::string>{kHourBefore}) << "B sent its old tables over A's";
  EXPECT_EQ(b_.Rows("select Seq,JobName,Del from BACKUP_JOB order by Seq"), "1,새 장부,1;2,지운 일,2;");
  EXPECT_NE(LogLineWith("job 1 '새 장부' parked (Del 1)").find("is another PC's, not seen here"), std::string::npos)
      << Log();
  // A loads nothing back, and its job is in use there after B's next upload too.
  EXPECT_FALSE(Check(a_, "20260105093000000"));
  ASSERT_NO_FATAL_FAILURE(Upload(b_, "20260105094000000"));
  EXPECT_TRUE(Check(a_, "20260105095000000"));
  EXPECT_EQ(a_.Rows("select Seq,JobName,Del from BACKUP_JOB order by Seq"), "1,새 장부,0;2,지운 일,2;");
  EXPECT_EQ(a_.Rows("select Seq,Del from BACKUP_JOB_DETAIL order by Seq"), "1,0;2,2;");
}

// Both PCs changed the jobs since their last snapshot: the newer stamp wins, and each job that
// loses is named in Backup.log with the reason. A job number B gave stays given when the
// rebuild leaves its job out; a snapshot B outweighs goes even when it is named after B's.
TEST_F(SharedJobs, BothChangedTheNewerStampWinsAndEveryLoserIsNamed) {
  struct Case {
    const char* name;
    const char* aUploadsAt;  // after B loaded A's snapshot of kT1
    const char* bUploadsAt;  // when B's stamp wins
    bool bWins;
  };
  for (const Case& c : {Case{"B's stamp newer", kHourBefore, "20260105080000000", true},
                        Case{"A's stamp newer", kDayAfter, "", false}}) {
    SCOPED_TRACE(c.name);
    Fresh(c.name);
    a_.Use();
    FillJobs(a_);
    ASSERT_NO_FATAL_FAILURE(Upload(a_, kT1));
    ASSERT_TRUE(Check(b_, kT1));
    b_.Use();
    b_.Db().Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,UseYN,Del,LastDt) values (9,'B의 일',2,'*.*',1,0,'1')");
    b_.Db().Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,UseYN,SchTime,SchType,Master,ForeverYN,Del,LastDt) "
                 "values (9,7,'C:\\b\\',1,'0900',1,0,0,0,'1')");
    a_.Use();
    a_.Db().Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,UseYN,Del,LastDt) values (3,'A의 일',2,'*.*',1,0,'1')");
    ASSERT_NO_FATAL_FAILURE(Upload(a_, c.aUploadsAt));

    const std::string aSnapshot = std::string("syncsyn_") + c.aUploadsAt + "_DB.zip";
    if (c.bWins) {
      server_.SetServerTime(c.bUploadsAt);  // the upload's time, before A's snapshot
      EXPECT_FALSE(Check(b_, c.bUploadsAt));
      EXPECT_EQ(Snapshots(), std::vector<std::string>{c.bUploadsAt}) << "A's snapshot, outweighed, stays the newest";
      const std::string line = LogLineWith("job 3 'A의 일' of " + aSnapshot + " is left out");
      EXPECT_NE(line.find("both PCs changed the jobs"), std::string::npos) << Log();
      EXPECT_EQ(b_.Rows("select Seq,Del from BACKUP_JOB order by Seq"), "1,1;2,2;9,0;");
    } else {
      EXPECT_TRUE(Check(b_, kDayAfter));
      EXPECT_EQ(b_.Rows("select Seq,Del from BACKUP_JOB order by Seq"), "1,1;2,2;3,1;");
      const std::string line = LogLineWith("job 9 'B의 일' is not in the snapshot, left out");
      EXPECT_NE(line.find("is newer than the local stamp '" + std::string(kT1) + "'"), std::string::npos) << Log();
      // The numbers B gave are not given again: the next job and detail come above them.
      b_.Use();
      VaultorySync::CVaultorySync sync;
      std::vector<VaultorySync::Job> jobs{VaultorySync::Job(-5, "다음 일", 2, "*.*", 1, 0, VaultorySync::JOBSTATE_NEW)};
      VaultorySync::CVaultorySync::DetailMap details;
      details[-5].push_back(VaultorySync::JobDetail(-1, -5, "C:\\next\\", "", "다음 일", 1, 1, "0900", 0, 0, 0,
                                                    VaultorySync::JOBSTATE_NEW));
      ASSERT_TRUE(sync.InsertUpdate(jobs, details));
      EXPECT_EQ(b_.Rows("select Seq from BACKUP_JOB where JobName='다음 일'"), "10;");
      EXPECT_EQ(b_.Rows("select Seq from BACKUP_JOB_DETAIL where Dir='C:\\next\\'"), "8;");
    }
  }
}

// An upload removes the snapshots named after it that this PC made or loaded (its clock gone
// back), and keeps one it has not seen: another PC's news.
TEST_F(SharedJobs, AnUploadKeepsTheNewerSnapshotsItHasNotSeen) {
  a_.Use();
  FillJobs(a_);
  ASSERT_NO_FATAL_FAILURE(Upload(a_, kDayAfter));
  b_.Use();
  FillJobs(b_);
  ASSERT_NO_FATAL_FAILURE(Upload(b_, kT1));
  ASSERT_NO_FATAL_FAILURE(Upload(b_, kHourBefore));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{kHourBefore, kDayAfter}));
  EXPECT_NE(LogLineWith(std::string("syncsyn_") + kDayAfter + "_DB.zip is named after this snapshot (" + kHourBefore +
                        ") and was not seen here"),
            "");
}

// A long history: its snapshot is packed in pieces and the next upload takes the unchanged ones
// from the last; the other PC gets every row of the second state, the changed ones included.
TEST_F(SnapshotExchange, ALongHistoryTheSecondUploadReusesPiecesAndLosesNothing) {
  a_.Use();
  FillJobs(a_);
  {
    SQLite::Database db = a_.Db();
    SQLite::InTransaction(db, [&] {
      for (int r = 2; r <= 9000; ++r) {
        const std::string time = "2025" + std::to_string(100000000000 + r);
        db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (?,?,0,1,?)",
                {int64_t{r}, time, time});
        db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ZipSize,ZipFileName,"
                "Type,LastDt) values (?,?,1,1,1,?,?,'P',?)",
                {int64_t{r + 1}, int64_t{r}, int64_t{r * 10}, "1_1_" + time + "_000001P.7z", time});
      }
    });
  }
  SnapshotPieceCache().Keep({});
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    ASSERT_EQ(m.UploadSyncTable(), 1);
  }
  ASSERT_GT(SnapshotPieceCache().Size(), 4u) << "a snapshot of this size is packed in pieces";
  {
    SQLite::Database db = a_.Db();
    db.Exec("update BACKUP_START_LOG_DETAIL set ZipFileName='renamed.7z', ZipSize=7 where Seq=4500");
    db.Exec("delete from BACKUP_START_LOG_DETAIL where Seq=300");
    db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (9001,'20260105090000000',0,1,'1')");
    db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ZipSize,ZipFileName,Type,"
            "LastDt) values (9002,9001,1,1,1,5,'last.7z','P','1')");
  }
  server_.SetServerTime("20260105111500123");
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    ASSERT_EQ(m.UploadSyncTable(), 1);
  }
  const std::string details =
      "select count(*), total(ZipSize), group_concat(Seq || ':' || StartSeq || ':' || ZipFileName, ';') from "
      "(select * from BACKUP_START_LOG_DETAIL where Result=1 order by Seq)";
  const std::string runs = "select count(*), group_concat(Seq || ':' || Time, ';') from (select * from BACKUP_START_LOG order by Seq)";
  const std::string wantDetails = a_.Rows(details), wantRuns = a_.Rows(runs);
  ASSERT_NE(wantDetails.find("4500:4499:renamed.7z"), std::string::npos);

  auto s = OnBWithAnOldStamp("20260106080000000");
  VoSyncManager m(*s);
  ASSERT_TRUE(m.CheckSyncTable(kOldStamp));
  ASSERT_TRUE(m.Rebuilt());
  EXPECT_TRUE(b_.Rows(details) == wantDetails) << "the details differ from the uploading PC's";
  EXPECT_EQ(b_.Rows("select count(*) from BACKUP_START_LOG"), "9001;");
  EXPECT_EQ(b_.Rows("select ZipFileName from BACKUP_START_LOG_DETAIL where Seq in (300, 4500, 9002) order by Seq"),
            "renamed.7z;last.7z;");
  EXPECT_TRUE(b_.Rows(runs) == wantRuns) << "the runs differ from the uploading PC's";
}

// The snapshot made ahead on its own thread while the caller writes to the same database (as the
// end of a run sends its daily sums), and sent when asked: the same blob, stamp and rows as an
// upload made in one go; nothing is sent before it is asked for.
TEST_F(SnapshotExchange, MadeAheadWhileTheDatabaseIsWrittenThenSent) {
  a_.Use();
  FillJobs(a_);
  auto s = a_.Session();
  std::function<void()> send = StartSnapshotUpload(*s);
  {
    SQLite::Database db = a_.Db();
    for (int i = 0; i < 50; ++i)
      db.Exec("insert or replace into BACKUP_CONFIG (Key,value) values ('TotSize',?)", {std::to_string(i)});
  }
  EXPECT_TRUE(Blobs().empty());
  send();
  EXPECT_EQ(Blobs(), std::vector<std::string>{std::string("syncsyn_") + kServerTime + "_DB.zip"});
  EXPECT_FALSE(fs::exists(a_.install / "sync" / "SynDB.db3"));
  {
    SQLite::Database db = a_.Db();
    EXPECT_EQ(ReadSyncStamp(db, "demo01"), kServerTime);
  }
  auto b = OnBWithAnOldStamp("20260106080000000");
  VoSyncManager m(*b);
  ASSERT_TRUE(m.CheckSyncTable(kOldStamp));
  ASSERT_TRUE(m.Rebuilt());
  EXPECT_EQ(b_.Rows("select Seq,JobName,Del from BACKUP_JOB order by Seq"), "1,장부,1;2,지운 일,2;");
  EXPECT_EQ(b_.Rows("select Seq,Result,ZipFileName from BACKUP_START_LOG_DETAIL"), "1,1,a.7z;");
}

// 30 older snapshots and a new upload: the oldest by time goes, 30 stay. By text the newest
// "syn_" one would have gone instead.
TEST_F(SnapshotExchange, PrunedToThirtyByTime) {
  a_.Use();
  FillJobs(a_);
  PutBlob("syncsyn_20250101000000000_DB.zip");  // the oldest
  for (int i = 0; i < 29; ++i) PutBlob(fmt::format("syn_202501{:02}120000_DB.zip", i + 2));
  PutBlob("notes.txt");  // not a snapshot: never counted, never deleted
  auto s = a_.Session();
  VoSyncManager m(*s);
  ASSERT_EQ(m.UploadSyncTable(), 1);
  auto blobs = Blobs();
  auto snaps = OrderSnapshots(blobs);
  EXPECT_EQ(snaps.size(), 30u);
  EXPECT_EQ(std::count(blobs.begin(), blobs.end(), "syncsyn_20250101000000000_DB.zip"), 0);
  EXPECT_EQ(std::count(blobs.begin(), blobs.end(), "syn_20250102120000_DB.zip"), 1);
  EXPECT_EQ(snaps.back().name, std::string("syncsyn_") + kServerTime + "_DB.zip");
}

// The newest snapshot by time is the one taken, whatever the name form; names of other forms
// in the container are passed over.
TEST_F(SnapshotExchange, NewestByTimeIsLoaded) {
  a_.Use();
  FillJobs(a_);
  server_.SetServerTime("20260105101500");
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    ASSERT_EQ(m.UploadSyncTable(), 1);  // syncsyn_20260105101500_DB.zip
  }
  PutBlob("syn_20260101000000_DB.zip");         // by text after "syncsyn_", but older
  PutBlob("syncsyn_99999999999999_DB.zip.bak");  // another form
  b_.Use();
  auto s = b_.Session();
  VoSyncManager m(*s);
  ASSERT_TRUE(m.CheckSyncTable(""));
  EXPECT_TRUE(m.Rebuilt());
  SQLite::Database db = b_.Db();
  EXPECT_EQ(ReadSyncStamp(db, "demo01"), "20260105101500");
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_JOB"), "2");
}

// A zip whose entry names a path, and a snapshot without jobs: refused, nothing changes, nothing
// is written outside the sync folder.
TEST_F(SnapshotExchange, HostileZipsChangeNothing) {
  a_.Use();
  FillJobs(a_);
  fs::path snapDb = base_ / "snap.db3";
  {
    SQLite::Database snap;
    ASSERT_EQ(snap.Open(snapDb.string()), 0);
    CreateSnapshotTables(snap);
    snap.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Del) values (5,'남의 일',2,0)");
  }
  fs::create_directories(a_.install / "sync");
  auto s = a_.Session();
  const std::string before = a_.Rows("select * from BACKUP_JOB") + a_.Rows("select * from BACKUP_START_LOG_DETAIL");
  struct Case {
    const char* name;
    std::string entry;
  };
  for (const Case& c : {Case{"parent folders", "../../evil.db3"}, Case{"absolute", "/tmp/evil.db3"},
                        Case{"sub-folder", "x/SynDB.db3"}}) {
    SCOPED_TRACE(c.name);
    fs::path zip = a_.install / "sync" / "syn_20270101000000_DB.zip";
    MakeZip(zip, snapDb, c.entry);
    VoSyncManager m(*s);
    EXPECT_FALSE(m.LoadSnapshotZip(zip.string(), "20270101000000"));
    EXPECT_FALSE(fs::exists(a_.install / "evil.db3"));
    EXPECT_FALSE(fs::exists(base_ / "evil.db3"));
  }
  // A snapshot with no jobs (an empty table set) does not wipe the jobs.
  fs::path emptyDb = base_ / "empty.db3";
  {
    SQLite::Database snap;
    ASSERT_EQ(snap.Open(emptyDb.string()), 0);
    CreateSnapshotTables(snap);
  }
  fs::path zip = a_.install / "sync" / "syn_20270101000000_DB.zip";
  MakeZip(zip, emptyDb, "SynDB.db3");
  VoSyncManager m(*s);
  EXPECT_FALSE(m.LoadSnapshotZip(zip.string(), "20270101000000"));
  // Not a database at all.
  std::ofstream(base_ / "junk.db3") << std::string(4096, 'j');
  MakeZip(zip, base_ / "junk.db3", "SynDB.db3");
  EXPECT_FALSE(m.LoadSnapshotZip(zip.string(), "20270101000000"));
  EXPECT_EQ(a_.Rows("select * from BACKUP_JOB") + a_.Rows("select * from BACKUP_START_LOG_DETAIL"), before);
  SQLite::Database db = a_.Db();
  EXPECT_EQ(ReadSyncStamp(db, "demo01"), "");
}

// A cloud that cannot be listed at login is not an empty container: the run tables stay, no
// stamp moves, and the check reports the failure (the login retries). The same PC with a
// reachable empty container and a server without daily logs empties its run tables.
// A snapshot that does not reach the cloud leaves an ERROR_LOG row (14-digit time) and the
// statement of that row in the file log. The manager holds BackupFile.db3 open while it lives.
TEST_F(SnapshotExchange, AFailedUploadIsRecordedAndItsStatementLogged) {
  a_.Use();
  FillJobs(a_);
  testing_support::FaultProxy proxy(azurite_.Port());
  proxy.AddRule({"PUT", "syncsyn_", testing_support::FaultAction::Fail, 0, 500, 0, -1});
  Cloud(proxy.Endpoint(azurite_.Account()));
  auto heldOpen = [] {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).filename() == "BackupFile.db3") return true;
    }
    return false;
  };
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    EXPECT_TRUE(heldOpen());
    EXPECT_EQ(m.UploadSyncTable(), 0);
  }
  EXPECT_FALSE(heldOpen());
  EXPECT_GT(proxy.Faults(), 0);
  const std::string rows = a_.Rows("select JobSeq, JobDetailSeq, length(Time), substr(Error, 1, 17) from ERROR_LOG");
  EXPECT_EQ(rows, "0,0,14,[Sync DB]  Error ;");
  std::ifstream log(base_ / "Backup.log", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(text.find("insert  into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values ( 0, 0,'[Sync DB]  Error "),
            std::string::npos);
}

TEST_F(SnapshotExchange, CloudErrorAtLoginChangesNothing) {
  a_.Use();
  FillJobs(a_);
  testing_support::FaultProxy proxy(azurite_.Port());
  proxy.AddRule({"GET", "comp=list", testing_support::FaultAction::Fail, 0, 500, 0, -1});
  Cloud(proxy.Endpoint(azurite_.Account()));
  const std::string before = a_.Rows("select * from BACKUP_START_LOG") + a_.Rows("select * from BACKUP_START_LOG_DETAIL");
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    EXPECT_FALSE(m.CheckSyncTable("20260101000000000"));
    EXPECT_FALSE(m.Rebuilt());
  }
  EXPECT_GT(proxy.Faults(), 0);
  EXPECT_EQ(a_.Rows("select * from BACKUP_START_LOG") + a_.Rows("select * from BACKUP_START_LOG_DETAIL"), before);
  EXPECT_FALSE(fs::exists(a_.install / "BackupService_old.db3"));

  Cloud(azurite_.Endpoint());
  auto s = a_.Session();
  VoSyncManager m(*s);
  EXPECT_TRUE(m.CheckSyncTable(""));
  EXPECT_EQ(a_.Rows("select * from BACKUP_START_LOG"), "");
  EXPECT_EQ(a_.Rows("select Seq from BACKUP_JOB order by Seq"), "1;2;");
  EXPECT_TRUE(fs::exists(a_.install / "BackupService_old.db3"));
  EXPECT_EQ(FileMode(a_.install / "BackupService_old.db3"), 0600);
}

// A snapshot upload that fails leaves none of its files; what an exchange killed meanwhile left
// (only the names the exchange makes) goes at the next start, and other files stay.
TEST_F(SnapshotExchange, LeftoversOfFailedExchangesAreRemoved) {
  a_.Use();
  FillJobs(a_);
  testing_support::FaultProxy proxy(azurite_.Port());
  proxy.AddRule({"PUT", "syncsyn_", testing_support::FaultAction::Fail, 0, 500, 0, -1});
  Cloud(proxy.Endpoint(azurite_.Account()));
  {
    auto s = a_.Session();
    VoSyncManager m(*s);
    EXPECT_EQ(m.UploadSyncTable(), 0);
  }
  EXPECT_GT(proxy.Faults(), 0);
  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  };
  for (const auto& n : names(a_.install)) EXPECT_FALSE(n.starts_with("syncsyn_")) << n;
  EXPECT_FALSE(fs::exists(a_.install / "sync" / "SynDB.db3"));

  fs::create_directories(a_.install / "sync");
  for (const fs::path& p : {a_.install / "syncsyn_20260105101500123_DB.zip", a_.install / "sync" / "SynDB.db3",
                            a_.install / "sync" / "syncsyn_20260105101500123_DB.zip", a_.install / "my_DB.zip",
                            a_.install / "sync" / "notes.txt"})
    std::ofstream(p) << "x";
  RemoveSnapshotLeftovers();
  EXPECT_EQ(names(a_.install / "sync"), std::set<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(a_.install / "my_DB.zip"));
  EXPECT_FALSE(fs::exists(a_.install / "syncsyn_20260105101500123_DB.zip"));
}

}  // namespace
