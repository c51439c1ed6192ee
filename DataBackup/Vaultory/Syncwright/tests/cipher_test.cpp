// Product database cipher service: EncryptDB then DecryptDB gives back the same database, in
// the same journal mode; files of another form are left untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Flattens the schema and the company rows into one list, so that two states of a file can be
// compared with a single ==. Sorting by name and by rowid makes the order repeatable, and quote()
// keeps a NULL memo apart from an empty one.
Rows Dump(const fs::path& p) {
  SQLite::Database db;
  EXPECT_EQ(db.Open(p.string(), SQLite::OpenMode::ReadOnly), 0);
  Rows out;
  SQLite::Table schema = db.Query("select type, name, sql from sqlite_master order by name");
  if (schema.GoFirst()) {
    do {
      out.push_back({schema.Get(0), schema.Get(1), schema.Get(2)});
    } while (schema.GoNext());
  }
  SQLite::Table rows = db.Query("select CompCd, CompNm, quote(Memo) from CompT order by rowid");
  if (rows.GoFirst()) {
    do {
      out.push_back({rows.Get(0), rows.Get(1), rows.Get(2)});
    } while (rows.GoNext());
  }
  return out;
}

std::string JournalMode(const fs::path& p) {
  SQLite::Database db;
  EXPECT_EQ(db.Open(p.string(), SQLite::OpenMode::ReadWrite), 0);
  return db.QueryScalar("pragma journal_mode");
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a list.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// rfind with position 0 can match only at the start, which makes it a prefix test. Side files such
// as ".vo-cipher-old123-journal" count too.
bool HasTemporary(const fs::path& folder) {
  for (const auto& name : Listing(folder)) {
    if (name.rfind(".vo-cipher-", 0) == 0) return true;
  }
  return false;
}

// Gives the cipher varied content to carry: an index besides the table, a quote character,
// non-ASCII text, a 3000-character name, control bytes in one memo and NULL in the others. The
// switch to WAL comes last and is kept in the file, so a later connection finds the same mode.
fs::path MakeDb(const testing_support::ScopedMachineRoot& root, bool wal) {
  fs::path p = root.Folder("product") / "LgrCDATA.DBS";
  synctest::MakeCompanyFile(p, {{"0001", "가나상사"}, {"0002", "O'Neil"}, {"0003", std::string(3000, 'x')}});
  SQLite::Database db;
  EXPECT_EQ(db.Open(p.string()), 0);
  db.Exec("create index CompT_Nm on CompT (CompNm)");
  db.Exec("update CompT set Memo = ? where CompCd = '0002'", {std::string("\x01\x02 bytes")});
  if (wal) db.Exec("pragma journal_mode=wal");
  return p;
}

// Runs the full cycle once for each journal mode, with a new root each time. The dump and mode are
// taken before encryption and compared after decryption, and a repeated call in either direction
// must report false.
TEST(SyncwrightDbCipher, RoundTripGivesBackTheSameDatabaseInEachJournalMode) {
  for (bool wal : {true, false}) {
    testing_support::ScopedMachineRoot root;
    fs::path p = MakeDb(root, wal);
    Rows before = Dump(p);
    std::string mode = JournalMode(p);
    ASSERT_EQ(mode, wal ? "wal" : "delete");

    ASSERT_TRUE(SQLite::EncryptDB(p.string()));
    std::string bytes = synctest::ReadFile(p);
    // A plain SQLite file begins with these 15 characters and a zero byte. Their absence, and that
    // of a known name, shows that both header and row content are covered.
    EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
    EXPECT_EQ(bytes.find("O'Neil"), std::string::npos);
    EXPECT_EQ(Listing(p.parent_path()), (std::vector<std::string>{"LgrCDATA.DBS"}));  // no temporary left
    {
      SQLite::Database db;
      // The result of Open is not checked because SQLite reads the file's header only when it
      // first needs it, so the refusal shows at the query.
      db.Open(p.string(), SQLite::OpenMode::ReadOnly);
      EXPECT_THROW(db.Query("select count(*) from CompT"), SQLite::Exception);
    }
    EXPECT_FALSE(SQLite::EncryptDB(p.string())) << "already protected";

    ASSERT_TRUE(SQLite::DecryptDB(p.string()));
    EXPECT_EQ(synctest::ReadFile(p).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(Dump(p), before);
    EXPECT_EQ(JournalMode(p), mode);
    EXPECT_FALSE(SQLite::DecryptDB(p.string())) << "already plain";
  }
}

// An open connection must make EncryptDB return false and leave the file, its content and its
// folder as they were. After the holder closes, the same call succeeds.
TEST(SyncwrightDbCipher, ADatabaseInUseIsNotReplaced) {
  testing_support::ScopedMachineRoot root;
  fs::path p = MakeDb(root, true);
  SQLite::Database holder;
  ASSERT_EQ(holder.Open(p.string()), 0);
  holder.Exec("insert into CompT (CompCd, CompNm) values ('0009', 'written into the log')");
  // Taken after the insert, so the comparisons also prove that the row with code 0009 survives the
  // refusal and the later round trip.
  Rows before = Dump(p);
  EXPECT_FALSE(SQLite::EncryptDB(p.string()));
  EXPECT_EQ(synctest::ReadFile(p).substr(0, 15), "SQLite format 3");
  EXPECT_FALSE(HasTemporary(p.parent_path()));
  EXPECT_EQ(Dump(p), before);
  holder.Close();
  // Once nobody holds it, the change written through the log is part of the protected form.
  ASSERT_TRUE(SQLite::EncryptDB(p.string()));
  ASSERT_TRUE(SQLite::DecryptDB(p.string()));
  EXPECT_EQ(Dump(p), before);
}

// Covers four inputs that cannot be converted: a text file in both directions, a path that does
// not exist and a folder. Each must return false, and the final listing shows that nothing was
// left beside the text file.
TEST(SyncwrightDbCipher, OtherFilesAreLeftUntouched) {
  testing_support::ScopedMachineRoot root;
  fs::path text = root.Folder("product") / "notes.DBS";
  const std::string content = "this is not a database, 그냥 텍스트\n" + std::string(5000, 'z');
  synctest::WriteFile(text, content);
  EXPECT_FALSE(SQLite::EncryptDB(text.string()));
  EXPECT_EQ(synctest::ReadFile(text), content);
  EXPECT_FALSE(SQLite::DecryptDB(text.string()));
  EXPECT_EQ(synctest::ReadFile(text), content);
  EXPECT_FALSE(SQLite::EncryptDB((root.Path() / "missing.DBS").string()));
  EXPECT_FALSE(SQLite::DecryptDB(root.Folder("product").string()));
  EXPECT_EQ(Listing(root.Folder("product")), (std::vector<std::string>{"notes.DBS"}));
}

// The key setting is changed between calls and takes effect at once, so it is read for each
// conversion. Decrypting under another key must fail without altering a byte, because the first
// key still has to open the file afterwards.
TEST(SyncwrightDbCipher, TheKeyIsASetting) {
  testing_support::ScopedMachineRoot root;
  fs::path p = MakeDb(root, false);
  Rows before = Dump(p);
  ASSERT_TRUE(plat::SetSetting("ProductDbKey", "first key"));
  ASSERT_TRUE(SQLite::EncryptDB(p.string()));
  std::string protectedBytes = synctest::ReadFile(p);
  ASSERT_TRUE(plat::SetSetting("ProductDbKey", "another key"));
  EXPECT_FALSE(SQLite::DecryptDB(p.string()));
  EXPECT_EQ(synctest::ReadFile(p), protectedBytes);  // a wrong key changes nothing
  ASSERT_TRUE(plat::SetSetting("ProductDbKey", "first key"));
  ASSERT_TRUE(SQLite::DecryptDB(p.string()));
  EXPECT_EQ(Dump(p), before);
}

// Leftovers are told apart by their age. The pair dated two hours back must go, the journal
// included, while the one just written must stay.
TEST(SyncwrightDbCipher, TemporariesOfAKilledHelperAreClearedByTheNextRun) {
  testing_support::ScopedMachineRoot root;
  fs::path p = MakeDb(root, false);
  fs::path folder = p.parent_path();
  for (const char* name : {".vo-cipher-old123", ".vo-cipher-old123-journal", ".vo-cipher-new456"}) {
    synctest::WriteFile(folder / name, "partly written");
  }
  // Only the two "old123" files are backdated; "new456" keeps the time of its creation a moment
  // ago.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(folder / ".vo-cipher-old123", old);
  fs::last_write_time(folder / ".vo-cipher-old123-journal", old);
  ASSERT_TRUE(SQLite::EncryptDB(p.string()));
  // A fresh one may belong to a conversion running now.
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{".vo-cipher-new456", "LgrCDATA.DBS"}));
}

