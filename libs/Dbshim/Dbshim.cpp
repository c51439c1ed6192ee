/*
 * Wraps SQLite's C interface in connections, statements and result tables held in memory. Database
 * owns the connection and Statement prepares, binds and steps on it; Query copies every row into a
 * Table, which then needs neither of them. Failures become an Exception carrying SQLite's extended
 * code. Exec, Query, QueryScalar and Prepare record the error in the Database and throw it on,
 * while ExecuteSQL and QuerySQL catch it and return a code or an empty table. A later success
 * doesn't clear the recorded error; Open does.
 */
#include "libs/Dbshim/Dbshim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace SQLite {

namespace {

const char* CodeName(int code) {
  // The low byte of an extended code is its primary code: 2067, a broken UNIQUE rule, gives 19 and
  // so SQLITE_CONSTRAINT. The message still prints the full number.
  switch (code & 0xff) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "UNKNOWN_ERROR";
  }
}

// "NAME[code]: text", the form every catch site logs.
std::string FormatMessage(int code, const std::string& text) {
  return std::string(CodeName(code)) + "[" + std::to_string(code) + "]: " + text;
}

Exception ErrorOf(sqlite3* db, int rc) {
  // The connection knows more than rc, but only until the next call on it, so callers build the
  // error before they reset or finalise anything.
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // Some failures aren't recorded on the connection. Falling back to rc keeps a failure from being
  // thrown with the code for success.
  if (code == SQLITE_OK) code = rc;
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Exception(code, text);
}

Exception NotOpen() { return Exception(SQLITE_MISUSE, "database is not open"); }

// True when only white space, semicolons or comments follow.
bool OnlyTrailer(sqlite3* db, const char* tail) {
  if (tail == nullptr || *tail == '\0') return true;
  sqlite3_stmt* next = nullptr;
  const char* rest = nullptr;
  // SQLite itself judges the rest: for mere filler it returns OK and no statement. Preparing runs
  // nothing. A rest that doesn't parse gives an error and so doesn't pass as a trailer either.
  int rc = sqlite3_prepare_v2(db, tail, -1, &next, &rest);
  if (next) {
    sqlite3_finalize(next);
    return false;
  }
  return rc == SQLITE_OK;
}

}  // namespace

// The base class is built before the members, so FormatMessage has used text by the time it is
// moved into text_.
Exception::Exception(int code, std::string text)
    : std::runtime_error(FormatMessage(code, text)), code_(code), text_(std::move(text)) {}

// ---------------------------------------------------------------- Table

bool Table::GoFirst() {
  if (rows_.empty()) {
    // A cursor of -1 means that there is no current row; the getters then answer with empty
    // values.
    cur_ = -1;
    return false;
  }
  cur_ = 0;
  return true;
}

bool Table::GoNext() {
  // At the end the cursor stays on the last row: with three rows and cur_ at 2, 3 < 3 fails and
  // the row remains readable.
  if (cur_ + 1 < static_cast<int>(rows_.size())) {
    ++cur_;
    return true;
  }
  return false;
}

const char* Table::GetValue(int column) const {
  // No row or no such column reads as an empty text, just as NULL does; IsNull tells NULL from a
  // text that is really empty. The pointer leads into the table's own row, so it must not outlive
  // the table.
  if (cur_ < 0 || cur_ >= static_cast<int>(rows_.size())) return "";
  const auto& row = rows_[static_cast<size_t>(cur_)];
  if (column < 0 || column >= static_cast<int>(row.size())) return "";
  return row[static_cast<size_t>(column)].c_str();
}

std::string Table::Get(int column) const {
  if (cur_ < 0 || cur_ >= static_cast<int>(rows_.size())) return {};
  const auto& row = rows_[static_cast<size_t>(cur_)];
  if (column < 0 || column >= static_cast<int>(row.size())) return {};
  return row[static_cast<size_t>(column)];
}

std::string Table::Get(std::string_view columnName) const {
  // Folds only A to Z, independent of the locale; other letters must match exactly. If two columns
  // share a name the first one wins, and an unknown name gives an empty text rather than an error.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < columns_.size(); ++i) {
    const std::string& name = columns_[i];
    if (name.size() != columnName.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(name[k]) == lower(columnName[k]);
    if (same) return Get(static_cast<int>(i));
  }
  return {};
}

// Reads as far as the digits go: "12.7" gives 12, while NULL, a missing column or plain words give
// 0.
int64_t Table::GetInt64(int column) const { return std::strtoll(GetValue(column), nullptr, 10); }

bool Table::IsNull(int column) const {
  if (cur_ < 0 || cur_ >= static_cast<int>(nulls_.size())) return true;
  const auto& row = nulls_[static_cast<size_t>(cur_)];
  if (column < 0 || column >= static_cast<int>(row.size())) return true;
  return row[static_cast<size_t>(column)];
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (db_ == nullptr) throw NotOpen();
  const char* tail = nullptr;
  // The copy ends in a zero byte, which a string_view doesn't promise and OnlyTrailer needs, since
  // it reads tail up to that byte. tail points into this copy and is of no use after the
  // constructor.
  std::string text(sql);
  int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) throw ErrorOf(db_, rc);
  // A text of only comments or white space prepares without error but yields no statement.
  if (stmt_ == nullptr) throw Exception(SQLITE_MISUSE, "empty statement");
  if (!OnlyTrailer(db_, tail)) {
    // The destructor doesn't run for an object whose constructor throws, so the statement has to
    // be released here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw Exception(SQLITE_MISUSE, "more than one statement in a prepared statement");
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // Leaves the source with nothing to finalise; otherwise both destructors would release the same
  // statement.
  other.stmt_ = nullptr;
}

