/*
 * Keeps the job and run log tables of several PCs in step through snapshot zips in the user's
 * cloud container. PrepareUpload copies the tables into a stamped database and zips it;
 * UploadSyncTable sends the zip, records it as held and prunes the container. CheckSyncTable
 * compares the newest snapshot with the local state and uploads, loads through LoadSnapshotZip, or
 * leaves things alone. Its choice rests on the local stamp and two TABLE_SYNC rows, the held
 * stamps and the digest of the job tables, which must be written together with the data they
 * describe.
 */
#include "DataBackup/Steward/session/VoSyncManager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "DataBackup/Steward/session/SnapshotZip.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/winpath.h"

namespace steward {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ helpers

namespace {

// These names go into SQL as text, which is sound only because they are fixed here.
constexpr const char* kTables[] = {"BACKUP_JOB", "BACKUP_JOB_DETAIL", "BACKUP_START_LOG", "BACKUP_START_LOG_DETAIL"};

// A path that cannot be mapped to the host comes back empty, which PrepareUpload and
// RemoveSnapshotLeftovers test for before touching a folder.
fs::path HostOf(const std::string& windowsPath) { return plat::winpath::ToHost(windowsPath).value_or(fs::path()); }

std::vector<std::string> Columns(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> cols;
  auto t = db.Query("select name from pragma_table_info(?)", {table});
  if (t.GoFirst()) do {
      cols.push_back(t.Get(0));
    } while (t.GoNext());
  return cols;
}

// The columns of `table` in dst that src also has (names compared without case).
std::vector<std::string> SharedColumns(SQLite::Database& src, SQLite::Database& dst, const std::string& table) {
  // The result keeps the order and spelling of dst; src only decides which names stay. Snapshots
  // with more or fewer columns can thus still be copied.
  std::set<std::string> have;
  for (auto& c : Columns(src, table)) have.insert(plat::ToLowerAscii(c));
  std::vector<std::string> cols;
  for (auto& c : Columns(dst, table))
    if (have.count(plat::ToLowerAscii(c))) cols.push_back(c);
  return cols;
}

// Turns the names a and b into "[a],[b]"; an empty list gives an empty string, so callers check
// for that before building SQL.
std::string JoinColumns(const std::vector<std::string>& cols) {
  std::string list;
  for (size_t i = 0; i < cols.size(); ++i) list += (i ? ",[" : "[") + cols[i] + "]";
  return list;
}

// The stamps of the snapshots whose content the local tables hold (made here or loaded here),
// oldest first: a TABLE_SYNC row of their own beside the stamp.
constexpr const char* kHeldName = "SyncHeld";

std::vector<std::string> ReadHeldStamps(SQLite::Database& service, const std::string& user) {
  std::string text = service.QueryScalar("select Version from TABLE_SYNC where Name=? and ID=?",
                                         {std::string(kHeldName), user});
  std::vector<std::string> out;
  // Stamps are parted by blanks. A doubled blank gives end == at and adds nothing, and a missing
  // row reads as empty text, so no stamps.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether one of the held stamps stands for `time`.
bool Holds(const std::vector<std::string>& held, uint64_t time) {
  // Compared by the time they stand for, not as text, so two spellings of one time match.
  return std::any_of(held.begin(), held.end(), [&](const std::string& h) { return StampTime(h) == time; });
}

// Reads the list, changes it and writes it back. Both callers do this inside a transaction, so the
// list changes together with the job record written beside it.
void AddHeldStamp(SQLite::Database& service, const std::string& user, const std::string& stamp) {
  std::vector<std::string> held = ReadHeldStamps(service, user);
  // A stamp added again moves to the end as the newest instead of appearing twice; the trim below
  // then drops the oldest, at the front, beyond kSnapshotKeep.
  held.erase(std::remove(held.begin(), held.end(), stamp), held.end());
  held.push_back(stamp);
  if (held.size() > kSnapshotKeep) held.erase(held.begin(), held.end() - kSnapshotKeep);
  std::string text;
  for (const auto& h : held) text += (text.empty() ? "" : " ") + h;
  service.Exec("insert  or replace into TABLE_SYNC (Name,Version,ID) values (?,?,?)", {std::string(kHeldName), text, user});
}

// The job tables as this PC last made or loaded them: the stamp and a digest of their rows
// (TABLE_SYNC "SyncJobs"). A PC whose stamp is one it holds and whose job tables still have that
// digest has changed nothing since: it has nothing unsent.
constexpr const char* kJobsName = "SyncJobs";

// SHA-256 (hex) of every column but LastDt of BACKUP_JOB and BACKUP_JOB_DETAIL, rows by Seq:
// what the user saves, not when.
std::string JobTablesDigest(SQLite::Database& db) {
  std::string bytes;
  for (const char* table : {"BACKUP_JOB", "BACKUP_JOB_DETAIL"}) {
    std::string list;
    for (const auto& c : Columns(db, table))
      if (plat::ToLowerAscii(c) != "lastdt") list += (list.empty() ? "[" : ",[") + c + "]";
    auto t = db.Query("select " + list + " from [" + table + "] order by Seq");
    bytes += table;
    if (t.GoFirst()) do {
        for (int i = 0; i < t.GetColCount(); ++i) {
          // The length before each value keeps neighbours apart: "ab","c" gives V2:abV1:c and
          // "a","bc" gives V1:aV2:bc. NULL is N0: and an empty string V0:, so they differ too.
          // Changing this format makes stored digests stop matching, and unchanged tables would
          // then count as changed.
          const std::string v = t.IsNull(i) ? "" : t.Get(i);
          bytes += (t.IsNull(i) ? "N" : "V") + std::to_string(v.size()) + ":" + v;
        }
        bytes += ';';
      } while (t.GoNext());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Stored as the stamp, a blank and the digest. NothingUnsent splits at the first blank, so a stamp
// must not contain one.
void WriteJobsSeen(SQLite::Database& service, const std::string& user, const std::string& stamp,
                   const std::string& digest) {
  service.Exec("insert  or replace into TABLE_SYNC (Name,Version,ID) values (?,?,?)",
               {std::string(kJobsName), stamp + " " + digest, user});
}

// True when the local stamp is one this PC holds and the job tables are as they were when it
// made or loaded that snapshot (a record from before the digest was kept counts as unchanged).
bool NothingUnsent(SQLite::Database& service, const std::string& user, const std::string& L,
                   const std::vector<std::string>& held) {
  const uint64_t local = StampTime(L);
  // Without a readable stamp, or with one this PC does not hold, the answer is false: the tables
  // may contain work that no snapshot has.
  if (local == 0 || !Holds(held, local)) return false;
  const std::string seen = service.QueryScalar("select Version from TABLE_SYNC where Name=? and ID=?",
                                               {std::string(kJobsName), user});
  const size_t blank = seen.find(' ');
  // A record without a digest, or one made for another stamp, says nothing about the present
  // tables, so no digest is computed for it.
  if (blank == std::string::npos || StampTime(seen.substr(0, blank)) != local) return true;
  return seen.substr(blank + 1) == JobTablesDigest(service);
}

// One job as the reports below need it. `del` stays text: "2" is deleted, "1" parked by a rebuild,
// and 0 marks the jobs in use.
struct JobRow {
  int64_t seq = 0;
  std::string name, del;
  std::string Label() const { return std::to_string(seq) + " '" + name + "'"; }
};

std::vector<JobRow> JobList(SQLite::Database& db) {
  std::vector<JobRow> out;
  auto t = db.Query("select Seq, JobName, Del from BACKUP_JOB order by Seq");
  if (t.GoFirst()) do {
      out.push_back({t.GetInt64(0), t.Get(1), t.Get(2)});
    } while (t.GoNext());
  return out;
}

// The pointer leads into `jobs` and is good only while that vector lives unchanged; null when no
// job has that Seq.
const JobRow* FindJob(const std::vector<JobRow>& jobs, int64_t seq) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const JobRow& j) { return j.seq == seq; });
  return it == jobs.end() ? nullptr : &*it;
}

// What happens to a column on the way: nullopt keeps the source value.
using Override = std::function<std::optional<SQLite::Value>(const std::string& column, sqlite3_stmt* row, int index)>;

// Copies the rows of `table` (with `where`, our own text) from src into dst, in the columns of
// dst that src also has; every value bound, types kept. Returns the rows copied.
int64_t CopyRows(SQLite::Database& src, SQLite::Database& dst, const std::string& table, const std::string& where,
                 const Override& change = {}, const std::function<void(int64_t)>& progress = {}) {
  // The same list serves the select and the insert, so column i of a row read is parameter i + 1
  // of the insert.
  std::vector<std::string> cols = SharedColumns(src, dst, table);
  // Without a common column nothing is copied and this is no error; the caller sees 0 rows.
  if (cols.empty()) return 0;
  const std::string list = JoinColumns(cols);
  std::string marks;
  for (size_t i = 0; i < cols.size(); ++i) marks += i ? ",?" : "?";
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* ins = nullptr;
  std::string selSql = "select " + list + " from [" + table + "]" + where;
  std::string insSql = "insert into [" + table + "] (" + list + ") values (" + marks + ")";
  if (sqlite3_prepare_v2(src.GetPtr(), selSql.c_str(), -1, &sel, nullptr) != SQLITE_OK)
    throw SQLite::Exception(sqlite3_errcode(src.GetPtr()), sqlite3_errmsg(src.GetPtr()));
  if (sqlite3_prepare_v2(dst.GetPtr(), insSql.c_str(), -1, &ins, nullptr) != SQLITE_OK) {
    sqlite3_finalize(sel);
    throw SQLite::Exception(sqlite3_errcode(dst.GetPtr()), sqlite3_errmsg(dst.GetPtr()));
  }
  int64_t n = 0;
  int rc;
  while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      std::optional<SQLite::Value> v = change ? change(cols[i], sel, i) : std::nullopt;
      if (!v) {
        // Binds the value with its SQLite type, so integers, blobs and NULL arrive as they were
        // instead of as text.
        sqlite3_bind_value(ins, i + 1, sqlite3_column_value(sel, i));
      } else if (auto* s = std::get_if<std::string>(&*v)) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, needed because `v` is gone before the
        // insert is stepped.
        sqlite3_bind_text(ins, i + 1, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (auto* k = std::get_if<int64_t>(&*v)) {
        sqlite3_bind_int64(ins, i + 1, *k);
      } else {
        sqlite3_bind_null(ins, i + 1);
      }
    }
    if (sqlite3_step(ins) != SQLITE_DONE) {
      // The error is taken before the statements are finalized, as later calls on the connection
      // may replace its code and text.
      SQLite::Exception e(sqlite3_errcode(dst.GetPtr()), sqlite3_errmsg(dst.GetPtr()));
      sqlite3_finalize(sel);
      sqlite3_finalize(ins);
      throw e;
    }
    // Reset leaves the old bindings in place, but each parameter is bound again for the next row,
    // so no value carries over.
    sqlite3_reset(ins);
    ++n;
    if (progress) progress(n);
  }
  // The loop ends on SQLITE_DONE or on a read error. For the latter the rows copied so far stay
  // inserted; LoadSnapshotZip runs this in a transaction so that the exception takes them back.
  int code = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(src.GetPtr());
  std::string text = code == SQLITE_OK ? "" : sqlite3_errmsg(src.GetPtr());
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
  if (code != SQLITE_OK) throw SQLite::Exception(code, text);
  return n;
}

// The snapshot's tables and the columns every row is read by.
bool SnapshotSchemaOk(SQLite::Database& snap, std::string* why) {
  // The file came from the container, so its structure is checked before any row is read from it.
  if (snap.QueryScalar("pragma quick_check") != "ok") {
    *why = "quick_check";
    return false;
  }
  // Only columns the rebuild or its queries cannot do without; others may be missing, since
  // CopyRows works with the shared ones.
  const std::map<std::string, std::vector<std::string>> need = {
      {"BACKUP_JOB", {"Seq", "Del"}},
      {"BACKUP_JOB_DETAIL", {"Seq", "JobSeq", "Del"}},
      {"BACKUP_START_LOG", {"Seq"}},
      {"BACKUP_START_LOG_DETAIL", {"Seq", "StartSeq", "Result"}}};
  for (const auto& [table, cols] : need) {
    if (!snap.TableExists(table)) {
      *why = "no table " + table;
      return false;
    }
    for (const auto& c : cols)
      if (!snap.ColumnExists(table, c)) {
        *why = "no column " + table + "." + c;
        return false;
      }
  }
  return true;
}

// Extracts the zip's first entry to `out` (a fixed name), reading at most the cap.
bool ExtractFirstEntry(const fs::path& zipPath, const fs::path& out, std::string* why) {
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    *why = "zip open error";
    return false;
  }
  bool ok = false;
  const char* entry = zip_get_num_entries(z, 0) >= 1 ? zip_get_name(z, 0, 0) : nullptr;
  std::string_view name = entry != nullptr ? entry : "";
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find(':') != std::string_view::npos) {
    // Only a plain file name is taken; it is written under the fixed name all the same.
    *why = "entry name refused: " + std::string(name);
  } else if (zip_get_num_entries(z, 0) >= 1) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A declared size over the cap is refused before anything is written. The size may be absent,
    // so the bytes are also counted while they are read.
    if (zip_stat_index(z, 0, 0, &st) == 0 && (!(st.valid & ZIP_STAT_SIZE) || st.size <= kSnapshotMaxBytes)) {
      if (zip_file_t* f = zip_fopen_index(z, 0, 0)) {
        std::ofstream o(out, std::ios::binary | std::ios::trunc);
        char buf[65536];
        uint64_t total = 0;
        ok = true;
        for (;;) {
          zip_int64_t n = zip_fread(f, buf, sizeof buf);
          if (n < 0) {
            ok = false;
            *why = "zip read error";
            break;
          }
          if (n == 0) break;
          total += static_cast<uint64_t>(n);
          // Checked before the write, so the file on disk never exceeds the cap, even for a
          // moment.
          if (total > kSnapshotMaxBytes) {
            ok = false;
            *why = "entry larger than the cap";
            break;
          }
          o.write(buf, n);
        }
        zip_fclose(f);
        // The stream remembers an earlier failed write, for instance on a full disk, and flush
        // reports it here.
        if (!o.flush()) ok = false;
      } else {
        *why = "zip entry open error";
      }
    } else {
      *why = "entry larger than the cap";
    }
  } else {
    *why = "empty zip";
  }
  // The archive was only read, so it is closed without writing. Whatever made the extraction fail,
  // the partial file is removed next.
  zip_discard(z);
  if (!ok) {
    std::error_code ec;
    fs::remove(out, ec);
  }
  return ok;
}

