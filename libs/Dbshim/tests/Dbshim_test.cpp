/*
 * Exercises the SQLite wrapper against real database files, checking that values, errors,
 * transactions, locks and file permissions behave as callers rely on. Each test gets a fresh
 * temporary folder from the fixture, and most start from a small table t created there. Results
 * are read back through the wrapper, with a few direct SQLite calls where the connection's own
 * state matters. Where locking or committed data is at stake, a second connection opens the same
 * file, because a copy of the first would share its transaction.
 */
#include "libs/Dbshim/Dbshim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using SQLite::Database;
using SQLite::Exception;
using SQLite::OpenMode;
using SQLite::Table;

namespace {

class DbshimTest : public ::testing::Test {
 public:
  // Returns the permission bits, or 01000 when the file cannot be examined. That value lies
  // outside the 0777 mask, so a missing file can never pass for one with the expected mode.
  static unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 01000u;
  }
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the XXXXXX in place, so the template must be a
    // modifiable string and is copied to dir_ only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "dbshim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "t.db3").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  // The open is checked with EXPECT because ASSERT needs a void function. After a failed open the
  // Exec below throws, so no test continues without its table.
  Database OpenNew() {
    Database db;
    EXPECT_EQ(db.Open(path_), 0) << db.GetLastErrorText();
    db.Exec("CREATE TABLE t (id INTEGER, name TEXT, memo TEXT)");
    return db;
  }
  fs::path dir_;
  // Only a name at first; the file appears when a test opens it in a creating mode.
  std::string path_;
};

TEST_F(DbshimTest, BoundValuesRoundTripKoreanQuotesAndNull) {
  Database db = OpenNew();
  const std::string korean = "백업 서비스 사용불가(PC 시간 꼭 확인해 보세요)";
  const std::string quotes = "it's \"quoted\" '' \\ back";
  // The memo is NULL in this row and empty text in the next. Both read as "", so only IsNull can
  // tell them apart.
  db.Exec("INSERT INTO t (id, name, memo) VALUES (?, ?, ?)", {int64_t{1}, korean, nullptr});
  db.Exec("INSERT INTO t (id, name, memo) VALUES (?, ?, ?)", {int64_t{2}, quotes, std::string()});

  Table t = db.Query("SELECT id, name, memo FROM t WHERE name=? OR name=? ORDER BY id", {korean, quotes});
  ASSERT_EQ(t.GetRowCount(), 2);
  ASSERT_TRUE(t.GoFirst());
  EXPECT_EQ(t.GetInt64(0), 1);
  EXPECT_EQ(t.Get(1), korean);
  EXPECT_STREQ(t.GetValue(2), "");  // NULL reads as empty text, never a null pointer
  EXPECT_TRUE(t.IsNull(2));
  EXPECT_EQ(t.GetInt64(2), 0);
  ASSERT_TRUE(t.GoNext());
  // The column is declared as name, so this also shows that lookup by column name ignores case.
  EXPECT_EQ(t.Get("NAME"), quotes);
  EXPECT_FALSE(t.IsNull(2));  // empty text stays text
  EXPECT_FALSE(t.GoNext());

  // The same through a prepared statement.
  auto st = db.Prepare("SELECT memo, name FROM t WHERE id=?");
  st.Bind(1, int64_t{1});
  ASSERT_TRUE(st.Step());
  EXPECT_TRUE(st.ColumnIsNull(0));
  EXPECT_EQ(st.ColumnText(0), "");
  EXPECT_EQ(st.ColumnText(1), korean);
  EXPECT_FALSE(st.Step());
  EXPECT_EQ(db.QueryScalar("SELECT count(*) FROM t WHERE memo IS NULL"), "1");
}