// Starts the helper program directly instead of calling EncryptDB, because the test needs its
// process id to send it SIGTERM in the middle of the work.
TEST(SyncwrightDbCipher, AHelperStoppedMidwayLeavesTheOriginalAndNoTemporary) {
  testing_support::ScopedMachineRoot root;
  fs::path p = MakeDb(root, false);
  {
    // Big enough that the conversion is still running when it is stopped.
    SQLite::Database db;
    ASSERT_EQ(db.Open(p.string()), 0);
    // 60000 rows of 1000 random bytes make about 60 MB.
    db.Exec("create table Bulk (x)");
    db.Exec("with recursive c(i) as (select 1 union all select i + 1 from c where i < 60000) "
            "insert into Bulk select randomblob(1000) from c");
  }
  std::string before = synctest::ReadFile(p);
  fs::path folder = p.parent_path();

  // The helper gets its key on standard input. Six bytes fit into the pipe's buffer, so writing
  // before a reader exists does not block. Closing the write end before the spawn keeps the child
  // from inheriting it, so its input ends after the key.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "a key\n", 6), 6);
  ::close(in[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::string helper = std::string(VAULTORY_BINARY_DIR) + "/bin/vaultory-dbcipher";
  std::string mode = "encrypt", file = p.string();
  // posix_spawn wants non-const char pointers, hence the named strings, which must outlive the
  // call. The list ends with a null pointer.
  char* argv[] = {helper.data(), mode.data(), file.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first temporary file is the sign that conversion has begun. The short sleep keeps the
  // delay before the signal small, and the deadline stops the test from hanging if no file
  // appears.
  while (!HasTemporary(folder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Must be recorded before the signal, since the temporary is expected to be gone afterwards.
  bool seen = HasTemporary(folder);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(seen) << "the conversion never started";
  // The helper must have died from a signal. One that had already finished would have exited
  // normally, and the checks below would then prove nothing about an interruption.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the conversion ended before it could be stopped";
  EXPECT_FALSE(HasTemporary(folder));
  EXPECT_EQ(synctest::ReadFile(p), before);
}

}  // namespace
