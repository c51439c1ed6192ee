#pragma once
// Dumps of a database for comparisons in tests: the raw schema, a normalised schema and rows.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/Dbshim/Dbshim.h"

namespace dbdump {

// Every sqlite_master row as "type|name|tbl_name|sql", sorted.
inline std::vector<std::string> RawSchema(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Table t = db.Query("SELECT type, name, tbl_name, ifnull(sql,'') FROM sqlite_master ORDER BY type, name");
  for (bool m = t.GoFirst(); m; m = t.GoNext()) out.push_back(t.Get(0) + "|" + t.Get(1) + "|" + t.Get(2) + "|" + t.Get(3));
  return out;
}

// Per table: its columns (name, declared type, not-null, default, key) in order and its indexes
// (name, unique, the indexed columns, "<expr>" for an expression).
inline std::map<std::string, std::string> NormalSchema(SQLite::Database& db, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  SQLite::Table tables = db.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  for (bool m = tables.GoFirst(); m; m = tables.GoNext()) {
    std::string table = tables.Get(0);
    if (skip.count(table)) continue;
    std::string desc;
    SQLite::Table cols = db.Query("SELECT name, upper(type), \"notnull\", ifnull(dflt_value,'-'), pk FROM pragma_table_info(?)", {table});
    for (bool c = cols.GoFirst(); c; c = cols.GoNext()) {
      desc += cols.Get(0) + " " + cols.Get(1) + " nn" + cols.Get(2) + " d" + cols.Get(3) + " pk" + cols.Get(4) + "; ";
    }
    std::set<std::string> idx;
    SQLite::Table indexes = db.Query("SELECT name, \"unique\" FROM pragma_index_list(?)", {table});
    for (bool i = indexes.GoFirst(); i; i = indexes.GoNext()) {
      std::string name = indexes.Get(0);
      std::string e = "index " + (name.rfind("sqlite_autoindex", 0) == 0 ? std::string("auto") : name) + " u" + indexes.Get(1) + " (";
      SQLite::Table ic = db.Query("SELECT ifnull(name,'<expr>') FROM pragma_index_info(?) ORDER BY seqno", {name});
      for (bool k = ic.GoFirst(); k; k = ic.GoNext()) e += ic.Get(0) + ",";
      idx.insert(e + ")");
    }
    for (const auto& e : idx) desc += e + "; ";
    out[table] = desc;
  }
  return out;
}

// All rows of a table in rowid order, each as "rowid:" and its values ("\\N" for NULL) joined by '|'.
inline std::vector<std::string> Rows(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Table t = db.Query("SELECT rowid, * FROM [" + table + "] ORDER BY rowid");
  for (bool m = t.GoFirst(); m; m = t.GoNext()) {
    std::string r;
    for (int c = 0; c < t.GetColCount(); ++c) r += (t.IsNull(c) ? std::string("\\N") : t.Get(c)) + "|";
    out.push_back(r);
  }
  return out;
}

// Every table's rows.
inline std::map<std::string, std::vector<std::string>> AllRows(SQLite::Database& db) {
  std::map<std::string, std::vector<std::string>> out;
  SQLite::Table tables = db.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  for (bool m = tables.GoFirst(); m; m = tables.GoNext()) out[tables.Get(0)] = Rows(db, tables.Get(0));
  return out;
}

}  // namespace dbdump