TEST_F(DbshimTest, InjectionLikeValuesStayData) {
  Database db = OpenNew();
  const std::vector<std::string> values = {
      "x'); DROP TABLE t; --",
      "' OR '1'='1",
      "a'; DELETE FROM t WHERE '1'='1",
  };
  for (const auto& v : values) db.Exec("INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{7}, v});
  EXPECT_TRUE(db.TableExists("t"));
  EXPECT_EQ(db.QueryScalar("SELECT count(*) FROM t"), "3");
  EXPECT_EQ(db.Query("SELECT id FROM t WHERE name=?", {std::string("' OR '1'='1")}).GetRowCount(), 1);
  // Pasted into the SQL, this value would read name='nobody' OR '1'='1' and match all three rows.
  // Bound, it is compared as one string and matches none.
  EXPECT_EQ(db.Query("SELECT id FROM t WHERE name=?", {std::string("nobody' OR '1'='1")}).GetRowCount(), 0);
  for (const auto& v : values) EXPECT_EQ(db.QueryScalar("SELECT name FROM t WHERE name=?", {v}), v);
}

TEST_F(DbshimTest, InTransactionRollsBackOnExceptionAndCommitsOtherwise) {
  Database db = OpenNew();
  // The first two inserts succeed before the third throws, so a count of 0 shows that the rollback
  // undid work already done.
  EXPECT_THROW(SQLite::InTransaction(db,
                                     [&] {
                                       db.Exec("INSERT INTO t (id) VALUES (1)");
                                       db.Exec("INSERT INTO t (id) VALUES (2)");
                                       db.Exec("INSERT INTO missing_table (id) VALUES (3)");
                                     }),
               Exception);
  EXPECT_EQ(db.QueryScalar("SELECT count(*) FROM t"), "0");

  // An exception that does not come from SQLite must also roll back and reach the caller
  // unchanged.
  EXPECT_THROW(SQLite::InTransaction(db,
                                     [&] {
                                       db.Exec("INSERT INTO t (id) VALUES (1)");
                                       throw std::runtime_error("caller gave up");
                                     }),
               std::runtime_error);
  EXPECT_EQ(db.QueryScalar("SELECT count(*) FROM t"), "0");
  // Non-zero means no transaction is open. One left open would make the next BEGIN fail.
  EXPECT_TRUE(sqlite3_get_autocommit(db.GetPtr()));

  // Takes the branch for callbacks with a result: the value is held until COMMIT succeeds and then
  // returned, here 2 changed rows.
  int n = SQLite::InTransaction(db, [&] { return db.Exec("INSERT INTO t (id) VALUES (5), (6)"); });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db.QueryScalar("SELECT count(*) FROM t"), "2");

  // A second connection sees only committed rows.
  Database other;
  ASSERT_EQ(other.Open(path_, OpenMode::ReadWrite), 0);
  EXPECT_EQ(other.QueryScalar("SELECT group_concat(id) FROM t"), "5,6");
}

