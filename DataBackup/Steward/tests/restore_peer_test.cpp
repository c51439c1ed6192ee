// Restores end to end: archives in the backup layout (made by our binding, hostile ones by the
// stock 7z program) uploaded into Azurite, the run recorded on the fixture backup server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/tests/restore_files.h"
#include "DataBackup/Steward/restore/RestoreFolders.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "DataBackup/Steward/tests/peer_env.h"
#include "libs/SevenZip/Archive.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/azurite/Azurite.h"
#include "testing/backupserver/BackupServer.h"

namespace {

namespace fs = std::filesystem;
using namespace steward;

constexpr const char* kLabel = "2026년01월05일_10시15분00초";
constexpr const char* kPassword = "user01vobk";

using restoretest::RandomBytes;
using restoretest::Read;
using restoretest::Tree;
using restoretest::Write;

// The identity of a folder, as the agent notes the folders it makes.
std::optional<plat::FolderId> IdOf(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  return plat::FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A poster that keeps what it gets and lets a test act on a message (on the worker's thread).
class HookPoster final : public MessagePoster {
 public:
  std::function<void(uint32_t, uint64_t, int64_t)> hook;
  bool Post(uint32_t message, uint64_t wParam, int64_t lParam) override {
    if (hook) hook(message, wParam, lParam);
    std::lock_guard lock(mu_);
    got_.push_back({message, wParam});
    return true;
  }
  std::vector<uint64_t> Values(uint32_t message) const {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> v;
    for (const auto& [m, w] : got_)
      if (m == message) v.push_back(w);
    return v;
  }
  size_t Count(uint32_t message) const { return Values(message).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint32_t, uint64_t>> got_;
};

class RestorePeerTest : public ::testing::Test {
 protected:
  RestorePeerTest() : sleeper_(&clock_) {
    agenttest::StartBackupServer(server_);
    azurite_ = std::make_unique<testing_support::Azurite>();
    EXPECT_TRUE(agenttest::UseCloud(azurite_->Account(), azurite_->Key(), azurite_->Endpoint()));
    std::string error;
    lib_ = sz::Library::LoadConfigured(&error);
    EXPECT_TRUE(lib_) << error;

    session_ = std::make_unique<AgentSession>(
        agenttest::FakeTimeSession(&clock_, &sleeper_, std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)));
    EXPECT_TRUE(agenttest::LogIn(*session_, "user01"));

    auto db = root_.Open(LocalDb::Service);
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type) values (1,'장부',2),(2,'dump',4)");
    db.Exec("insert into BACKUP_JOB_DETAIL (Seq,JobSeq,Dir) values (1,1,'C:\\data\\'),(3,2,'C:\\dump\\')");

    RestoreOptions ro;
    ro.openFolder = [this](const std::string& folder) {
      opened_.push_back(folder);
      // The worker is still here, but the block already says the restore has ended.
      VoBackUp::MapInfo m;
      ReadProgressBlock(kProgressBlockName, m);
      takenWhileOpening_.push_back(m.restoreState == 0 && manager_->TakesRequests());
    };
    manager_ = std::make_unique<RestoreManager>(ro);
    manager_->SetSession(session_.get());
    window_.hook = [this](uint32_t message, uint64_t wParam, int64_t lParam) {
      // What the agent window does with 4026; the slot it fills is kept for the test.
      if (message != kMsgDownloadProgress) return;
      manager_->OnDownloadProgress(lParam, static_cast<double>(wParam));
      VoBackUp::MapInfo m;
      ReadProgressBlock(kProgressBlockName, m);
      slot5_.push_back(m.slots[kDownloadSlot]);
    };
    manager_->SetWindows(&window_, &console_);
  }
  ~RestorePeerTest() override {
    manager_.reset();
    server_.Stop();
    ReleaseProgressBlockForTest();  // the next test of this process has a machine root of its own
  }

  fs::path Source() const { return root_.InstallDir().parent_path() / "data"; }
  fs::path RestoreParent() const { return root_.InstallDir() / "restore"; }
  fs::path RestoreHost() const { return RestoreParent() / kLabel; }

  // One archive of detail 1 in the backup layout, uploaded and recorded; returns its row.
  int AddArchive(const std::string& type, const std::string& time, const std::map<std::string, std::string>& files,
                 const std::string& password = kPassword) {
    std::vector<sz::ArchiveItem> items;
    for (const auto& [rel, content] : files) {
      Write(Source() / rel, content);
      auto item = sz::ItemFromPath(Source() / rel, "data/" + rel);
      EXPECT_TRUE(item);
      items.push_back(*item);
    }
    std::string name = fmt::format("1_1_{}_{:06}{}.7z", time, 1, type);
    fs::path local = root_.InstallDir() / "backup" / name;
    fs::create_directories(local.parent_path());
    sz::WriteOptions wo;
    wo.password = password;
    auto r = sz::ArchiveWriter(lib_).Write(local, items, wo);
    EXPECT_TRUE(r.ok()) << r.message;
    return Record(1, 1, type, time, name, local);
  }

  int Record(int job, int detail, const std::string& type, const std::string& time, const std::string& name,
             const fs::path& local, std::optional<int64_t> recordedSize = std::nullopt) {
    EXPECT_EQ(session_->UploadFile("C:\\Vaultory\\backup\\" + name, time + "/" + name, 0, nullptr), 1);
    int seq = ++rows_;
    root_.Open(LocalDb::Service)
        .Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,Type,Dir_PK,ZipFileName,"
              "ZipSize) values (?,?,?,?,1,?,?,?,?)",
              {int64_t{seq}, int64_t{seq + 100}, int64_t{job}, int64_t{detail}, type, time, name,
               recordedSize.value_or(static_cast<int64_t>(fs::file_size(local)))});
    return seq;
  }

  // The chain A, P, P of detail 1, Korean names included; returns the last row.
  int MakeChain(const std::string& password = kPassword) {
    AddArchive("A", "20260101090000000",
               {{"회사/장부.dbs", RandomBytes(200000, 1)},
                {"회사/메모.txt", "첫 메모"},
                {"보고서/1월.txt", "1월 보고"},
                {"readme.txt", "v1"}},
               password);
    AddArchive("P", "20260102090000000", {{"회사/메모.txt", "두 번째 메모"}, {"보고서/2월.txt", "2월 보고"}}, password);
    return AddArchive("P", "20260103090000000",
                      {{"회사/메모.txt", "세 번째 메모"}, {"readme.txt", "v3"}, {"새 폴더/사진.jpg", RandomBytes(50000, 3)}},
                      password);
  }

  // A failed or stopped restore: its end message, the run row, nothing left behind, no success.
  void ExpectEndedClean(RestoreOutcome outcome, uint32_t message, int result) {
    EXPECT_EQ(manager_->LastOutcome(), outcome);
    EXPECT_EQ(window_.Values(message), std::vector<uint64_t>{1});
    EXPECT_EQ(console_.Values(message), std::vector<uint64_t>{1});
    EXPECT_EQ(window_.Count(kMsgRestoreEnd) + console_.Count(kMsgRestoreEnd), 0u);
    auto db = root_.Open(LocalDb::Service);
    EXPECT_EQ(db.QueryScalar("select Result from RESTORE_START_LOG where Seq=1"), std::to_string(result));
    EXPECT_EQ(db.QueryScalar("select count(*) from RESTORE_START_LOG_DETAIL where Result=1"), "0");
    EXPECT_TRUE(Tree(RestoreParent()).empty()) << "restore and download folders are left clean";
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(server_.RequestsFor("FinishRestore.aspx").empty());
    EXPECT_TRUE(server_.RequestsFor("RestoreDailyLog.aspx").empty());
    EXPECT_EQ(session_->IsRestoreing(), 0);
  }

  // A fresh run history, error table and source tree, and no messages.
  void ResetRuns() {
    auto db = root_.Open(LocalDb::Service);
    db.Exec("delete from BACKUP_START_LOG_DETAIL");
    db.Exec("delete from RESTORE_START_LOG");
    db.Exec("delete from ERROR_LOG");
    rows_ = 0;
    fs::remove_all(Source());
    server_.ClearRecorded();
    window_.Clear();
    console_.Clear();
  }

  std::string ErrorRows() {
    return root_.Open(LocalDb::Service).QueryScalar("select group_concat(Error, ' | ') from ERROR_LOG");
  }

  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_;
  backupserver::BackupServer server_;
  std::unique_ptr<testing_support::Azurite> azurite_;
  std::shared_ptr<sz::Library> lib_;
  std::unique_ptr<AgentSession> session_;
  std::unique_ptr<RestoreManager> manager_;
  HookPoster window_, console_;
  std::vector<std::string> opened_;
  std::vector<bool> takenWhileOpening_;
  std::shared_ptr<testing_support::FaultProxy> proxy_;
  std::vector<VoBackUp::ProgressSlot> slot5_;
  int rows_ = 0;
};

TEST_F(RestorePeerTest, FullArchiveAndTwoIncrementalsComeBackByteForByteAndAreRecorded) {
  const int last = MakeChain();
  // A dump archive of another job is copied into R as it is.
  const std::string dump = "2_3_20260103100000000_A_VR_tallyx.7z";
  Write(root_.InstallDir() / "backup" / dump, RandomBytes(30000, 9));
  const int dumpRow = Record(2, 3, "A", "20260103100000000", dump, root_.InstallDir() / "backup" / dump);

  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last), static_cast<uint32_t>(dumpRow)}),
            RestoreStart::Started);
  manager_->Wait();
  ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows() << plat::AnsiToUtf8(root_.FileLog()).value_or("");

  // The tree as it stood at the last incremental, byte for byte.
  EXPECT_EQ(Tree(RestoreHost() / "C" / "data"), Tree(Source()));
  EXPECT_EQ(Read(RestoreHost() / dump), Read(root_.InstallDir() / "backup" / dump));
  EXPECT_EQ(manager_->RestoreFolder(), std::string("C:\\Vaultory\\restore\\") + kLabel);
  EXPECT_EQ(opened_, std::vector<std::string>{RestoreHost().string()});
  EXPECT_EQ(takenWhileOpening_, std::vector<bool>{true}) << "a console that sees the end could not start another";
  EXPECT_FALSE(fs::exists(RestoreParent() / "down"));

  // Requested order P3, P2, A1, dump; unpacked oldest first.
  std::vector<int> order;
  for (const auto& item : manager_->Items()) order.push_back(item.Seq);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
  auto db = root_.Open(LocalDb::Service);
  EXPECT_EQ(db.QueryScalar("select group_concat(Seq||':'||Result) from RESTORE_START_LOG"), "1:1");
  EXPECT_EQ(db.QueryScalar("select group_concat(ZipFileName||':'||StartSeq||':'||Result, ' ') from "
                           "(select * from RESTORE_START_LOG_DETAIL order by Seq)"),
            "1_1_20260101090000000_000001A.7z:1:1 1_1_20260102090000000_000001P.7z:1:1 "
            "1_1_20260103090000000_000001P.7z:1:1 " + dump + ":1:1");
  EXPECT_EQ(ErrorRows(), "");

  // Messages: 4 downloads, 4 unpacks, 6 restored files checked, then 100 and the end.
  EXPECT_EQ(console_.Values(kMsgRestoreProgress),
            (std::vector<uint64_t>{8, 16, 25, 33, 41, 50, 58, 66, 71, 77, 82, 88, 93, 99, 100}));
  EXPECT_EQ(console_.Values(kMsgRestoreEnd), std::vector<uint64_t>{1});
  EXPECT_EQ(window_.Values(kMsgRestoreEnd), std::vector<uint64_t>{1});
  ASSERT_FALSE(slot5_.empty());
  EXPECT_EQ(slot5_.back().state, 1);
  EXPECT_EQ(slot5_.back().key, 4) << "the archive row of the last download";
  EXPECT_EQ(slot5_.back().JobSeq, 2);
  EXPECT_EQ(slot5_.back().percent, 100.0);
  VoBackUp::MapInfo m;
  ASSERT_TRUE(ReadProgressBlock(kProgressBlockName, m));
  EXPECT_EQ(m.restoreState, 0);
  EXPECT_EQ(m.slots[kExtractSlot].state, 0);
  EXPECT_EQ(m.slots[kDownloadSlot].state, 0);

  // On the server: the full archives, then the day's restore log with every archive's size.
  auto lists = server_.FileLists();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].entries.size(), 2u);
  EXPECT_EQ(lists[0].entries[0]["upLoadDT"], "20260101090000000");
  EXPECT_EQ(lists[0].entries[0]["gubun"], "103") << "the ticked row's run";
  EXPECT_EQ(lists[0].entries[1]["upLoadDT"], "20260103100000000");
  auto logs = server_.RequestsFor("RestoreDailyLog.aspx");
  ASSERT_EQ(logs.size(), 1u);
  int64_t total = std::stoll(db.QueryScalar("select sum(ZipSize) from BACKUP_START_LOG_DETAIL"));
  EXPECT_EQ(logs[0].Field("ZipSize"), std::to_string(total));
  EXPECT_TRUE(server_.Violations().empty()) << server_.Violations().front();

  // A second restore of the same moment gets a folder of its own.
  window_.Clear();
  ASSERT_EQ(manager_->StartRestore({1}), RestoreStart::Started);
  manager_->Wait();
  ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done);
  EXPECT_EQ(manager_->RestoreFolder(), std::string("C:\\Vaultory\\restore\\") + kLabel + "_2");
  EXPECT_EQ(Read(RestoreParent() / (std::string(kLabel) + "_2") / "C/data/readme.txt"), "v1");
  EXPECT_EQ(Read(RestoreHost() / "C/data/readme.txt"), "v3") << "the first restore is left as it was";
}