// A consistent copy of a database that may be in use (SQLite's online backup).
// The copy holds the user's records: made private (as the live databases) before anything is
// written to it, and never through a link left under its name.
void SafetyCopy(SQLite::Database& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  // O_EXCL fails if something took the name since the removal, and O_NOFOLLOW refuses a link.
  // SQLite then opens the existing empty file, which keeps its 0600 mode.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogLine("safety copy failed: " + to.string());
    return;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* dest = nullptr;
  if (sqlite3_open(to.c_str(), &dest) == SQLITE_OK) {
    if (sqlite3_backup* b = sqlite3_backup_init(dest, "main", from.GetPtr(), "main")) {
      // -1 copies all pages in one step, so the copy shows a single state of the source.
      sqlite3_backup_step(b, -1);
      sqlite3_backup_finish(b);
    }
  }
  // The backup calls leave their error in the destination connection, and a failed open leaves its
  // own there too, so one check covers both. A failure is only logged; callers go on.
  int rc = sqlite3_errcode(dest);
  sqlite3_close(dest);
  if (rc != SQLITE_OK) LogLine("safety copy failed: " + to.string());
}

}  // namespace

// ------------------------------------------------------------------ manager

VoSyncManager::VoSyncManager(AgentSession& session, SnapshotSplash* splash) : m_session(session), m_splash(splash) {
  m_fileDb = OpenIdleDb(LocalDb::File);  // held for the manager's life, as the automatic login holds its own
}