TEST_F(DbshimTest, OpenModes) {
  const std::string missing = (dir_ / "missing.db3").string();
  Database db;
  EXPECT_NE(db.Open(missing, OpenMode::ReadWrite), 0);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_NE(db.Open(missing, OpenMode::ReadOnly), 0);
  EXPECT_FALSE(fs::exists(missing));
  // SQLite itself takes an empty name as a request for a private temporary database, so the
  // wrapper has to refuse it explicitly.
  EXPECT_NE(db.Open("", OpenMode::ReadWriteCreate), 0);

  EXPECT_EQ(db.Open(missing, OpenMode::ReadWriteCreate), 0);
  EXPECT_TRUE(fs::exists(missing));
  db.Exec("CREATE TABLE a (x)");
  db.Close();

  ASSERT_EQ(db.Open(missing, OpenMode::ReadOnly), 0);
  try {
    db.Exec("INSERT INTO a VALUES (1)");
    FAIL() << "write on a read-only connection";
  } catch (const Exception& e) {
    // Codes are extended, with the primary code in the low byte. For example, 2067 is 8 * 256 +
    // 19, and masking leaves 19, SQLITE_CONSTRAINT.
    EXPECT_EQ(e.Code() & 0xff, SQLITE_READONLY);
  }

  // A file that is not a database is refused at open time.
  const auto junk = dir_ / "junk.db3";
  // The temporary stream is destroyed at the end of this statement, so the bytes are written out
  // before Open reads them.
  std::ofstream(junk) << std::string(4096, 'x');
  // SQLite does not read the header until the file is first used, so reporting this at open time
  // takes an actual access. The failed call also leaves db without the read-only connection it
  // held before.
  EXPECT_EQ(db.Open(junk.string(), OpenMode::ReadWrite) & 0xff, SQLITE_NOTADB);
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(DbshimTest, LegacyCallsNeverThrow) {
  Database closed;
  EXPECT_NE(closed.ExecuteSQL("SELECT 1"), 0);
  Table none = closed.QuerySQL("SELECT 1");
  EXPECT_EQ(none.GetRowCount(), 0);
  EXPECT_EQ(none.GetColCount(), 0);
  EXPECT_EQ(none.GetCurRow(), -1);
  EXPECT_FALSE(none.GoFirst());
  EXPECT_STREQ(none.GetValue(0), "");

  Database db = OpenNew();
  EXPECT_EQ(db.ExecuteSQL("INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (2);"), 0);
  EXPECT_EQ(db.ExecuteSQL("INSERT INTO nowhere VALUES (1)"), SQLITE_ERROR);
  EXPECT_EQ(db.GetLastError(), SQLITE_ERROR);
  EXPECT_NE(db.GetLastErrorText().find("no such table"), std::string::npos);
  db.ClearError();
  EXPECT_EQ(db.GetLastError(), 0);
  Table bad = db.QuerySQL("SELECT nothing FROM nowhere");
  EXPECT_EQ(bad.GetRowCount(), 0);
  // An empty table alone could mean no matching rows; the error code tells a failed query apart.
  EXPECT_NE(db.GetLastError(), 0);
  Table good = db.QuerySQL("SELECT id FROM t ORDER BY id");
  EXPECT_EQ(good.GetRowCount(), 2);
  EXPECT_EQ(good.GetColCount(), 1);
  ASSERT_TRUE(good.GoFirst());
  EXPECT_STREQ(good.GetValue(0), "1");
  EXPECT_STREQ(good.GetValue(5), "");  // out of range reads as empty text
}

TEST_F(DbshimTest, ExceptionCarriesCodeAndText) {
  Database db = OpenNew();
  db.Exec("CREATE UNIQUE INDEX t_id ON t(id)");
  db.Exec("INSERT INTO t (id) VALUES (1)");
  try {
    db.Exec("INSERT INTO t (id) VALUES (?)", {int64_t{1}});
    FAIL() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_NE(e.Text().find("UNIQUE"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text names the primary code but carries the extended number.
    EXPECT_EQ(std::string(e.what()).rfind("SQLITE_CONSTRAINT[2067]: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(db.GetLastError(), SQLITE_CONSTRAINT_UNIQUE);
  try {
    db.Query("SELECT * FROM nowhere");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Code(), SQLITE_ERROR);
    EXPECT_EQ(std::string(e.what()), "SQLITE_ERROR[1]: no such table: nowhere");
  }
  // Wrong number of values and two statements with values are refused, not half run.
  EXPECT_THROW(db.Exec("INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{9}}), Exception);
  // The count below must stay at 1: the insert alone would make it 2, and the DELETE would make it
  // 0.
  EXPECT_THROW(db.Exec("INSERT INTO t (id) VALUES (?); DELETE FROM t", {int64_t{9}}), Exception);
  EXPECT_EQ(db.QueryScalar("SELECT count(*) FROM t"), "1");
  Database closed;
  EXPECT_THROW(closed.Exec("SELECT 1"), Exception);
}

TEST_F(DbshimTest, CopiesShareOneConnection) {
  Database a = OpenNew();
  Database b = a;
  EXPECT_EQ(a.GetPtr(), b.GetPtr());
  a.Exec("INSERT INTO t (id) VALUES (1)");
  ASSERT_TRUE(b.BeginTransaction());
  b.Exec("INSERT INTO t (id) VALUES (2)");
  EXPECT_FALSE(sqlite3_get_autocommit(a.GetPtr()));  // the same connection is inside the transaction
  // The transaction was begun through b and is ended through a, which works because its state
  // belongs to the shared connection.
  ASSERT_TRUE(a.RollbackTransaction());
  a.Close();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_TRUE(b.IsOpen());
  EXPECT_EQ(b.QueryScalar("SELECT group_concat(id) FROM t"), "1");
}

TEST_F(DbshimTest, TableAndColumnExist) {
  Database db = OpenNew();
  EXPECT_TRUE(db.TableExists("t"));
  EXPECT_TRUE(db.TableExists("T"));
  EXPECT_FALSE(db.TableExists("u"));
  EXPECT_TRUE(db.ColumnExists("t", "memo"));
  EXPECT_TRUE(db.ColumnExists("t", "MEMO"));
  EXPECT_FALSE(db.ColumnExists("t", "ServerType"));
  EXPECT_FALSE(db.ColumnExists("u", "memo"));
  EXPECT_FALSE(db.ColumnExists("t'); DROP TABLE t; --", "memo"));
  EXPECT_TRUE(db.TableExists("t"));
}

TEST_F(DbshimTest, WriterWaitsForTheOtherWithinBusyTimeout) {
  Database a = OpenNew();
  Database b;
  // The 20 second limit is far above the pause below, so the wait should end through the commit
  // and not through the time-out.
  ASSERT_EQ(b.Open(path_, OpenMode::ReadWrite, 20000), 0);
  ASSERT_TRUE(a.BeginTransaction());
  a.Exec("INSERT INTO t (id) VALUES (1)");

  std::atomic<bool> started{false}, done{false};
  // Needs no atomic, since the main thread reads it only after join.
  bool began = false;
  std::thread writer([&] {
    started = true;
    began = b.BeginTransaction();  // waits on the busy time-out while a holds the write lock
    if (began) {
      b.Exec("INSERT INTO t (id) VALUES (2)");
      began = b.CommitTransaction();
    }
    done = true;
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());  // still waiting for the lock
  ASSERT_TRUE(a.CommitTransaction());
  writer.join();
  EXPECT_TRUE(began) << b.GetLastErrorText();
  EXPECT_EQ(a.QueryScalar("SELECT group_concat(id) FROM t"), "1,2");
}

TEST_F(DbshimTest, WriterGivesUpAfterShortBusyTimeout) {
  Database a = OpenNew();
  Database b;
  ASSERT_EQ(b.Open(path_, OpenMode::ReadWrite, 20), 0);
  ASSERT_TRUE(a.BeginTransaction());
  EXPECT_FALSE(b.BeginTransaction());
  EXPECT_EQ(b.GetLastError() & 0xff, SQLITE_BUSY);
  // BEGIN fails before the callback is called, so InTransaction throws without running it or
  // attempting a rollback.
  EXPECT_THROW(SQLite::InTransaction(b, [] {}), Exception);
  ASSERT_TRUE(a.CommitTransaction());
  EXPECT_TRUE(b.BeginTransaction());
  EXPECT_TRUE(b.CommitTransaction());
}

TEST_F(DbshimTest, NewDatabaseFilesAreTheUsersAloneWhateverTheUmask) {
  // A umask of 0 removes no permission bits, so the 0600 checked below must come from the wrapper.
  // The setting is process-wide, hence the restore at the end.
  mode_t old = ::umask(0);
  {
    Database db;
    ASSERT_EQ(db.Open(path_), 0) << db.GetLastErrorText();
    db.Exec("PRAGMA journal_mode=WAL;");
    db.Exec("CREATE TABLE t (x)");
    db.Exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(ModeOf(path_), 0600u);
    // Checked while db is still open, because closing the last connection normally removes the
    // -wal and -shm files.
    EXPECT_EQ(ModeOf(path_ + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(path_ + "-shm"), 0600u);
  }
  // A rollback journal as well.
  std::string other = (dir_ / "j.db3").string();
  {
    Database db;
    ASSERT_EQ(db.Open(other), 0);
    // PERSIST leaves the journal file in place after a commit. In the default mode it would be
    // deleted and there would be nothing to examine.
    db.Exec("PRAGMA journal_mode=PERSIST;");
    db.Exec("CREATE TABLE t (x)");
    EXPECT_EQ(ModeOf(other), 0600u);
    EXPECT_EQ(ModeOf(other + "-journal"), 0600u);
  }
  // Opening without create makes no file; a failed open leaves none behind.
  Database none;
  EXPECT_NE(none.Open((dir_ / "absent.db3").string(), OpenMode::ReadWrite), 0);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db3"));
  EXPECT_NE(none.Open((dir_ / "no" / "folder.db3").string()), 0);
  ::umask(old);
}

}  // namespace
