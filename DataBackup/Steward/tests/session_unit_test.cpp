// The session's own services that need no server: texts, paths, archive names and passwords,
// the saved-password cipher, and the power-off (recorded by the fake).
#include <gtest/gtest.h>

#include <filesystem>

#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "DataBackup/Steward/session/SessionText.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "libs/Sealkit/Sealkit.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/text.h"

using namespace steward;
namespace fs = std::filesystem;

namespace {

// Checks the text helpers as plain functions, then the session's services through a fixture that
// builds an AgentSession over a temporary machine root. A fake clock, sleeper and power interface
// are handed to the session as raw pointers, so waits and power calls are recorded instead of
// happening. Results are read back from where the session leaves them: return values, folders
// under the root, the registry store, the service database and the file log.
TEST(SessionTextTest, Helpers) {
  // Plain letters are escaped too: each UTF-8 byte becomes %XX, so 'a' (0x61) gives %61.
  EXPECT_EQ(UrlEncodeUtf8("abc"), "%61%62%63");
  EXPECT_EQ(UrlEncodeUtf8("한 /"), "%ED%95%9C%20%2F");
  EXPECT_EQ(EscapeSqlText("O'Brien"), "O''Brien");
  EXPECT_EQ(EscapeSqlText("회사's"), "회사''s");
  EXPECT_EQ(EscapeSqlText("a😀b"), "a?b");  // not in the code page
  struct Replace {
    const char *text, *what, *with, *want;
  };
  // Inserted text is not searched again, so replacing "a" with "aa" in "aaa" ends at six letters.
  // An empty search text leaves the input as it is.
  for (const Replace& r : {Replace{"aaa", "a", "aa", "aaaaaa"}, Replace{"", "a", "b", ""}, Replace{"abc", "", "x", "abc"},
                           Replace{"a.b.c", ".", "\\", "a\\b\\c"}})
    EXPECT_EQ(ReplaceAll(r.text, r.what, r.with), r.want);
  struct Split {
    const char* text;
    size_t n;
    const char* want;
  };
  // The length counts characters, not bytes: two of "한국어" are six bytes. A lone \x01 right after
  // the cut is kept, but not when \x02 follows it. The literals are split because "\x01def" would
  // read d, e and f as hex digits.
  for (const Split& s : {Split{"abcdef", 3, "abc"}, Split{"abc\x01" "def", 3, "abc\x01"},
                         Split{"abc\x01\x02" "def", 3, "abc"}, Split{"ab", 3, "ab"}, Split{"한국어", 2, "한국"}})
    EXPECT_EQ(SplitAtLength(s.text, s.n), s.want) << s.text;
}

class SessionUnitTest : public ::testing::Test {
 protected:
  SessionUnitTest() : sleeper_(&clock_) {
    SessionOptions o;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.power = &power_;
    session_ = std::make_unique<AgentSession>(o);
  }
  // The order of these members matters: sleeper_ takes the clock's address, and session_ comes
  // last so that it is destroyed before the fakes it points to.
  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_;
  plat::RecordingPower power_;
  std::unique_ptr<AgentSession> session_;
};

TEST_F(SessionUnitTest, PathsArchiveNamesAndPasswords) {
  EXPECT_TRUE(session_->StartupResult().ok);
  EXPECT_EQ(GetServiceDbPath(), "C:\\Vaultory\\BackupService.db3");
  EXPECT_EQ(GetLogDbPath(), "C:\\Vaultory\\BackupLog.db3");
  EXPECT_EQ(GetSyncFilePath("a.log"), "C:\\Vaultory\\sync\\a.log");
  // Only the last number is padded, to six digits: 12 becomes 000012.
  EXPECT_EQ(session_->MakeArchivePath(3, 4, "20260105090000", 12), "C:\\Vaultory\\backup\\3_4_20260105090000_000012.7z");

  session_->SetUserId("User01");
  EXPECT_EQ(session_->GetUserId(), "user01");
  EXPECT_EQ(session_->GetArchivePassword(1), "user01vobk");
  // The argument picks the case of the user ID, 1 for lower and 0 for upper; the suffix is
  // unaffected.
  EXPECT_EQ(session_->GetArchivePassword(0), "USER01vobk");
  // The session already exists and has built passwords, so the next result shows that the suffix
  // is not fixed at construction or first use.
  ASSERT_TRUE(plat::SetSetting(kArchivePasswordSuffixSetting, "wxyz"));
  EXPECT_EQ(session_->GetArchivePassword(1), "user01wxyz");

  // The part after the last backslash counts as a file name and is not created. A name without a
  // folder part gives 0.
  EXPECT_EQ(CreateDirectoryChain("C:\\one\\two\\three\\file.txt"), 1);
  EXPECT_TRUE(fs::is_directory(root_.Root().Path() / "drive_c" / "one" / "two" / "three"));
  EXPECT_FALSE(fs::exists(root_.Root().Path() / "drive_c" / "one" / "two" / "three" / "file.txt"));
  EXPECT_EQ(CreateDirectoryChain("nofolder"), 0);
  EXPECT_EQ(FolderExists("C:\\one\\two"), 1);
  EXPECT_EQ(FolderExists("C:\\one\\nothere"), 0);
  // With true, the contents go, nested folders included, but the folder itself stays.
  EXPECT_EQ(RemoveFolder("C:\\one", true), 1);
  EXPECT_TRUE(fs::is_directory(root_.Root().Path() / "drive_c" / "one"));
  EXPECT_TRUE(fs::is_empty(root_.Root().Path() / "drive_c" / "one"));
}

TEST_F(SessionUnitTest, SavedPasswordUsesTheInstallsOwnKeyAndReadsTheOlderFormOnce) {
  std::string saved = session_->EncryptPassword("pässword 1");
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.find("pässword"), std::string::npos);
  // Starts as true so that the false below proves DecryptPassword wrote it.
  bool older = true;
  EXPECT_EQ(session_->DecryptPassword(saved, &older), "pässword 1");
  EXPECT_FALSE(older);
  // The key lives in the registry store, created once.
  auto key = plat::RegKey::Open(plat::Hive::CurrentUser, "SOFTWARE\\Vaultory\\Steward");
  ASSERT_TRUE(key);
  std::string k = key->GetString("PassKey").value_or("");
  EXPECT_GE(k.size(), 32u);
  EXPECT_NE(k, kSavedPasswordKeyDefault);
  // A second encryption must keep the stored key, or passwords saved before it could no longer be
  // read.
  session_->EncryptPassword("again");
  EXPECT_EQ(key->GetString("PassKey").value_or(""), k);