// Also: with "RESTOREDIR" set, R and the download folder lie below it.
TEST_F(RestorePeerTest, ASecondRequestWhileOneRunsIsRefusedAndTheRunningOneKeepsItsArchives) {
  const int last = MakeChain();
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('RESTOREDIR','C:\\복원')");
  const fs::path base = root_.InstallDir().parent_path() / "복원";
  Write(base / "restore" / "down" / "left-over.7z", "from an earlier restore");
  NoteDownloadFolder(base / "restore" / "down", IdOf(base / "restore" / "down"));
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  EXPECT_FALSE(fs::exists(base / "restore" / "down" / "left-over.7z")) << "the folder the downloads use is emptied";
  EXPECT_EQ(manager_->StartRestore({1}), RestoreStart::Busy);
  EXPECT_EQ(manager_->Items().size(), 3u);
  manager_->Wait();
  EXPECT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
  EXPECT_EQ(manager_->RestoreFolder(), std::string("C:\\복원\\") + kLabel);
  EXPECT_EQ(Tree(base / kLabel / "C" / "data"), Tree(Source()));
  EXPECT_FALSE(fs::exists(base / "restore" / "down"));
  EXPECT_EQ(root_.Open(LocalDb::Service).QueryScalar("select count(*) from RESTORE_START_LOG"), "1");
  EXPECT_EQ(window_.Values(kMsgRestoreEnd), std::vector<uint64_t>{1});
}