VoSyncManager::~VoSyncManager() = default;

// A failure to write the row goes to the file log and no further, so reporting an error does not
// break the operation that reports it.
void VoSyncManager::WriteErrorLog(const std::string& text) {
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    WriteErrorLogRow(db, text, 0, 0, m_session.GetTimeStamp());
  } catch (const std::exception& e) {
    LogLine(std::string("ERROR_LOG: ") + e.what());
  }
}

void VoSyncManager::SendLog(const std::string& text) {
  std::vector<STR_LOG_INFO> records{
      MakeLogInfo(m_session.GetUserId(), m_session.m_strProductCode, m_session.GetTimeStampMs(), 1, text, 1)};
  relaycall::SetText(records[0].gubunNm, "백업");
  m_session.SetLogInfoList(records);
}

// Makes the snapshot database and its zip but sends nothing, so StartSnapshotUpload can run it on
// another thread. The results pass to UploadSyncTable in m_uploadTime, m_zipName and m_digest.
bool VoSyncManager::PrepareUpload() {
  // Set to failed first, so that each early return below counts as a failure; 1 is set only at the
  // end, once the zip exists. 0 means nothing has been prepared.
  m_prepared = -1;
  LogLine("UploadSyncTable Start");
  const fs::path folder = HostOf(GetSyncFolder());
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // One time serves as both the local stamp and the zip's name, which lets CheckSyncTable compare
  // the two later.
  const std::string T = m_session.GetServerTime();
  const fs::path dbPath = folder / kSnapshotDbName;
  const std::string zipName = "syncsyn_" + T + "_DB.zip";
  const fs::path zipPath = HostOf(vo::GetInstallPath() + zipName);
  std::string digest;  // of the job tables the snapshot holds
  try {
    fs::remove(dbPath, ec);
    SQLite::Database snap;
    if (snap.Open(dbPath.string(), SQLite::OpenMode::ReadWriteCreate) != 0)
      throw SQLite::Exception(snap.GetLastError(), snap.GetLastErrorText());
    CreateSnapshotTables(snap);
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    // The stamp moves before the upload is known to work. If the upload fails, the local stamp
    // differs from the newest held snapshot, and the next CheckSyncTable sends again.
    WriteSyncStamp(service, T, m_session.GetUserId());
    // One insert ... select per table into the attached snapshot, read in one transaction.
    std::vector<std::string> copies;
    for (const std::string table : kTables) {
      const std::vector<std::string> shared = SharedColumns(service, snap, table);
      if (shared.empty()) continue;
      // Only detail rows with Result 1 travel; LoadSnapshotZip applies the same condition when it
      // reads them.
      const std::string where = table == "BACKUP_START_LOG_DETAIL" ? " where Result=1" : "";
      // A table whose columns are the snapshot's, in its order, is copied whole as its records stand.
      if (where.empty() && shared == Columns(service, table) && shared == Columns(snap, table)) {
        // "select *" pairs columns by position, so it is used only when both tables have the same
        // names in the same order; otherwise the columns are listed by name.
        copies.push_back("insert into snap.[" + table + "] select * from main.[" + table + "]");
        continue;
      }
      const std::string list = JoinColumns(shared);
      copies.push_back("insert into snap.[" + table + "] (" + list + ") select " + list + " from main.[" + table + "]" +
                       where);
    }
    snap.Close();
    service.Exec("attach database ? as snap", {dbPath.string()});
    try {
      // No journal and no syncing for the attached file: it is rebuilt on each run and deleted on
      // failure, so there is nothing worth recovering. Both are set before the transaction begins.
      service.Exec("pragma snap.journal_mode=off");
      service.Exec("pragma snap.synchronous=off");
      service.Exec("begin");
      for (const auto& sql : copies) service.Exec(sql);
      // Taken inside the same transaction as the copies, so it describes exactly the job rows that
      // went into the snapshot.
      digest = JobTablesDigest(service);
      service.Exec("commit");
    } catch (...) {
      // The rollback comes first because SQLite does not detach a database while a transaction is
      // using it.
      service.ExecuteSQL("rollback");
      service.ExecuteSQL("detach database snap");
      throw;
    }
    service.Exec("detach database snap");
  } catch (const std::exception& e) {
    LogLine(std::string("UploadSyncTable: ") + e.what());
    SendLog("백업 정보파일생성 실패");
    fs::remove(dbPath, ec);
    return false;
  }
  // The zip: one entry "SynDB.db3", bzip2.
  if (!WriteBzip2Zip(zipPath, kSnapshotDbName, dbPath, &SnapshotPieceCache())) {
    LogLine("UploadSyncTable: the zip cannot be made");
    fs::remove(zipPath, ec);
    fs::remove(dbPath, ec);
    return false;
  }
  m_uploadTime = T;
  m_zipName = zipName;
  m_digest = digest;
  m_prepared = 1;
  return true;
}