  // A value saved under the fixed key of earlier versions is read and flagged for rewriting.
  auto oldForm = sealkit::Encipher(plat::Utf8ToUtf16(kSavedPasswordKeyDefault), plat::Utf8ToUtf16("old pw"));
  ASSERT_TRUE(oldForm);
  EXPECT_EQ(session_->DecryptPassword(plat::Utf16ToUtf8(*oldForm), &older), "old pw");
  EXPECT_TRUE(older);
  // Undecipherable text and empty text both come back as an empty string.
  EXPECT_EQ(session_->DecryptPassword("K1:garbage", &older), "");
  EXPECT_EQ(session_->DecryptPassword("", &older), "");
}

TEST_F(SessionUnitTest, ShutDownAndRestartGoThroughThePowerInterface) {
  plat::Loop loop(&clock_);
  plat::Window warden(loop, "Warden");
  ASSERT_TRUE(warden.Create());
  std::vector<uint32_t> got;
  warden.OnClose([&] { got.push_back(plat::kMsgClose); });
  warden.On(kMsgWatchShutdownRequest, [&](uint64_t, int64_t) -> int64_t {
    got.push_back(kMsgWatchShutdownRequest);
    return 0;
  });

  session_->ShutDownWindows();
  // The handlers fill got while the loop runs, so it has to run before the order is checked.
  loop.RunUntilIdle();
  EXPECT_EQ(session_->m_bSelfShutdown.load(), 1);
  EXPECT_EQ(got, (std::vector<uint32_t>{plat::kMsgClose, kMsgWatchShutdownRequest}));
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<uint64_t>{1500, 2500}));
  ASSERT_EQ(power_.Calls().size(), 1u);
  EXPECT_EQ(power_.Calls()[0].action, plat::PowerAction::PowerOff);
  EXPECT_TRUE(power_.Calls()[0].force);

  // A refused request is still recorded by the fake, and its reason reaches the file log under the
  // method's name.
  power_.SetAnswer({false, "refused"});
  session_->RestartWindows();
  ASSERT_EQ(power_.Calls().size(), 2u);
  EXPECT_EQ(power_.Calls()[1].action, plat::PowerAction::Reboot);
  EXPECT_NE(root_.FileLog().find("RestartWindows: refused"), std::string::npos);
}

TEST_F(SessionUnitTest, ProTypeAndTheSnapshotCheckAfterLogin) {
  EXPECT_EQ(session_->GetProType(), "");
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('PRO_TYPE','QOR')");
  EXPECT_EQ(session_->GetProType(), "QOR");

  session_->SetUserId("user01");
  EXPECT_FALSE(session_->GetSyncTable());  // no snapshot exchange plugged in
  {
    // The inner block closes this connection before the second session reads the stamp, which is
    // stored per user.
    auto db = root_.Open(LocalDb::Service);
    WriteSyncStamp(db, "20260101000000000", "user01");
  }
  std::string seen;
  SessionOptions o;
  o.runStartupSequence = false;
  // The callback's return value becomes GetSyncTable's result, and rebuilt = true ends up as 1 in
  // m_bDbRebuilt.
  o.snapshotCheck = [&](AgentSession&, const std::string& stamp, bool& rebuilt) {
    seen = stamp;
    rebuilt = true;
    return true;
  };
  AgentSession other(o);
  other.SetUserId("user01");
  EXPECT_TRUE(other.GetSyncTable());
  EXPECT_EQ(seen, "20260101000000000");
  EXPECT_EQ(other.m_bDbRebuilt.load(), 1);
}

}  // namespace