// Parameters are numbered from 1, not 0. Returning the statement lets calls be chained.
Statement& Statement::Bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(v);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be gone before Step runs. The
    // explicit length keeps zero bytes inside the text.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw ErrorOf(db_, rc);
  return *this;
}

Statement& Statement::BindAll(const Params& params) {
  // SQLite reports the highest parameter number, not how often parameters occur: a statement using
  // ?1 twice takes one value. Without this check a missing value would silently be bound as NULL.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt_)) {
    throw Exception(SQLITE_RANGE, "statement takes " + std::to_string(sqlite3_bind_parameter_count(stmt_)) +
                                      " values, " + std::to_string(params.size()) + " given");
  }
  for (size_t i = 0; i < params.size(); ++i) Bind(static_cast<int>(i) + 1, params[i]);
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, which is itself a call on the connection and may change its error.
  Exception e = ErrorOf(db_, rc);
  sqlite3_reset(stmt_);  // releases the statement's locks
  throw e;
}

// Makes the statement ready to run again. The bound values stay until they are bound anew.
void Statement::Reset() { sqlite3_reset(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

std::string Statement::ColumnText(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The length is asked for after the text, because the conversion to text decides how many bytes
  // there are. Zero bytes inside the value are kept.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Statement::ColumnIsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---------------------------------------------------------------- Database

struct Database::Conn {
  sqlite3* db = nullptr;
  ~Conn() {
    // v2 defers the close until the last statement of the connection is finalised.
    if (db) sqlite3_close_v2(db);
  }
};

Database::~Database() = default;

int Database::Open(const std::string& hostPath, OpenMode mode, int busyTimeoutMs) {
  // The old connection goes first, whatever comes of the new one. conn_ is set only at the very
  // end, so a failed Open leaves the database closed.
  Close();
  ClearError();
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  if (hostPath.empty()) {
    // An empty name would open a private temporary database: never what a caller means.
    lastError_ = SQLITE_CANTOPEN;
    lastErrorText_ = "no database path";
    return lastError_;
  }
  // A new database file is the user's alone whatever the umask; its journal, WAL and shared-memory
  // files take the database file's mode.
  bool made = false;
  if (mode == OpenMode::ReadWriteCreate) {
    // O_EXCL lets this succeed only for a file that didn't exist, so an existing database keeps
    // its mode. A failure isn't reported here, as sqlite3_open_v2 tries the same path next. SQLite
    // takes the empty file as a new database.
    int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
      made = true;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(hostPath.c_str(), &db, flags, nullptr);
  // Removes only a file this call has just made, never a database that was there before.
  if (rc != SQLITE_OK && made) ::unlink(hostPath.c_str());
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. It holds the error text, so
    // it is read first, and it still has to be closed.
    lastError_ = db ? sqlite3_extended_errcode(db) : rc;
    lastErrorText_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return lastError_;
  }
  sqlite3_extended_result_codes(db, 1);
  // Set before the schema is read, so that this read too waits for a lock held by another
  // connection.
  sqlite3_busy_timeout(db, busyTimeoutMs);
  // Reading the schema tells a database from any other file now rather than at the first statement.
  rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    lastError_ = sqlite3_extended_errcode(db);
    lastErrorText_ = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return lastError_;
  }
  conn_ = std::make_shared<Conn>();
  conn_->db = db;
  return SQLITE_OK;
}

void Database::Close() { conn_.reset(); }

sqlite3* Database::GetPtr() const { return conn_ ? conn_->db : nullptr; }

int Database::ExecuteSQL(std::string_view sql) {
  try {
    Exec(sql);
    return SQLITE_OK;
  } catch (const Exception& e) {
    // Exec has already recorded the error. This handler must come before the next one, which would
    // catch Exception as well, being its base.
    return e.Code();
  } catch (const std::exception& e) {
    // Anything that isn't an SQLite error, such as a failed allocation, has no code of its own and
    // is reported under this one.
    lastError_ = SQLITE_NOMEM;
    lastErrorText_ = e.what();
    return lastError_;
  }
}

Table Database::QuerySQL(std::string_view sql) {
  try {
    return Query(sql);
  } catch (const std::exception& e) {
    // Query has normally recorded its SQLite error by now, and that code must not be overwritten.
    if (lastError_ == 0) {
      lastError_ = SQLITE_NOMEM;
      lastErrorText_ = e.what();
    }
    return Table();
  }
}

int Database::Exec(std::string_view sql, const Params& params) {
  sqlite3* db = GetPtr();
  try {
    if (db == nullptr) throw NotOpen();
    // The result is the difference of this running total: 10 before and 13 after give 3. It covers
    // all the statements in the text and also counts rows changed by triggers.
    int64_t before = sqlite3_total_changes64(db);
    if (!params.empty()) {
      // With values the text must be a single statement, as Statement refuses a second one.
      Statement st(db, sql);
      st.BindAll(params);
      while (st.Step()) {
      }
    } else {
      // Without values a text may hold several statements, run in order.
      std::string text(sql);
      const char* p = text.c_str();
      const char* end = p + text.size();
      while (p < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        // Each statement is prepared only after the one before has run, so it can use a table
        // created earlier in the same text. If one fails, the earlier ones stay done unless the
        // text or the caller opened a transaction.
        int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &stmt, &tail);
        if (rc != SQLITE_OK) throw ErrorOf(db, rc);
        if (stmt == nullptr) break;  // only white space or comments left
        // SQLite would run it with NULL for every unbound parameter, so it is refused instead.
        if (sqlite3_bind_parameter_count(stmt) > 0) {
          sqlite3_finalize(stmt);
          throw Exception(SQLITE_RANGE, "statement takes values but none were given");
        }
        for (;;) {
          rc = sqlite3_step(stmt);
          // Rows are passed over; a SELECT given here runs to its end without a result.
          if (rc == SQLITE_ROW) continue;
          if (rc == SQLITE_DONE) break;
          Exception e = ErrorOf(db, rc);
          sqlite3_finalize(stmt);
          throw e;
        }
        sqlite3_finalize(stmt);
        p = tail;
      }
    }
    return static_cast<int>(sqlite3_total_changes64(db) - before);
  } catch (const Exception& e) {
    lastError_ = e.Code();
    lastErrorText_ = e.Text();
    throw;
  }
}

Table Database::Query(std::string_view sql, const Params& params) {
  try {
    // A closed database gives a null pointer here, which the constructor turns into the "not open"
    // error.
    Statement st(GetPtr(), sql);
    st.BindAll(params);
    Table t;
    int cols = st.ColumnCount();
    t.columns_.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      t.columns_.push_back(st.ColumnName(c));
    }
    while (st.Step()) {
      std::vector<std::string> row;
      std::vector<bool> nulls;
      row.reserve(static_cast<size_t>(cols));
      nulls.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        // Asked before ColumnText, because SQLite leaves the type undefined once a value has been
        // converted.
        bool isNull = st.ColumnIsNull(c);
        nulls.push_back(isNull);
        row.push_back(isNull ? std::string() : st.ColumnText(c));
      }
      // Rows and null flags are added in step; IsNull relies on the same index fitting both.
      t.rows_.push_back(std::move(row));
      t.nulls_.push_back(std::move(nulls));
    }
    return t;
  } catch (const Exception& e) {
    lastError_ = e.Code();
    lastErrorText_ = e.Text();
    throw;
  }
}