// Returns 1 when the zip was sent, else 0. Uses what PrepareUpload left, or runs it now when
// nothing is prepared.
int VoSyncManager::UploadSyncTable() {
  if (m_prepared == 0) PrepareUpload();
  if (m_prepared < 0) return 0;
  // Used up here, so another call on this manager makes a fresh snapshot instead of sending files
  // that are removed below.
  m_prepared = 0;
  LogLine("UploadSyncTable Send");
  const std::string T = m_uploadTime;
  const std::string zipName = m_zipName;
  const std::string digest = m_digest;
  const fs::path dbPath = HostOf(GetSyncFolder()) / kSnapshotDbName;
  const fs::path zipPath = HostOf(vo::GetInstallPath() + zipName);
  std::error_code ec;
  if (m_session.UploadFile(zipPath.string(), zipName, 0, nullptr) != 1) {
    std::string text = "[Sync DB]  Error " + m_session.GetLastError();
    LogLine(text);
    WriteErrorLog(text);
    fs::remove(zipPath, ec);
    fs::remove(dbPath, ec);
    return 0;
  }
  std::vector<std::string> held;
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    SQLite::InTransaction(service, [&] {
      // Recorded only after the upload worked. The digest is the one from the preparation, not a
      // new one: a job changed while the zip was on its way then still shows up as unsent.
      AddHeldStamp(service, m_session.GetUserId(), T);
      WriteJobsSeen(service, m_session.GetUserId(), T, digest);
    });
    held = ReadHeldStamps(service, m_session.GetUserId());
  } catch (const std::exception& e) {
    LogLine(std::string("UploadSyncTable: ") + e.what());
  }
  // This snapshot is the newest: ones named after it (by a server clock that was ahead, or has
  // gone back since) go when this PC has seen them (made or loaded here, or outweighed by the
  // login's check); one it has not seen is another PC's news and stays. Then the newest 30 stay,
  // by the time their names stand for.
  QVAzure cloud;
  std::vector<std::string> names;
  // Without a list nothing is pruned, but the upload still counts as done.
  if (cloud.ListBlobs(m_session.GetUserId(), names)) {
    const uint64_t mine = StampTime(T);
    std::vector<SnapshotName> kept;
    for (auto& n : OrderSnapshots(names)) {
      // With this snapshot at 12:00, one named 12:05 is removed if it was held or outweighed, and
      // kept if not. Left in place, a seen one would go on being taken for the newest.
      if (n.time > mine && n.name != zipName) {
        const bool seen = m_outweighed.count(n.name) != 0 || Holds(held, n.time);
        if (!seen) {
          LogLine("UploadSyncTable: " + n.name + " is named after this snapshot (" + T +
                  ") and was not seen here (another PC's): kept");
        } else {
          LogLine("UploadSyncTable: " + n.name + " is named after this snapshot (" + T + "), removed");
          // A nonzero result drops the name from the list; otherwise it is kept and counted in the
          // pruning below.
          if (m_session.DeleteBlob(n.name) != 0) continue;
        }
      }
      kept.push_back(std::move(n));
    }
    // The list runs from oldest to newest: with 33 names and 30 to keep, i takes 0, 1 and 2.
    // Adding on the left avoids an unsigned underflow when there are fewer than 30.
    for (size_t i = 0; i + kSnapshotKeep < kept.size(); ++i) m_session.DeleteBlob(kept[i].name);
  }
  fs::remove(zipPath, ec);
  fs::remove(dbPath, ec);
  LogLine("UploadSyncTableEx End");
  return 1;
}

