// The archive callback against the real 7-Zip library and the 7z program: locked files through the
// recording helper programs, product databases, progress and cancel.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "DataBackup/Steward/engine/ArchiveCallback.h"
#include "common/FileLog.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/sandbox/Run.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/stubs/StubRecords.h"

namespace fs = std::filesystem;
using namespace steward;
using testing_support::RecordingStub;
using testing_support::RunCaptured;

namespace {

const std::string kPassword = "user01abcd";

// A read that yields no value becomes empty text, so a missing file fails a comparison with
// expected content instead of throwing.
std::string ReadText(const fs::path& p) { return plat::ReadFileBytes(p).value_or(""); }

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh fixture. ctx_ holds pointers to counter_, cancel_, cpuLow_ and sleeper_,
// so a test steers a callback, or observes it, by changing or reading those members.
class ArchiveCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::winpath::SetDrive('C', root_.Folder("c"));
    install_ = root_.Folder("c/Vaultory");
    data_ = root_.Folder("c/data");
    out_ = root_.Folder("out");
    U_LOG::Instance().Write("start", install_);
    std::string err;
    lib_ = sz::Library::LoadConfigured(&err);
    // A fatal failure here makes the framework skip the test body, so no test runs with a null
    // library.
    ASSERT_TRUE(lib_) << err;
    ctx_.installPath = "C:\\Vaultory\\";
    ctx_.lockedCopyCounter = &counter_;
    ctx_.cancel = &cancel_;
    ctx_.cpuLow = &cpuLow_;
    // The fixed stamp makes copy folder names predictable: stamp 20260105090000 followed by
    // counter 1 as three digits gives 20260105090000001.
    ctx_.timeStamp = [] { return std::string("20260105090000"); };
    ctx_.sleeper = &sleeper_;
    ctx_.library = lib_;
    ctx_.copyWaitMs = 20000;
    ctx_.unlockWaitMs = 20000;
  }
  // Runs before the members are destroyed, so the log is reset while the machine root still
  // exists.
  void TearDown() override { U_LOG::Instance().Write("", {}); }

  std::string Log() {
    auto bytes = ReadText(install_ / "Backup.log");
    // The log is converted from the ANSI code page so that it can be searched with UTF-8 text; if
    // the conversion fails, the raw bytes are returned.
    return plat::AnsiToUtf8(bytes).value_or(bytes);
  }

  CDirItem Item(const fs::path& host, const std::string& name) {
    auto item = sz::ItemFromPath(host, name);
    EXPECT_TRUE(item) << host;
    return CDirItem{*item, "C:\\data\\" + name};
  }

  // Extracts with the 7z program; the files by name.
  std::map<std::string, std::string> Extract(const fs::path& archive, const std::string& password) {
    fs::path target = out_ / "x";
    // Clears the previous extraction, as the target is shared by all calls in a test and leftover
    // files would otherwise appear in the result.
    fs::remove_all(target);
    auto r = RunCaptured("7z", {"x", "-y", "-p" + password, "-o" + target.string(), archive.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(target))
      if (e.is_regular_file()) files[fs::relative(e.path(), target).string()] = ReadText(e.path());
    return files;
  }

  // Declared first and therefore destroyed last, after everything that refers to paths below it.
  testing_support::ScopedMachineRoot root_;
  fs::path install_, data_, out_;
  std::shared_ptr<sz::Library> lib_;
  std::atomic<int32_t> counter_{0};
  std::atomic<int32_t> cancel_{0}, cpuLow_{0};
  plat::FakeSleeper sleeper_;
  // Declared after the members it points to, so it is destroyed before them.
  ArchiveContext ctx_;
};

