/*
 * Builds the Windows-like machine that the tests run against and gives them short ways to fill and
 * read its job database. Constructing a Machine maps two drive letters to host folders, writes the
 * install path to the registry and creates the database there, in that order because each step
 * uses the one before. From then on Windows paths are turned into host paths, and every query or
 * insert goes through its own short-lived connection to the one database file. The free functions
 * need no Machine, and the writing ones throw when a step fails, so a broken setup stops the test
 * instead of looking like a wrong result.
 */
#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "DataBackup/Steward/LocalDb.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace synctest {

// WAL mode is stored in the database file itself, so setting it once here holds for the
// connections opened later.
void CreateServiceSchema(const fs::path& path) {
  SQLite::Database db;
  if (db.Open(path.string()) != 0) throw std::runtime_error("cannot create " + path.string());
  // The tables as an installation brings them, at their final versions.
  steward::CreateServiceDb(db, steward::SchemaLevel::Final);
  db.Exec("PRAGMA journal_mode=WAL");
}

// Goes through UTF-16 LE bytes for both UTF-16 forms. For "A" these are 41 00: encoding 2 gives FF
// FE 41 00, encoding 1 swaps each pair and gives FE FF 00 41. Any number other than 1 to 3 falls
// to the CP949 branch, which has no mark and throws for text that cannot be converted.
std::string EncodeText(const std::string& utf8, int encoding) {
  std::string le = plat::Utf8ToUtf16LeBytes(utf8);
  switch (encoding) {
    case 1:
      for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
      return "\xFE\xFF" + le;
    case 2: return "\xFF\xFE" + le;
    case 3: return "\xEF\xBB\xBF" + utf8;
    default: {
      auto ansi = plat::Utf8ToCodePage(utf8, "CP949");
      if (!ansi) throw std::runtime_error("CP949 conversion failed");
      return *ansi;
    }
  }
}

// A failed open leaves the stream in a failed state, so the single check after the write covers
// opening as well.
void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A path that does not exist is not an error for remove_all, so this may be called on something
// already gone.
void RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) throw std::runtime_error("cannot remove " + p.string());
}

// Removes an earlier file first, since CREATE TABLE would fail on a table that is already there.
// Memo is not filled and stays NULL.
void MakeCompanyFile(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& companies) {
  fs::create_directories(p.parent_path());
  fs::remove(p);
  SQLite::Database db;
  if (db.Open(p.string()) != 0) throw std::runtime_error("cannot create " + p.string());
  db.Exec("CREATE TABLE CompT (CompCd TEXT, CompNm TEXT, Memo TEXT)");
  // Bound parameters keep a name such as O'Neil intact without quoting.
  for (const auto& [code, name] : companies) db.Exec("insert into CompT (CompCd, CompNm) values (?, ?)", {code, name});
}

void SetRegistry(const std::string& key, const std::string& name, const std::string& value) {
  auto k = plat::RegKey::Create(plat::Hive::LocalMachine, key);
  if (!k || !k->SetString(name, value)) throw std::runtime_error("cannot write registry key " + key);
}

// The drives must be mapped before the first Folder call, because Host looks the letter up and
// throws when it has no mapping. The root member is already constructed when this body runs.
Machine::Machine() {
  plat::winpath::SetDrive('C', root.Folder("driveC"));
  plat::winpath::SetDrive('D', root.Folder("driveD"));
  SetRegistry("SOFTWARE\\Vaultory\\BackupMgr", "path", "C:\\Vaultory");
  db_ = Folder("C:\\Vaultory") / "BackupService.db3";
  CreateServiceSchema(db_);
}

// Only computes a path and creates nothing. "C:\Vaultory\Update.ini" becomes the folder of drive C
// plus "Vaultory" plus "Update.ini", and "C:" alone gives the drive folder. A string shorter than
// two characters throws std::out_of_range.
fs::path Machine::Host(const std::string& windowsPath) const {
  // Drive folders are known; the rest of the path need not exist yet.
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windowsPath.at(0))));
  auto base = plat::winpath::DriveFolder(letter);
  if (!base) throw std::runtime_error("drive not mapped: " + windowsPath);
  fs::path p = *base;
  std::string rest = windowsPath.substr(2);
  size_t i = 0;
  // Splits at backslashes and skips empty parts, so a leading, doubled or trailing backslash adds
  // nothing. After the last part i is one past the end, which ends the loop.
  while (i < rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) p /= rest.substr(i, j - i);
    i = j + 1;
  }
  return p;
}

fs::path Machine::Folder(const std::string& windowsPath) const {
  fs::path p = Host(windowsPath);
  fs::create_directories(p);
  return p;
}

// Gives a new connection on each call, so a test sees what is committed in the file and not the
// state of some earlier connection.
SQLite::Database Machine::Db() const {
  SQLite::Database db;
  if (db.Open(db_.string(), SQLite::OpenMode::ReadWrite) != 0) throw std::runtime_error("cannot open job database");
  return db;
}

std::string Machine::Scalar(const std::string& sql, const SQLite::Params& params) const {
  auto db = Db();
  return db.QueryScalar(sql, params);
}

// atoi turns an empty or non-numeric result into 0, so an expected 0 can also mean that there was
// no value.
int Machine::Int(const std::string& sql, const SQLite::Params& params) const {
  return std::atoi(Scalar(sql, params).c_str());
}

// Returns each value as text, which is why the tests compare numbers as "1" or "0". An empty
// result gives an empty list.
std::vector<std::vector<std::string>> Machine::Rows(const std::string& sql, const SQLite::Params& params) const {
  auto db = Db();
  SQLite::Table t = db.Query(sql, params);
  std::vector<std::vector<std::string>> rows;
  if (t.GoFirst()) {
    do {
      std::vector<std::string> r;
      for (int c = 0; c < t.GetColCount(); ++c) r.push_back(t.Get(c));
      rows.push_back(std::move(r));
    } while (t.GoNext());
  }
  return rows;
}

// The caller chooses the number, so gaps and deleted rows can be set up at will. An empty lastDt
// becomes a fixed 20-digit stamp shared by the seeded rows.
int Machine::AddJob(int seq, const std::string& name, int type, int del, const std::string& lastDt) {
  auto db = Db();
  db.Exec("insert into BACKUP_JOB (Seq, JobName, Type, Src_Ext, UseYN, Del, LastDt) values (?, ?, ?, '*.*', 1, ?, ?)",
          {int64_t{seq}, name, int64_t{type}, int64_t{del}, lastDt.empty() ? "20250101000000000001" : lastDt});
  return seq;
}

// Detail numbers are unique over the whole table and do not restart for each job, so seq must
// differ even between jobs.
void Machine::AddDetail(int jobSeq, int seq, const std::string& dir, const std::string& code, const std::string& name,
                        int master, int schType, const std::string& schTime, int del, int useYN, int forever) {
  auto db = Db();
  db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq, Seq, Dir, CompCode, CompName, UseYN, SchTime, SchType, Master, "
          "ForeverYN, Del, LastDt) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '20250101000000000001')",
          {int64_t{jobSeq}, int64_t{seq}, dir, code, name, int64_t{useYN}, schTime, int64_t{schType}, int64_t{master},
           int64_t{forever}, int64_t{del}});
}

}  // namespace synctest