// Decides at login which side wins. Returns false only when the container cannot be listed; a
// failed load or upload, or an exception caught below, still gives true, and Rebuilt() tells
// whether the tables were replaced.
bool VoSyncManager::CheckSyncTable(const std::string& L) {
  m_session.SyncLocalClock();
  LogLine("CheckSyncTable ver:" + L);
  QVAzure cloud;
  std::vector<std::string> names;
  if (!cloud.ListBlobs(m_session.GetUserId(), names)) {
    // Not an empty container: nothing is reset, the login tries again.
    LogLine("CheckSyncTable: the container cannot be listed: " + cloud.GetLastError());
    m_session.SetLastError(cloud.GetLastError());
    return false;
  }
  auto ordered = OrderSnapshots(names);
  LogLine("GetFileList size:" + std::to_string(ordered.size()));
  const uint64_t local = StampTime(L);
  try {
    // No snapshot at all: the server's answer about BACKUP_DAILY_LOG decides. "-1" changes
    // nothing, a value leads to an upload if there is a local stamp, and an empty answer clears
    // the run logs.
    if (ordered.empty()) {
      std::string last = m_session.GetSyncLastData("BACKUP_DAILY_LOG");
      LogLine("GetSyncLastData BACKUP_DAILY_LOG:" + last);
      if (last == "-1") {
        // The server did not answer: nothing is known, nothing changes.
      } else if (!last.empty()) {
        if (local > 0 && UploadSyncTable() != 1) SendLog("백업 서비스 사용불가(PC 시간 꼭 확인해 보세요Azure)");
      } else if (last.empty()) {
        LogLine("delete all Table");
        SQLite::Database service = OpenAgentDb(LocalDb::Service);
        // The copy is made before the deletion, so the run logs can still be found in it. The job
        // tables are not touched here.
        SafetyCopy(service, HostOf(vo::GetInstallPath() + "BackupService_old.db3"));
        SQLite::InTransaction(service, [&] {
          service.Exec("delete from BACKUP_START_LOG");
          service.Exec("delete from BACKUP_START_LOG_DETAIL");
        });
        NoteRunHistoryRemoval();
      }
    } else {
      const SnapshotName& newest = ordered.back();
      const uint64_t C = newest.time;
      std::vector<std::string> held;
      bool unchanged = false;
      {
        // The block closes this connection before a load or an upload opens its own.
        SQLite::Database service = OpenAgentDb(LocalDb::Service);
        held = ReadHeldStamps(service, m_session.GetUserId());
        unchanged = NothingUnsent(service, m_session.GetUserId(), L, held);
      }
      // A snapshot made or loaded here: the local tables hold all of it, and more when the
      // stamp has moved since (an upload that failed), whatever the clocks said.
      const bool isHeld = Holds(held, C);
      LogLine("CheckSyncTable newest:" + newest.name + (isHeld ? " (made or loaded here)" : ""));
      // Downloads the newest snapshot and rebuilds from it. The zip is removed whether or not the
      // rebuild was accepted, so a refused one is downloaded again at the next check.
      auto load = [&](const std::string& reason) {
        const fs::path zip = HostOf(GetSyncFilePath(newest.name));
        std::error_code ec;
        fs::create_directories(zip.parent_path(), ec);
        if (m_session.DownloadFile(newest.name, zip.string(), 0, nullptr) == 1) {
          LoadSnapshotZip(zip.string(), newest.stamp, reason);
          fs::remove(zip, ec);
        }
      };
      // The order of the tests matters. Take a local stamp of 10:05 and a newest snapshot of
      // 10:00: if held, the local tables go up; if not held and nothing changed here, it is loaded
      // although older; if jobs changed here, this PC wins. A newest of 10:10 that is not held is
      // loaded either way.
      if (isHeld) {
        if (local != C) UploadSyncTable();
      } else if (unchanged) {
        // Another PC's snapshot, not seen here, and nothing here to send: it is news, whatever
        // its name says against the local stamp (the server's clock may have gone back).
        load(newest.name + " is another PC's, not seen here, and this PC has changed nothing since its snapshot '" +
             L + "'");
      } else if (local > C) {
        // Both PCs changed the jobs: the newer stamp wins, here this PC's.
        const std::string why = "both PCs changed the jobs since their last snapshot and this PC's stamp '" + L +
                                "' is newer than " + newest.name;
        LogLine("CheckSyncTable: " + why + ": this PC's jobs go up over it");
        // Comes before the upload, which may remove the very snapshot whose jobs are listed here.
        LogJobsOutweighed(newest.name, why);
        // UploadSyncTable reads this set when it prunes, so the name has to be in it before the
        // call.
        m_outweighed.insert(newest.name);
        UploadSyncTable();
      } else if (C > local) {
        load(newest.name + " is newer than the local stamp '" + L +
             "' (both PCs changed the jobs since their last snapshot, or this PC holds an earlier state)");
      }
    }
  } catch (const std::exception& e) {
    LogLine(std::string("CheckSyncTable: ") + e.what());
  }
  LogLine("CheckSyncTable End");
  return true;
}