// With the restore folder under a shared folder, a link put there under one of the names the
// restore uses ("restore", "down") is never followed: a folder of the user's own that it points
// at is neither emptied nor written, and the restore fails instead.
TEST_F(RestorePeerTest, LinksUnderTheRestoreFolderAreNeverFollowed) {
  const int last = MakeChain();
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('RESTOREDIR','C:\\공유')");
  const fs::path base = root_.InstallDir().parent_path() / "공유";
  const fs::path own = root_.InstallDir().parent_path() / "내 폴더";
  struct Case {
    const char* name;
    fs::path link, target;  // target holds down/keep.txt, or keep.txt
  } cases[] = {
      {"restore", base / "restore", own},
      {"down", base / "restore" / "down", own / "down"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(base);
    fs::remove_all(own);
    Write(own / "down" / "keep.txt", "mine");
    fs::create_directories(k.link.parent_path());
    fs::create_directory_symlink(k.target, k.link);
    root_.Open(LocalDb::Service).Exec("delete from ERROR_LOG");
    ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
    manager_->Wait();
    EXPECT_EQ(manager_->LastOutcome(), RestoreOutcome::Failed);
    EXPECT_EQ(Read(own / "down" / "keep.txt"), "mine") << "the linked folder was emptied";
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(own / "down", ec), fs::directory_iterator()), 1)
        << "something was written into the linked folder";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(k.link))) << "the link is left as it is";
    EXPECT_NE(ErrorRows().find("download folder refused"), std::string::npos) << ErrorRows();
  }
}

