#pragma once
// SQLite wrapper: connections, prepared statements with bound values, whole result tables,
// transactions with rollback. Errors of the throwing calls are SQLite::Exception.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite {

class Exception : public std::runtime_error {
 public:
  Exception(int code, std::string text);
  int Code() const { return code_; }             // SQLite result code (extended)
  const std::string& Text() const { return text_; }

 private:
  int code_;
  std::string text_;
};

// A bound value: NULL, integer, real or text (UTF-8). Text is never pasted into SQL.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Params = std::vector<Value>;

// Whole result set held in memory. NULL columns read as "" (GetValue never returns null).
class Table {
 public:
  Table() = default;
  virtual ~Table() = default;
  Table(const Table&) = default;
  Table& operator=(const Table&) = default;

  bool GoFirst();            // false on an empty result
  bool GoNext();             // false after the last row
  const char* GetValue(int column) const;           // "" for NULL or out of range
  std::string Get(int column) const;                // same, as a string
  std::string Get(std::string_view columnName) const;
  int64_t GetInt64(int column) const;               // text to integer, 0 for NULL
  bool IsNull(int column) const;
  int GetColCount() const { return static_cast<int>(columns_.size()); }
  int GetRowCount() const { return static_cast<int>(rows_.size()); }
  int GetCurRow() const { return cur_; }
  const std::vector<std::string>& ColumnNames() const { return columns_; }

 private:
  friend class Database;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::vector<bool>> nulls_;
  int cur_ = -1;
};

class TablePtr {
 public:
  TablePtr() = default;
  explicit TablePtr(std::shared_ptr<Table> t) : t_(std::move(t)) {}
  Table& operator()() const { return *t_; }
  explicit operator bool() const { return static_cast<bool>(t_); }

 private:
  std::shared_ptr<Table> t_;
};

enum class OpenMode {
  ReadWriteCreate,  // create the file when missing
  ReadWrite,        // the file must exist
  ReadOnly,
};

// A prepared statement on a Database. Parameters are 1-based as in SQLite.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);  // throws Exception
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;

  Statement& Bind(int index, const Value& v);
  Statement& BindAll(const Params& params);
  bool Step();                       // true when a row is ready; throws on error
  void Reset();                      // keeps the bindings
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  std::string ColumnText(int col) const;  // "" for NULL
  int64_t ColumnInt64(int col) const;
  bool ColumnIsNull(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A connection. Copies share one connection (the last copy closes it).
class Database {
 public:
  Database() = default;
  virtual ~Database();
  Database(const Database&) = default;
  Database& operator=(const Database&) = default;

  // 0 on success, else the SQLite code (also kept as GetLastError()). Sets the busy time-out.
  int Open(const std::string& hostPath, OpenMode mode = OpenMode::ReadWriteCreate, int busyTimeoutMs = 30000);
  void Close();
  bool IsOpen() const { return static_cast<bool>(conn_); }

  // Legacy forms: return the SQLite code / an empty table on error, never throw.
  int ExecuteSQL(std::string_view sql);
  Table QuerySQL(std::string_view sql);

  // Throwing forms with bound values. Exec returns the number of changed rows.
  int Exec(std::string_view sql, const Params& params = {});
  Table Query(std::string_view sql, const Params& params = {});
  // First column of the first row, or "" when there is no row.
  std::string QueryScalar(std::string_view sql, const Params& params = {});
  Statement Prepare(std::string_view sql);
  int64_t LastInsertRowId() const;

  // Transactions. Begin uses BEGIN IMMEDIATE so that writers queue on the busy time-out.
  bool BeginTransaction();
  bool CommitTransaction();
  bool RollbackTransaction();

  bool TableExists(std::string_view table);
  bool ColumnExists(std::string_view table, std::string_view column);

  sqlite3* GetPtr() const;
  int GetLastError() const { return lastError_; }
  const std::string& GetLastErrorText() const { return lastErrorText_; }
  void ClearError() { lastError_ = 0; lastErrorText_.clear(); }

 private:
  struct Conn;
  std::shared_ptr<Conn> conn_;
  int lastError_ = 0;
  std::string lastErrorText_;
};

// Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows on any exception.
template <typename Fn>
auto InTransaction(Database& db, Fn&& fn) -> decltype(fn()) {
  if (!db.BeginTransaction()) throw Exception(db.GetLastError(), "BEGIN failed: " + db.GetLastErrorText());
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      if (!db.CommitTransaction()) throw Exception(db.GetLastError(), "COMMIT failed: " + db.GetLastErrorText());
    } else {
      auto r = fn();
      if (!db.CommitTransaction()) throw Exception(db.GetLastError(), "COMMIT failed: " + db.GetLastErrorText());
      return r;
    }
  } catch (...) {
    db.RollbackTransaction();
    throw;
  }
}

// Product database cipher service: converts a product database file in place between the
// protected form and plain SQLite (through a helper program; the key is a setting).
bool EncryptDB(const std::string& hostPath);
bool DecryptDB(const std::string& hostPath);

}  // namespace SQLite