TEST_F(ArchiveCallbackTest, LockedFileOfAFolderJobIsPackedFromTheCopyHelpersCopy) {
  WriteText(data_ / "장부" / "locked.txt", "잠긴 파일의 내용");
  WriteText(data_ / "장부" / "open.txt", "open");
  RecordingStub copy(install_ / "Copy" / "vista" / "Copy.exe");
  copy.Set("copy_helper", "1");
  RecordingStub unlock(install_ / "Unlocker" / "Unlocker.exe");
  fs::path locked = data_ / "장부" / "locked.txt";
  // The lock is simulated: the check reports EACCES for this one path while the file stays
  // readable on disk, which lets the stub helper copy it.
  ctx_.openCheck = [&](const fs::path& p) { return p == locked ? EACCES : 0; };

  CArchiveUpdateCallback cb(2, ctx_);
  cb.Init({Item(locked, "data/장부/locked.txt"), Item(data_ / "장부" / "open.txt", "data/장부/open.txt")});
  cb.SetPassword(kPassword);
  auto r = cb.UpdateItems(out_ / "a.7z");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(cb.FailedFiles().empty());

  fs::path copyFolder = install_ / "Copy" / "Lock" / "20260105090000001";
  ASSERT_EQ(copy.Runs().size(), 1u);
  // The helper receives the source folder, the destination folder and the bare file name as three
  // separate arguments.
  EXPECT_EQ(copy.Runs()[0], (std::vector<std::string>{(data_ / "장부").string(), copyFolder.string(), "locked.txt"}));
  EXPECT_TRUE(unlock.Runs().empty());
  // Exactly one wait of 200 is requested from the sleeper; a second polling round would add
  // another entry and fail this.
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<uint64_t>{200});
  auto files = Extract(out_ / "a.7z", kPassword);
  // Indexing a missing name yields an empty string, so a file absent from the archive fails here
  // too.
  EXPECT_EQ(files["data/장부/locked.txt"], "잠긴 파일의 내용");
  EXPECT_EQ(files["data/장부/open.txt"], "open");
}