// Modes of everything below a folder (relative name -> mode bits), links left out.
std::map<std::string, unsigned> Modes(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
      out[fs::relative(e.path(), root).string()] = st.st_mode & 07777;
  }
  return out;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A restore folder setting on a team folder (others may write there): the restore folder and what
// it holds are the user's alone. Below a folder of the user's own they keep the usual modes.
TEST_F(RestorePeerTest, ARestoreFolderOnATeamFolderIsTheUsersAlone) {
  const int last = MakeChain();
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('RESTOREDIR','C:\\팀')");
  const fs::path team = root_.InstallDir().parent_path() / "팀";
  fs::create_directories(team);
  ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  manager_->Wait();
  ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
  EXPECT_EQ(Tree(team / kLabel / "C" / "data"), Tree(Source()));
  EXPECT_EQ(ModeOf(team / kLabel), 0700u);
  auto modes = Modes(team / kLabel);
  ASSERT_EQ(modes.size(), 11u);  // 6 files, 5 folders
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(mode, fs::is_directory(team / kLabel / name) ? 0700u : 0600u) << name;
  }

  root_.Open(LocalDb::Service).Exec("delete from BACKUP_CONFIG where Key='RESTOREDIR'");
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  manager_->Wait();
  ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(ModeOf(RestoreHost()), 0755u & ~mask);
  EXPECT_EQ(ModeOf(RestoreHost() / "C/data/readme.txt") & 0077, 0644u & ~mask & 0077);
}

// Another user who swaps the new restore folder in a team folder (not sticky) for a link to a
// folder of theirs the moment it appears gets nothing: the restore never writes by the folder's
// name, and a folder no longer under its name is no success.
TEST_F(RestorePeerTest, AnotherUserCannotRedirectTheRestoreFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the other user cannot start";
  const int last = MakeChain();
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('RESTOREDIR','C:\\팀')");
  const fs::path team = root_.InstallDir().parent_path() / "팀";
  const fs::path theirs = root_.InstallDir().parent_path() / "남의 폴더";
  fs::create_directories(team);
  fs::create_directories(theirs);
  ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  const int teamFd = ::open(team.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(teamFd, 0);
  const std::string target = theirs.string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user: only system calls from here on.
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(1);
    for (long i = 0; i < 200000000L; ++i) {
      struct stat st {};
      if (::fstatat(teamFd, kLabel, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (::renameat(teamFd, kLabel, teamFd, "moved") != 0) ::_exit(3);
        ::_exit(::symlinkat(target.c_str(), teamFd, kLabel) == 0 ? 0 : 4);
      }
      ::sched_yield();
    }
    ::_exit(2);
  }
  ::close(teamFd);
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  manager_->Wait();
  int status = 0;
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user did not swap the folder";
  EXPECT_TRUE(fs::is_empty(theirs)) << "the user's files went into the other user's folder";
  EXPECT_EQ(manager_->LastOutcome(), RestoreOutcome::Failed);
  EXPECT_EQ(window_.Count(kMsgRestoreEnd) + console_.Count(kMsgRestoreEnd), 0u);
  EXPECT_TRUE(opened_.empty());
  EXPECT_NE(ErrorRows().find("restore folder"), std::string::npos) << ErrorRows();
  EXPECT_EQ(manager_->FailReason(), kReasonRestoreFolder);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(team / kLabel))) << "the link is left as it is";
}