// Replaces the local job and log tables with the snapshot's and returns true only when that was
// committed. The zip belongs to the caller; the extracted database is removed here.
bool VoSyncManager::LoadSnapshotZip(const std::string& zipHostPath, const std::string& stamp, const std::string& reason) {
  const fs::path folder = fs::path(zipHostPath).parent_path();
  const fs::path extracted = folder / kSnapshotDbName;
  std::string why;
  if (!ExtractFirstEntry(zipHostPath, extracted, &why)) {
    LogLine("[CheckSyncTable] Zip Open Error FileName:" + zipHostPath + " (" + why + ")");
    return false;
  }
  std::error_code ec;
  bool done = false;
  try {
    SQLite::Database snap;
    if (snap.Open(extracted.string(), SQLite::OpenMode::ReadOnly) != 0)
      throw SQLite::Exception(snap.GetLastError(), snap.GetLastErrorText());
    if (!SnapshotSchemaOk(snap, &why)) {
      LogLine("[CheckSyncTable] snapshot refused: " + why);
    } else if (snap.QueryScalar("select count(*) from BACKUP_JOB") == "0") {
      // Such a snapshot would empty the local job list, so it is turned down even though its
      // schema is fine.
      LogLine("[CheckSyncTable] snapshot without jobs: the local tables stay");
    } else {
      SQLite::Database service = OpenAgentDb(LocalDb::Service);
      service.ExecuteSQL("pragma wal_checkpoint;");
      // Made before the rebuild, since jobs missing from the snapshot survive only in this copy;
      // the log lines further down point to it.
      SafetyCopy(service, HostOf(vo::GetInstallPath() + "BackupService_sync_old.db3"));
      LogLine("CheckSyncTable DB Insert");
      const std::string T2 = m_session.GetServerTime();
      if (m_splash) {
        m_splash->SetText("VaultoryDB 생성중입니다.");
        m_splash->Show();
      }
      // The leading "0" lets an empty answer read as 0 where std::stoll would throw; "0" + "250"
      // is still 250.
      const int64_t total = std::stoll("0" + snap.QueryScalar("select count(Seq) from BACKUP_START_LOG_DETAIL where Result=1"));
      // Deleted jobs stay deleted (2) and the others arrive parked (1), so a job in use on another
      // PC does not start running here by itself.
      Override parked = [&T2](const std::string& c, sqlite3_stmt* row, int i) -> std::optional<SQLite::Value> {
        if (c == "LastDt") return SQLite::Value{T2};
        if (c == "Del") return SQLite::Value{int64_t{sqlite3_column_int64(row, i) == 2 ? 2 : 1}};
        return std::nullopt;
      };
      Override stamped = [&T2](const std::string& c, sqlite3_stmt*, int) -> std::optional<SQLite::Value> {
        if (c == "LastDt") return SQLite::Value{T2};
        return std::nullopt;
      };
      int lastPercent = -1;
      auto progress = [&](int64_t n) {
        int p = total > 0 ? static_cast<int>(n * 100 / total) : 100;
        // The splash is touched only when the percentage moves, at most about a hundred times
        // however many rows there are. With 1000 rows, row 250 shows 25%.
        if (p != lastPercent && m_splash) m_splash->SetText("Vaultory DB 생성 중입니다(" + std::to_string(p) + "%).");
        lastPercent = p;
      };
      // Read before the transaction empties the tables; the comparison for the log needs the old
      // state.
      const std::vector<JobRow> before = JobList(service);
      // One transaction for the rows, the stamps and the digest: an exception in any step leaves
      // the local tables and their records as they were.
      SQLite::InTransaction(service, [&] {
        // Numbers given here stay given; what is active here stays active (the rebuild parks
        // only what this PC did not have in use).
        VaultorySync::NoteSeqsGiven(service);
        service.Exec("drop table if exists temp.kept_jobs");
        service.Exec("drop table if exists temp.kept_details");
        // The active Seqs must be saved before the deletion below, as afterwards nothing tells
        // which jobs this PC was using.
        service.Exec("create temp table kept_jobs as select Seq from BACKUP_JOB where Del = 0");
        service.Exec("create temp table kept_details as select Seq from BACKUP_JOB_DETAIL where Del = 0");
        for (const char* t : kTables) service.Exec(std::string("delete from ") + t);
        LogLine("CheckSyncTable DB Insert 1");
        CopyRows(snap, service, "BACKUP_JOB", "", parked);
        LogLine("CheckSyncTable DB Insert 2");
        CopyRows(snap, service, "BACKUP_JOB_DETAIL", "", parked);
        // Job 5, active here and in the snapshot, goes from 1 back to 0; job 7, active only in the
        // snapshot, stays 1; job 9 with Del 2 there is not matched and stays deleted.
        service.Exec("update BACKUP_JOB set Del = 0 where Del = 1 and Seq in (select Seq from temp.kept_jobs)");
        service.Exec("update BACKUP_JOB_DETAIL set Del = 0 where Del = 1 and Seq in (select Seq from temp.kept_details)");
        service.Exec("drop table temp.kept_jobs");
        service.Exec("drop table temp.kept_details");
        LogLine("CheckSyncTable DB Insert 3");
        CopyRows(snap, service, "BACKUP_START_LOG", "", stamped);
        LogLine("CheckSyncTable DB Insert 3");
        CopyRows(snap, service, "BACKUP_START_LOG_DETAIL", " where Result=1", stamped, progress);
        // The snapshot's own stamp, not T2, so that the next check finds the local stamp equal to
        // the newest snapshot and does nothing.
        WriteSyncStamp(service, stamp, m_session.GetUserId());
        AddHeldStamp(service, m_session.GetUserId(), stamp);
        // Computed last, from the rows as they now stand, because parking changed Del. A digest of
        // the snapshot itself would make this PC look changed at once.
        WriteJobsSeen(service, m_session.GetUserId(), stamp, JobTablesDigest(service));
      });
      NoteRunHistoryRemoval();
      // What the rebuild parked, left out, deleted or renamed of the jobs, and why: in the file log.
      const std::vector<JobRow> after = JobList(service);
      for (const JobRow& job : after)
        if (job.del == "1") LogLine("CheckSyncTable: job " + job.Label() + " parked (Del 1) by the rebuild: " + reason);
      for (const JobRow& job : before) {
        // Jobs already deleted here are no loss, so they are not reported.
        if (job.del == "2") continue;
        const JobRow* now = FindJob(after, job.seq);
        if (now == nullptr)
          LogLine("CheckSyncTable: job " + job.Label() +
                  " is not in the snapshot, left out (it stays in BackupService_sync_old.db3): " + reason);
        else if (now->del == "2")
          LogLine("CheckSyncTable: job " + job.Label() + " deleted (Del 2) as the snapshot has it: " + reason);
        else if (now->name != job.name)
          LogLine("CheckSyncTable: job " + job.Label() + " is now '" + now->name + "' as the snapshot names it: " + reason);
      }
      m_bRebuilt = true;
      done = true;
    }
  } catch (const std::exception& e) {
    LogLine(std::string("CheckSyncTable: ") + e.what());
  }
  if (m_splash && done) m_splash->Hide();
  fs::remove(extracted, ec);
  return done;
}