std::string Database::QueryScalar(std::string_view sql, const Params& params) {
  try {
    Statement st(GetPtr(), sql);
    st.BindAll(params);
    // No row and a NULL value both come back as an empty text. Further rows are ignored.
    if (!st.Step()) return {};
    return st.ColumnText(0);
  } catch (const Exception& e) {
    lastError_ = e.Code();
    lastErrorText_ = e.Text();
    throw;
  }
}

Statement Database::Prepare(std::string_view sql) {
  try {
    // Errors that Bind or Step raise later on this statement go straight to the caller and aren't
    // recorded in the Database.
    return Statement(GetPtr(), sql);
  } catch (const Exception& e) {
    lastError_ = e.Code();
    lastErrorText_ = e.Text();
    throw;
  }
}

int64_t Database::LastInsertRowId() const {
  sqlite3* db = GetPtr();
  return db ? sqlite3_last_insert_rowid(db) : 0;
}

// IMMEDIATE takes the write lock at once, so a busy database shows here, after the busy timeout,
// and not halfway through the changes. A second BEGIN inside an open transaction fails.
bool Database::BeginTransaction() { return ExecuteSQL("BEGIN IMMEDIATE") == SQLITE_OK; }

bool Database::CommitTransaction() { return ExecuteSQL("COMMIT") == SQLITE_OK; }

bool Database::RollbackTransaction() {
  sqlite3* db = GetPtr();
  if (db == nullptr) return false;
  // Counting this as success lets callers roll back after any failure without asking whether the
  // transaction is still there.
  if (sqlite3_get_autocommit(db)) return true;  // no transaction open (SQLite may have ended it)
  return ExecuteSQL("ROLLBACK") == SQLITE_OK;
}

bool Database::TableExists(std::string_view table) {
  // A match yields the text "1", so a result that isn't empty means found. Views have another type
  // and don't count. On a closed database this throws rather than answering false.
  return !QueryScalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE",
                      {std::string(table)})
              .empty();
}

bool Database::ColumnExists(std::string_view table, std::string_view column) {
  return !QueryScalar("SELECT 1 FROM pragma_table_info(?1) WHERE name=?2 COLLATE NOCASE",
                      {std::string(table), std::string(column)})
              .empty();
}

}  // namespace SQLite