// A killed restore leaves nothing behind after the next start: its folder is noted before it is
// made, and removed at the start unless its run was recorded restored; a note never leads the
// removal through a link.
TEST_F(RestorePeerTest, TheFolderOfAKilledRestoreIsNotedBeforeItIsMadeAndRemovedAtTheNextStart) {
  const int last = MakeChain();
  std::atomic<bool> done{false};
  std::string seenUnnoted;
  std::thread watcher([&] {
    while (!done.load()) {
      std::error_code ec;
      if (fs::symlink_status(RestoreHost(), ec).type() != fs::file_type::not_found) {
        auto note = PartialRestore();
        if (!done.load() && (!note || note->folder != RestoreHost())) seenUnnoted = "the folder stood unnoted";
        return;
      }
      std::this_thread::yield();
    }
  });
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  manager_->Wait();
  done.store(true);
  watcher.join();
  ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
  EXPECT_EQ(seenUnnoted, "");
  EXPECT_FALSE(PartialRestore()) << "a restore that ended leaves no note";

  struct Case {
    const char* name;
    int result;     // of the noted run
    bool link;      // the noted name is a link to a folder of the user
    bool removed;
    bool identity = true;  // noted with the folder's identity (once made)
    bool empty = false;
  };
  const fs::path own = root_.InstallDir().parent_path() / "내 폴더";
  const fs::path noted = RestoreParent() / "noted";
  for (const Case& c : {Case{"run left running", kRestoreRunning, false, true},
                        Case{"run recorded restored", kRestoreDone, false, false},
                        Case{"a link under the noted name", kRestoreRunning, true, false},
                        Case{"killed before its identity was noted, empty", kRestoreRunning, false, true, false, true},
                        Case{"identity never noted, not empty", kRestoreRunning, false, false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(noted);
    Write(own / "keep.txt", "mine");
    if (c.link) {
      fs::create_directory_symlink(own, noted);
    } else if (c.empty) {
      fs::create_directories(noted);
    } else {
      Write(noted / "C/data/readme.txt", "part");
    }
    auto db = root_.Open(LocalDb::Service);
    db.Exec("delete from RESTORE_START_LOG");
    db.Exec("insert into RESTORE_START_LOG (Seq,Time,Result) values (7,'20260105101500',?)", {int64_t{c.result}});
    NotePartialRestore(noted, 7, c.identity ? IdOf(c.link ? own : noted) : std::nullopt);
    RestoreManager next;
    next.CloseLeftOpenRestores();
    EXPECT_EQ(fs::exists(fs::symlink_status(noted)), !c.removed);
    EXPECT_EQ(Read(own / "keep.txt"), "mine");
    EXPECT_FALSE(PartialRestore());
  }
}

// With the restore folder on a team folder, another user renames away the folder a killed restore
// noted and the download folder's "restore", and puts folders of this user's own under those names
// (an earlier restore; a work folder holding "down"): the next start removes neither, and a new
// restore neither empties nor uses them. What the agent made goes, known by its identity.
TEST_F(RestorePeerTest, AnotherUserCannotHaveTheStartRemoveAFolderOfTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the other user cannot start";
  const int last = MakeChain();
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('RESTOREDIR','C:\\팀')");
  const fs::path team = root_.InstallDir().parent_path() / "팀";
  fs::create_directories(team);
  ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
  // What a killed restore left: its folder and the download folder, both noted with their identity.
  Write(team / kLabel / "C/data/readme.txt", "part");
  Write(team / "restore" / "down" / "1.7z", "downloaded");
  NotePartialRestore(team / kLabel, 7, IdOf(team / kLabel));
  NoteDownloadFolder(team / "restore" / "down", IdOf(team / "restore" / "down"));
  // The user's own folders: an earlier restore and a work folder with a "down" in it.
  Write(team / "earlier" / "C/data/readme.txt", "restored before");
  Write(team / "work" / "down" / "keep.txt", "mine");

  const int teamFd = ::open(team.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(teamFd, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user: only system calls from here on.
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(1);
    if (::renameat(teamFd, kLabel, teamFd, "moved-restore") != 0) ::_exit(2);
    if (::renameat(teamFd, "earlier", teamFd, kLabel) != 0) ::_exit(3);
    if (::renameat(teamFd, "restore", teamFd, "moved-down") != 0) ::_exit(4);
    ::_exit(::renameat(teamFd, "work", teamFd, "restore") == 0 ? 0 : 5);
  }
  ::close(teamFd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not move the folders";

  RestoreManager next;
  next.CloseLeftOpenRestores();
  EXPECT_EQ(Read(team / kLabel / "C/data/readme.txt"), "restored before");
  EXPECT_EQ(Read(team / "restore" / "down" / "keep.txt"), "mine");
  EXPECT_FALSE(PartialRestore());
  EXPECT_FALSE(DownloadFolderNote());

  // A new restore neither empties nor uses a "down" it did not make, and says why it stops.
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  manager_->Wait();
  EXPECT_EQ(manager_->LastOutcome(), RestoreOutcome::Failed);
  EXPECT_EQ(Read(team / "restore" / "down" / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(team / "restore" / "down"), fs::directory_iterator()), 1);
  EXPECT_NE(ErrorRows().find("download folder refused"), std::string::npos) << ErrorRows();
  EXPECT_EQ(Read(team / kLabel / "C/data/readme.txt"), "restored before");

  // Put back where they were, the folders the agent made go at the next start; an empty "down"
  // of unknown identity is made anew by a restore, which then succeeds.
  fs::rename(team / "restore", team / "work");
  fs::rename(team / kLabel, team / "earlier");
  fs::rename(team / "moved-restore", team / kLabel);
  fs::rename(team / "moved-down", team / "restore");
  NotePartialRestore(team / kLabel, 7, IdOf(team / kLabel));
  NoteDownloadFolder(team / "restore" / "down", IdOf(team / "restore" / "down"));
  next.CloseLeftOpenRestores();
  EXPECT_FALSE(fs::exists(team / kLabel));
  EXPECT_FALSE(fs::exists(team / "restore" / "down"));
  fs::create_directories(team / "restore" / "down");
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
  manager_->Wait();
  EXPECT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
  EXPECT_FALSE(fs::exists(team / "restore" / "down"));
  EXPECT_FALSE(DownloadFolderNote());
  EXPECT_EQ(Read(team / "work" / "down" / "keep.txt"), "mine");
  EXPECT_EQ(Read(team / "earlier" / "C/data/readme.txt"), "restored before");
}

TEST_F(RestorePeerTest, AnArchiveOfTheUpperCasePasswordUnpacksOnTheSecondAttempt) {
  const int row = AddArchive("A", "20260101090000000", {{"대문자/암호.txt", "upper"}}, session_->GetArchivePassword(0));
  ASSERT_NE(session_->GetArchivePassword(0), kPassword);
  ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(row)}), RestoreStart::Started);
  manager_->Wait();
  ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
  EXPECT_EQ(Read(RestoreHost() / "C/data/대문자/암호.txt"), "upper");
}

TEST_F(RestorePeerTest, FailedRestoresSayFailedAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<int()> setup;  // returns the row to tick
    const char* errorRow;
    std::string reason = kReasonDamagedArchive;  // told to the user
  };
  const std::vector<Case> cases = {
      {"download cut by the proxy",
       [&] {
         const int last = MakeChain();
         auto proxy = std::make_shared<testing_support::FaultProxy>(azurite_->Port());
         testing_support::FaultRule rule;
         rule.method = "GET";
         rule.pathContains = "000001P.7z";
         rule.action = testing_support::FaultAction::CutResponse;
         rule.afterBytes = 2000;
         rule.times = -1;
         proxy->AddRule(rule);
         plat::SetSetting(kCloudEndpointSetting, proxy->Endpoint(azurite_->Account()));
         proxy_ = proxy;
         return last;
       },
       "ReceiveFile False Dir:20260103090000000,FileName:1_1_20260103090000000_000001P.7z", kReasonCloudDownload},
      {"0-byte archive",
       [&] {
         MakeChain();
         Write(root_.InstallDir() / "backup" / "1_1_20260104090000000_000001P.7z", "");
         return Record(1, 1, "P", "20260104090000000", "1_1_20260104090000000_000001P.7z",
                       root_.InstallDir() / "backup" / "1_1_20260104090000000_000001P.7z");
       },
       "0 bytes"},
      {"archive shorter than its record",
       [&] {
         const int last = MakeChain();
         fs::path a = root_.InstallDir() / "backup" / "1_1_20260101090000000_000001A.7z";
         std::string bytes = Read(a);
         Write(a, bytes.substr(0, bytes.size() / 2));
         EXPECT_EQ(session_->UploadFile("C:\\Vaultory\\backup\\" + a.filename().string(),
                                        "20260101090000000/" + a.filename().string(), 0, nullptr),
                   1);
         return last;
       },
       "the record says"},
      {"truncated archive recorded as it is",
       [&] {
         fs::path a = root_.InstallDir() / "backup" / "1_1_20260101090000000_000001A.7z";
         AddArchive("A", "20260101090000000", {{"big.bin", RandomBytes(300000, 5)}});
         std::string bytes = Read(a);
         Write(a, bytes.substr(0, bytes.size() - 1000));
         root_.Open(LocalDb::Service).Exec("delete from BACKUP_START_LOG_DETAIL");
         return Record(1, 1, "A", "20260101090000000", a.filename().string(), a);
       },
       "복원시 압축해제 실패 파이이름:"},
      {"wrong password", [&] { return MakeChain("someone-else"); }, "복원시 압축해제 실패 파이이름:", kReasonWrongPassword},
      {"ZIP archive of another password: told by the library's description",
       [&] {
         const std::string name = "1_1_20260101090000000_000001A.zip";
         fs::path a = root_.InstallDir() / "backup" / name;
         fs::create_directories(a.parent_path());
         EXPECT_TRUE(restoretest::MakeZip(a, {{"data/a.txt", "a", true, 0, true}}, "someone-else"));
         return Record(1, 1, "A", "20260101090000000", name, a);
       },
       "압축해제:wrong password", kReasonWrongPassword},
      {"ZIP archive without entries",
       [&] {
         const std::string name = "1_1_20260101090000000_000001A.zip";
         fs::path a = root_.InstallDir() / "backup" / name;
         fs::create_directories(a.parent_path());
         // The 22 bytes of an empty ZIP archive: its end record only.
         Write(a, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
         return Record(1, 1, "A", "20260101090000000", name, a);
       },
       "복원시 압축해제 실패 파이이름:"},
      {"one archive of three with another password",
       [&] {
         AddArchive("A", "20260101090000000", {{"a.txt", "a"}});
         AddArchive("P", "20260102090000000", {{"b.txt", "b"}}, "someone-else");
         return AddArchive("P", "20260103090000000", {{"c.txt", "c"}});
       },
       "20260102090000000_000001P.7z (wrong password", kReasonWrongPassword},
      {"wrong bytes of the recorded size",
       [&] {
         const int last = MakeChain();
         const std::string name = "1_1_20260101090000000_000001A.7z";
         fs::path a = root_.InstallDir() / "backup" / name;
         std::string bytes = Read(a);
         for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         Write(a, bytes);
         EXPECT_EQ(session_->UploadFile("C:\\Vaultory\\backup\\" + name, "20260101090000000/" + name, 0, nullptr), 1);
         return last;
       },
       "20260101090000000_000001A.7z ("},
      {"company database that cannot take the product's form",
       [&] {
         return AddArchive("A", "20260101090000000",
                           {{"HollinDB/Ledgera/0001/x.dbs", std::string("SQLite format 3\0", 16) + RandomBytes(5000, 11)},
                            {"readme.txt", "v1"}});
       },
       "EncryptDB Error:", ""},
      {"hostile archive of the 7z program",
       [&] {
         fs::path in = root_.Root().Folder("hostile") / "in";
         Write(in / "good.txt", "good");
         Write(in.parent_path() / "escape.txt", "escape");
         const std::string name = "1_1_20260101090000000_000001A.7z";
         fs::path a = root_.InstallDir() / "backup" / name;
         fs::create_directories(a.parent_path());
         auto child = plat::Spawn("7z", {"a", "-bd", "-spf", std::string("-p") + kPassword, a.string(), "good.txt",
                                         "../escape.txt"},
                                  plat::SpawnOptions{in, true, {}});
         EXPECT_TRUE(child) << "the 7z program cannot be started";
         if (child) {
           EXPECT_EQ(child->Wait(), 0);
         }
         fs::remove(in.parent_path() / "escape.txt");
         return Record(1, 1, "A", "20260101090000000", name, a);
       },
       "entry would leave the restore folder: ../escape.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh run history and cloud container.
    ResetRuns();
    proxy_.reset();
    plat::SetSetting(kCloudEndpointSetting, azurite_->Endpoint());
    fs::remove_all(root_.InstallDir() / "backup");

    const int row = c.setup();
    ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(row)}), RestoreStart::Started);
    manager_->Wait();
    ExpectEndedClean(RestoreOutcome::Failed, kMsgRestoreFail, kRestoreRunning);
    EXPECT_NE(ErrorRows().find(c.errorRow), std::string::npos) << ErrorRows();
    EXPECT_EQ(manager_->FailReason(), c.reason);
    EXPECT_EQ(ErrorRows().find(kPassword), std::string::npos) << "the password is never written";
    EXPECT_FALSE(fs::exists(root_.Root().Folder("hostile") / "escape.txt"));
    EXPECT_FALSE(fs::exists(RestoreParent() / "escape.txt"));
    EXPECT_FALSE(fs::exists(RestoreParent().parent_path() / "escape.txt"));
  }
}