// Writes to the log only; neither side is changed. It names the jobs of the other PC that are
// missing, deleted or named otherwise here, and a failure ends up in `fault` for a single line
// instead of stopping the upload that follows.
void VoSyncManager::LogJobsOutweighed(const std::string& name, const std::string& why) {
  const fs::path zip = HostOf(GetSyncFilePath(name));
  const fs::path extracted = zip.parent_path() / kSnapshotDbName;
  std::error_code ec;
  fs::create_directories(zip.parent_path(), ec);
  std::string fault;
  try {
    if (m_session.DownloadFile(name, zip.string(), 0, nullptr) != 1) {
      fault = "download failed";
    } else if (!ExtractFirstEntry(zip, extracted, &fault)) {
    } else {
      SQLite::Database snap;
      if (snap.Open(extracted.string(), SQLite::OpenMode::ReadOnly) != 0 || !SnapshotSchemaOk(snap, &fault)) {
        // A failed schema check has filled in the reason already; a failed open has not, so
        // SQLite's text is taken.
        if (fault.empty()) fault = snap.GetLastErrorText();
      } else {
        const std::vector<JobRow> theirs = JobList(snap);
        SQLite::Database service = OpenAgentDb(LocalDb::Service);
        const std::vector<JobRow> mine = JobList(service);
        for (const JobRow& job : theirs) {
          if (job.del == "2") continue;
          const JobRow* here = FindJob(mine, job.seq);
          if (here == nullptr)
            LogLine("CheckSyncTable: job " + job.Label() + " of " + name + " is left out: " + why);
          else if (here->del == "2")
            LogLine("CheckSyncTable: job " + job.Label() + " of " + name + " is deleted as this PC has it: " + why);
          else if (here->name != job.name)
            LogLine("CheckSyncTable: job " + job.Label() + " of " + name + " is '" + here->name +
                    "' as this PC names it: " + why);
        }
      }
    }
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (!fault.empty()) LogLine("CheckSyncTable: the jobs of " + name + " cannot be read (" + fault + "): " + why);
  fs::remove(extracted, ec);
  fs::remove(zip, ec);
}

// Deletes files an interrupted exchange left behind. It goes by name alone and would also take the
// files of an exchange in progress, so it must not run beside one.
void RemoveSnapshotLeftovers() {
  // Names the exchange makes: "syncsyn_<time>_DB.zip" beside the databases; in the sync folder
  // its database and the snapshot zips it downloads ("...syn..._DB.zip").
  auto made = [](const std::string& n, bool anySnapshot) {
    if (!n.ends_with("_DB.zip")) return false;
    // The install folder holds other files too, so there the full prefix is required; in the sync
    // folder "syn" anywhere before the ending is enough.
    return anySnapshot ? n.find("syn") != std::string::npos : n.starts_with("syncsyn_");
  };
  std::error_code ec;
  for (bool syncFolder : {false, true}) {
    const fs::path folder = HostOf(syncFolder ? GetSyncFolder() : vo::GetInstallPath());
    if (folder.empty()) continue;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      // is_regular_file follows links, so links are tested for separately and left alone.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (made(n, syncFolder) || (syncFolder && n == kSnapshotDbName)) {
        LogLine("RemoveSnapshotLeftovers: " + n);
        fs::remove(it->path(), ec);
      }
    }
    ec.clear();
  }
}