// When the helper's copy cannot be opened either: the unlock helper on a native agent, nothing more
// on a 32-bit agent of a 64-bit system.
TEST_F(ArchiveCallbackTest, CopyThatFailsLeadsToTheUnlockHelperOrToAFailedFile) {
  // The failed field counts recorded failures, not files: the single item yields one entry when
  // the unlocker frees it after the copy failed, and two when it can never be opened.
  struct Case {
    const char* name;
    int wow64;
    bool releasedByUnlocker;
    size_t unlockRuns;
    size_t failed;
    bool ok;
  } cases[] = {
      {"unlocker releases it", 0, true, 1, 1, false},
      {"unlocker cannot", 0, false, 1, 2, false},
      {"32-bit agent", 1, false, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path locked = data_ / "locked.db";
    WriteText(locked, "data");
    RecordingStub copy(install_ / "Copy" / (c.wow64 ? "vista64" : "vista") / "Copy.exe");  // makes no copy
    RecordingStub unlock(install_ / "Unlocker" / "Unlocker.exe");
    // The stubs reuse the same paths in several cases, so old records are deleted to make the run
    // counts below belong to the current case.
    fs::remove(unlock.Path().string() + ".record");
    fs::remove(copy.Path().string() + ".record");
    ctx_.wow64 = c.wow64;
    // The file stays busy until the unlocker has a recorded run, which ties the release to the
    // helper call and not to a number of attempts. The lambda refers to locals of this pass, so it
    // has to be assigned anew in each one.
    ctx_.openCheck = [&](const fs::path& p) {
      if (p != locked) return 0;
      return c.releasedByUnlocker && !unlock.Runs().empty() ? 0 : EBUSY;
    };
    CArchiveUpdateCallback cb(2, ctx_);
    cb.Init({Item(locked, "data/locked.db")});
    cb.SetPassword(kPassword);
    auto r = cb.UpdateItems(out_ / "b.7z");
    EXPECT_EQ(copy.Runs().size(), 1u);
    // Fatal on a mismatch, because the next check indexes the first run.
    ASSERT_EQ(unlock.Runs().size(), c.unlockRuns);
    if (c.unlockRuns) {
      EXPECT_EQ(unlock.Runs()[0], (std::vector<std::string>{locked.string(), "/S"}));
    }
    EXPECT_EQ(cb.FailedFiles().size(), c.failed);
    if (c.releasedByUnlocker) {
      // The first failure is recorded, then the released file is packed.
      EXPECT_EQ(r.status, sz::ArchiveStatus::Ok);
      EXPECT_EQ(Extract(out_ / "b.7z", kPassword)["data/locked.db"], "data");
    } else {
      EXPECT_EQ(r.status, sz::ArchiveStatus::UnreadableFiles);
      // The first case left an archive at this same path, so this also shows that a failed update
      // does not leave an earlier archive behind.
      EXPECT_FALSE(fs::exists(out_ / "b.7z"));
      EXPECT_EQ(cb.FailedCodes().back(), EBUSY);
    }
  }
  // The log is not cleared between cases, so this shows only that the message was written at least
  // once.
  EXPECT_NE(Log().find("Zip Open Error:" + (data_ / "locked.db").string() + " ,Dest:"), std::string::npos);
}

TEST_F(ArchiveCallbackTest, LedgeraDatabasesArePackedPlainOrFromADecipheredCopy) {
  // A plain SQLite .DBS is packed in place; an enciphered .dbs from a deciphered copy; a .dbs that
  // cannot be deciphered is packed as it is and logged; a locked .dbs is copied first.
  fs::path plain = data_ / "0001" / "PLAIN.DBS";
  fs::path secret = data_ / "0001" / "secret.dbs";
  fs::path broken = data_ / "0001" / "broken.dbs";
  fs::path locked = data_ / "0001" / "locked.dbs";
  fs::create_directories(plain.parent_path());
  for (const auto& p : {plain, secret, locked}) {
    SQLite::Database db;
    ASSERT_EQ(db.Open(p.string()), 0);
    db.Exec("create table t(v text)");
    db.Exec("insert into t values (?)", {std::string("전표 ") + p.filename().string()});
    // Closed before the file is enciphered, measured or packed, so its content is complete on
    // disk.
    db.Close();
  }
  ASSERT_TRUE(SQLite::EncryptDB(secret.string()));
  // A plain SQLite file starts with these 15 characters and a zero byte; their absence shows that
  // the enciphering took effect.
  ASSERT_NE(ReadText(secret).substr(0, 15), "SQLite format 3");
  // Kept to prove later that packing works on a copy and leaves the source bytes alone.
  std::string secretBytes = ReadText(secret);
  WriteText(broken, std::string(64, 'x'));
  // No copy helper stub is installed in this test, so the copy of locked.dbs has to be made
  // without that program.
  ctx_.openCheck = [&](const fs::path& p) { return p == locked ? EACCES : 0; };

  CArchiveUpdateCallback cb(0, ctx_);
  cb.Init({Item(plain, "data/0001/PLAIN.DBS"), Item(secret, "data/0001/secret.dbs"),
           Item(broken, "data/0001/broken.dbs"), Item(locked, "data/0001/locked.dbs")});
  cb.SetPassword(kPassword);
  auto r = cb.UpdateItems(out_ / "l.7z");
  ASSERT_TRUE(r.ok()) << r.message;
  auto files = Extract(out_ / "l.7z", kPassword);
  EXPECT_EQ(files["data/0001/PLAIN.DBS"], ReadText(plain));
  EXPECT_EQ(files["data/0001/secret.dbs"].substr(0, 15), "SQLite format 3");
  // SQLite stores short text values unencoded in its pages, so the row can be found by searching
  // the raw bytes.
  EXPECT_NE(files["data/0001/secret.dbs"].find("전표 secret.dbs"), std::string::npos);
  EXPECT_EQ(ReadText(secret), secretBytes) << "the source stays enciphered";
  EXPECT_EQ(files["data/0001/broken.dbs"], std::string(64, 'x'));
  EXPECT_EQ(files["data/0001/locked.dbs"], ReadText(locked));
  EXPECT_NE(Log().find("DecryptDB Error Path:" + broken.string()), std::string::npos);
  // The deciphered copy lies in the folder of the current counter; the locked copy in a new one.
  // The deciphered copy lies in the folder of the counter's value at the time (the library picks
  // the order); the locked copy in the folder of the one increment.
  int copies = 0;
  // The counter is 0 before locked.dbs is handled and 1 after it, so the folder may end in 000 or
  // 001; searching the whole tree accepts either.
  for (auto& e : fs::recursive_directory_iterator(install_ / "Copy" / "Lock"))
    copies += e.path().filename() == "secret.dbs";
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(fs::exists(install_ / "Copy" / "Lock" / "20260105090000001" / "locked.dbs"));
  // Four databases were packed, but only the locked one takes a new number; deciphering uses the
  // current value.
  EXPECT_EQ(counter_.load(), 1);
}

TEST_F(ArchiveCallbackTest, ProgressGoesToTheWorkersSlotAndCancelIsReportedAsACancel) {
  // Fills 8 MiB with a repeatable pseudo-random sequence that hardly compresses, so packing has
  // real work to report. The unsigned arithmetic wraps at 32 bits and the top byte is used: the
  // first x is 1015568748, which gives byte 60.
  std::string big(8 << 20, '\0');
  uint32_t x = 1;
  for (auto& ch : big) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  WriteText(data_ / "big.bin", big);
  std::vector<double> percents;
  std::mutex mu;
  ctx_.publishProgress = [&](double p) {
    // Guards the vector in case reports arrive from a library thread.
    std::lock_guard lock(mu);
    percents.push_back(p);
  };
  cpuLow_ = 1;
  {
    CArchiveUpdateCallback cb(2, ctx_);
    cb.Init({Item(data_ / "big.bin", "data/big.bin")});
    cb.SetPassword(kPassword);
    ASSERT_TRUE(cb.UpdateItems(out_ / "p.7z").ok());
  }
  ASSERT_FALSE(percents.empty());
  for (double p : percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
  auto sleeps = sleeper_.Sleeps();
  // With cpuLow_ set, each progress report is paired with one sleep of 2, so the two counts must
  // match.
  EXPECT_EQ(sleeps.size(), percents.size());
  for (auto s : sleeps) EXPECT_EQ(s, 2u);

  // Cancel during the packing: the result is a cancel, not a data error, and no archive is left.
  cpuLow_ = 0;
  percents.clear();
  // The first report raises the cancel flag, so the cancel arrives once packing is under way,
  // without depending on timing.
  ctx_.publishProgress = [&](double) { cancel_ = 1; };
  CArchiveUpdateCallback cb(2, ctx_);
  cb.Init({Item(data_ / "big.bin", "data/big.bin")});
  cb.SetPassword(kPassword);
  auto r = cb.UpdateItems(out_ / "c.7z");
  EXPECT_EQ(r.status, sz::ArchiveStatus::Cancelled) << r.message;
  EXPECT_EQ(r.hr, sz::E_ABORT);
  EXPECT_FALSE(fs::exists(out_ / "c.7z"));
}

TEST_F(ArchiveCallbackTest, HelperProgramsComeFromSettingsOrTheInstallFolder) {
  CArchiveUpdateCallback cb(2, ctx_);
  // No helper exists on disk in this test, so these calls return the path they work out without
  // requiring the file to be there.
  EXPECT_EQ(*cb.CopyHelperProgram(), install_ / "Copy" / "vista" / "Copy.exe");
  EXPECT_EQ(*cb.UnlockProgram(), install_ / "Unlocker" / "Unlocker.exe");
  ctx_.wow64 = 1;
  // A new callback is built after each change to ctx_, so the result does not depend on whether a
  // callback keeps its own copy of the context.
  EXPECT_EQ(*CArchiveUpdateCallback(2, ctx_).CopyHelperProgram(), install_ / "Copy" / "vista64" / "Copy.exe");
  ctx_.wow64 = 0;
  // Version 5.1 is Windows XP, which selects the xp folder in place of vista.
  ctx_.windowsMajor = 5;
  ctx_.windowsMinor = 1;
  EXPECT_EQ(*CArchiveUpdateCallback(2, ctx_).CopyHelperProgram(), install_ / "Copy" / "xp" / "Copy.exe");
  plat::SetSetting(kLockedCopyProgramSetting, "/opt/helpers/copy");
  plat::SetSetting(kUnlockProgramSetting, "/opt/helpers/unlock");
  // This callback was built before the settings were written, yet it returns them: the settings
  // are looked up at the call and take precedence over the install folder.
  EXPECT_EQ(*cb.CopyHelperProgram(), fs::path("/opt/helpers/copy"));
  EXPECT_EQ(*cb.UnlockProgram(), fs::path("/opt/helpers/unlock"));
}

}  // namespace