TEST_F(RestorePeerTest, AStopInTheMiddleIsACancelAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    uint64_t stopAtPercent;  // the console's progress message on which the user stops
    std::vector<uint64_t> progress;  // what the console is shown; empty: not checked
  };
  // A stop during the downloads fetches no further archive (only to throw it away): the console
  // sees the end at once, not after every download.
  for (const Case& c : {Case{"during the downloads", 11, {11, 100}}, Case{"between two archives", 44, {}},
                        Case{"during the checks of restored files", 71, {}}}) {
    SCOPED_TRACE(c.name);
    ResetRuns();
    const int last = MakeChain();
    bool stopped = false;
    console_.hook = [&](uint32_t message, uint64_t wParam, int64_t) {
      if (message == kMsgRestoreProgress && wParam == c.stopAtPercent && !stopped) {
        stopped = true;
        manager_->StopRestore();
      }
    };
    ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(last)}), RestoreStart::Started);
    manager_->Wait();
    console_.hook = nullptr;
    EXPECT_TRUE(stopped);
    ExpectEndedClean(RestoreOutcome::Cancelled, kMsgRestoreCancel, kRestoreCancelled);
    EXPECT_EQ(ErrorRows(), "") << "a stop is no extraction failure";
    EXPECT_EQ(window_.Count(kMsgRestoreFail), 0u);
    if (!c.progress.empty()) {
      EXPECT_EQ(console_.Values(kMsgRestoreProgress), c.progress);
    }
  }
}