// `rebuilt` is set whatever the result, so the caller can tell a successful check that changed
// nothing from one that replaced the tables.
bool CheckSnapshot(AgentSession& session, const std::string& stamp, bool& rebuilt, SnapshotSplash* splash) {
  VoSyncManager m(session, splash);
  bool ok = m.CheckSyncTable(stamp);
  rebuilt = m.Rebuilt();
  return ok;
}

// Prepares and sends in one go on the calling thread; failures are logged and not returned.
void UploadSnapshot(AgentSession& session) {
  VoSyncManager m(session);
  m.UploadSyncTable();
}

// Starts the preparation at once and returns a function that waits for it and sends. The thread
// works with `session`, which therefore has to outlive both the thread and the returned function.
std::function<void()> StartSnapshotUpload(AgentSession& session) {
  struct Pending {
    explicit Pending(AgentSession& s) : manager(s) {}
    VoSyncManager manager;
    // Declared after the manager, so it is destroyed first and joins while the manager still
    // exists. This also covers a returned function that is dropped without being called.
    std::jthread maker;
  };
  auto pending = std::make_shared<Pending>(session);
  // The thread gets a plain pointer: a shared one could make it the last owner, and it would then
  // have to join itself.
  pending->maker = std::jthread([p = pending.get()] { p->manager.PrepareUpload(); });
  return [pending] {
    // The join comes first because UploadSyncTable reads the members the thread writes.
    if (pending->maker.joinable()) pending->maker.join();
    pending->manager.UploadSyncTable();
  };
}

}  // namespace steward