TEST_F(RestorePeerTest, RestoredCompanyDatabasesTakeTheInstalledProductsEncryptionState) {
  // A plain SQLite company database with its log files, as a backup packs it.
  fs::path made = root_.Root().Folder("made") / "x.dbs";
  {
    SQLite::Database db = OpenDbAt(made);
    db.Exec("create table t (a text)");
    db.Exec("insert into t values ('장부')");
  }
  const std::string plain = Read(made);
  ASSERT_EQ(plain.substr(0, 15), "SQLite format 3");
  // The same database as the product keeps it (a folder job packs it as it lies on disk).
  fs::path protectedCopy = root_.Root().Folder("made") / "protected.dbs";
  fs::copy_file(made, protectedCopy);
  ASSERT_TRUE(SQLite::EncryptDB(protectedCopy.string()));
  const std::string enciphered = Read(protectedCopy);
  ASSERT_NE(enciphered.substr(0, 15), "SQLite format 3");
  auto key = plat::RegKey::Create(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Ledgera");
  ASSERT_TRUE(key && key->SetString("path", "C:\\Hollin\\Ledgera"));
  const fs::path master = root_.InstallDir().parent_path() / "HollinDB/Ledgera/_Def/LgrCDATA.DBS";

  struct Case {
    const char* name;
    const char* masterHead;  // nullptr: no master database
    bool encrypted;
    bool packedEnciphered = false;  // the archive holds the database in the product's form
  };
  for (const Case& c : {Case{"no master database", nullptr, true}, Case{"encrypted master", "\x01\x02garbage-bytes!!", true},
                        Case{"plain master", "SQLite format 3", false},
                        Case{"encrypted master, packed enciphered", "\x01\x02garbage-bytes!!", true, true},
                        Case{"plain master, packed enciphered", "SQLite format 3", false, true}}) {
    SCOPED_TRACE(c.name);
    ResetRuns();
    fs::remove_all(RestoreParent());
    fs::remove(master);
    if (c.masterHead) Write(master, std::string(c.masterHead) + std::string(100, '\0'));
    const int row = AddArchive("A", "20260101090000000",
                               {{"HollinDB/Ledgera/0001/x.dbs", c.packedEnciphered ? enciphered : plain},
                                {"HollinDB/Ledgera/0001/x.dbs-wal", "log"},
                                {"HollinDB/Ledgera/0001/x.dbs-shm", "shm"},
                                {"HollinDB/Ledgera/0001/notes.txt", "notes"}});
    ASSERT_EQ(manager_->StartRestore({static_cast<uint32_t>(row)}), RestoreStart::Started);
    manager_->Wait();
    ASSERT_EQ(manager_->LastOutcome(), RestoreOutcome::Done) << ErrorRows();
    EXPECT_EQ(ErrorRows(), "") << "a database already in the wanted form is no error";
    fs::path folder = RestoreHost() / "C/data/HollinDB/Ledgera/0001";
    EXPECT_FALSE(fs::exists(folder / "x.dbs-wal"));
    EXPECT_FALSE(fs::exists(folder / "x.dbs-shm"));
    EXPECT_EQ(Read(folder / "notes.txt"), "notes");
    std::string restored = Read(folder / "x.dbs");
    EXPECT_EQ(restored.substr(0, 15) == "SQLite format 3", !c.encrypted);
    if (c.encrypted) {
      ASSERT_TRUE(SQLite::DecryptDB((folder / "x.dbs").string()));
      EXPECT_EQ(OpenDbAt(folder / "x.dbs").QueryScalar("select a from t"), "장부");
    }
  }
}

}  // namespace
