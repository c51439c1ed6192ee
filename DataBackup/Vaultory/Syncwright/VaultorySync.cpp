/*
 * Works on the backup service's SQLite database: jobs and their details, history, summaries and
 * configuration. The constructor finds the installation through the registry, and operations open
 * their own connection with OpenDb. LoadJobInfoFromDB fills the member maps, LoadJobAndJobDetail
 * hands out copies, and SaveJobAndJobDetail compares an edited list with the maps and stores the
 * difference. Row numbers come from MaxSeqOf inside the writing transaction, and change stamps
 * from GetLocalTime, which keeps them increasing.
 */
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "DataBackup/Vaultory/Syncwright/SyncInternal.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace VaultorySync {
namespace {

// Four minutes: how long a connection waits for a lock held by another program before it gives up.
constexpr int kBusyTimeoutMs = 240000;

int ToInt(const std::string& s) { return std::atoi(s.c_str()); }

// The 17-digit stamp one millisecond later, by calendar arithmetic on the digits themselves.
std::string NextMillisecond(const std::string& base) {
  using namespace std::chrono;
  // Expects 17 digits, yyyyMMddHHmmssfff, with a valid date. The sum carries through all fields:
  // 20231231235959999 becomes 20240101000000000.
  auto num = [&](size_t pos, size_t n) { return std::atoi(base.substr(pos, n).c_str()); };
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))}, day{static_cast<unsigned>(num(6, 2))}};
  sys_time<milliseconds> tp = sys_days{ymd} + hours{num(8, 2)} + minutes{num(10, 2)} + seconds{num(12, 2)} +
                              milliseconds{num(14, 3)} + milliseconds{1};
  auto dp = floor<days>(tp);
  year_month_day d{dp};
  hh_mm_ss<milliseconds> hms{tp - dp};
  return plat::Format("%04d%02u%02u%02d%02d%02d%03d", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                      static_cast<unsigned>(d.day()), static_cast<int>(hms.hours().count()),
                      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                      static_cast<int>(hms.subseconds().count()));
}

// yyyyMMdd of the next calendar day.
int NextDay(int yyyymmdd) {
  using namespace std::chrono;
  // The digits are split by division, and the calendar handles the month and year ends: 20240228
  // gives 20240229, and 20231231 gives 20240101.
  year_month_day ymd{year{yyyymmdd / 10000}, month{static_cast<unsigned>(yyyymmdd / 100 % 100)},
                     day{static_cast<unsigned>(yyyymmdd % 100)}};
  year_month_day n{sys_days{ymd} + days{1}};
  return static_cast<int>(n.year()) * 10000 + static_cast<int>(static_cast<unsigned>(n.month())) * 100 +
         static_cast<int>(static_cast<unsigned>(n.day()));
}

// An empty statement stands for "nothing to write" and is skipped.
void Exec(SQLite::Database& db, const SqlStatement& s) {
  if (!s.empty()) db.Exec(s.sql, s.params);
}

// Cached sizes in bytes as the console shows them: thousands of thousands of thousands.
std::string SizeInGiga(const std::string& text) {
  // Decimal units, not powers of 1024: "1500000000" gives "1.500000". An empty text gives
  // "0.000000".
  double v = std::strtod(text.c_str(), nullptr);
  return plat::Format("%f", v / 1000.0 / 1000.0 / 1000.0);
}

}  // namespace

// Silent unless the environment variable VAULTORY_TRACE exists; its value does not matter. The
// prefix is minute, second and millisecond.
void DebugTrace(const char* text) {
  if (std::getenv("VAULTORY_TRACE") == nullptr) return;
  plat::LocalTime t = plat::DefaultClock().Local();
  std::fprintf(stderr, "[%02d:%02d-%04d] %s\n", t.minute, t.second, t.millisecond, text);
}

namespace {
// Guards gSink, which can be replaced while other threads are logging.
std::mutex gSinkMu;
std::function<void(const std::string&)> gSink;
}  // namespace

void SetSyncLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(gSinkMu);
  gSink = std::move(sink);
}

void SyncLog(const std::string& text) {
  // The sink is copied under the lock and called after its release. A sink that itself logs or
  // sets another sink would otherwise lock the mutex a second time.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(gSinkMu);
    sink = gSink;
  }
  if (sink) {
    sink(text);
  } else {
    DebugTrace(text.c_str());
  }
}

CVaultorySync::CVaultorySync() : CVaultorySync(plat::DefaultClock()) {}

// Only the address of the clock is kept, so the clock must outlive this object.
CVaultorySync::CVaultorySync(plat::Clock& c) : clock(&c) {
  ReadStringFromRegistry(plat::Hive::LocalMachine, "SOFTWARE\\Vaultory\\BackupMgr", "path", installPath);
  // Paths below are built by appending "\\name", so the folder is held without a trailing
  // backslash. When the registry value is missing it stays empty, and OpenDb then fails without
  // touching a file.
  installPath = plat::winpath::RemoveBackslash(installPath);
}

CVaultorySync::~CVaultorySync() = default;

std::optional<std::filesystem::path> CVaultorySync::DatabaseHostPath() const {
  if (installPath.empty()) return std::nullopt;
  return plat::winpath::ToHost(installPath + "\\BackupService.db3");
}

bool CVaultorySync::OpenDb(SQLite::Database& db) const {
  auto host = DatabaseHostPath();
  if (!host) return false;
  // The database comes with the installation: never create an empty one here.
  return db.Open(host->string(), SQLite::OpenMode::ReadWrite, kBusyTimeoutMs) == 0;
}

int CVaultorySync::ReadStringFromRegistry(plat::Hive root, const std::string& subKey, const std::string& valueName,
                                          std::string& out) {
  // Values of any length: a long install or product path must not read as missing.
  out.clear();
  auto key = plat::RegKey::Open(root, subKey, plat::RegAccess::Read);
  if (!key) return 0;
  auto v = key->GetString(valueName);
  if (!v) return 0;
  out = *v;
  return 1;
}

// An empty text also gives 1; callers that need digits must check the length themselves.
int CVaultorySync::IsDigit(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- statements

bool CVaultorySync::DBExecuteSQL(const SqlStatement& statement) {
  return DBExecuteSQL(std::vector<SqlStatement>{statement});
}

// Runs all statements in a single transaction on its own connection. A list that is empty or holds
// only empty statements succeeds without opening the database.
bool CVaultorySync::DBExecuteSQL(const std::vector<SqlStatement>& statements) {
  bool any = false;
  for (const auto& s : statements) any = any || !s.empty();
  if (!any) return true;
  SQLite::Database db;
  if (!OpenDb(db)) return false;
  try {
    SQLite::InTransaction(db, [&] {
      for (const auto& s : statements) Exec(db, s);
    });
    return true;
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return false;
  }
}

int CVaultorySync::DBExecScalar(const SqlStatement& query, int* out) {
  SQLite::Database db;
  if (!OpenDb(db)) return 1;
  try {
    SQLite::Table t = db.Query(query.sql, query.params);
    if (t.GoFirst()) {
      do {
        *out = static_cast<int>(t.GetInt64(0));
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
  }
  return 1;
}

// ---------------------------------------------------------------- stamps

std::string CVaultorySync::GetLocalTime() {
  std::string base = clock->Stamp17();
  // Stamps are 20 digits: 17 from the clock and a three-digit counter from 001 to 999. Because the
  // width is fixed, comparing them as text is comparing them in time. A clock that stands still or
  // steps back fails this test, and counting goes on from the last stamp.
  if (base > stampBase) {
    stampBase = base;
    stampCounter = 1;
  } else if (stampCounter > 999) {
    // Same millisecond exhausted, or the clock stepped back: move on from the last stamp so
    // that stamps stay fixed-width and keep increasing.
    stampBase = NextMillisecond(stampBase);
    stampCounter = 1;
  }
  std::string stamp = stampBase + plat::Format("%03d", stampCounter);
  ++stampCounter;
  return stamp;
}

// ---------------------------------------------------------------- jobs

void CVaultorySync::LoadJobInfoFromDB() {
  // Emptied before the database is opened, so a failed load leaves no jobs and not the old ones.
  jobs.clear();
  details.clear();
  SQLite::Database db;
  if (!OpenDb(db)) return;
  try {
    SQLite::Table t =
        db.Query("select Seq, JobName, Type, Src_Ext, UseYN, Del from BACKUP_JOB where Del = 0 order by Seq");
    if (t.GoFirst()) {
      do {
        Job j(static_cast<int>(t.GetInt64(0)), t.Get(1), static_cast<int>(t.GetInt64(2)), t.Get(3),
              static_cast<int>(t.GetInt64(4)), static_cast<int>(t.GetInt64(5)), JOBSTATE_NONE);
        jobs[j.Seq] = j;
      } while (t.GoNext());
    }
    SQLite::Table d = db.Query(
        "select j.Seq, jd.Seq, jd.JobSeq, jd.Dir, jd.CompCode, jd.CompName, jd.UseYN, jd.SchType, jd.SchTime, "
        "jd.Master, jd.ForeverYN, jd.Del from BACKUP_JOB j inner join BACKUP_JOB_DETAIL jd on jd.JobSeq = j.Seq "
        "where j.Del = 0 and jd.Del = 0 order by j.Seq, jd.CompCode, jd.Seq");
    if (d.GoFirst()) {
      do {
        JobDetail jd(static_cast<int>(d.GetInt64(1)), static_cast<int>(d.GetInt64(2)), d.Get(3), d.Get(4), d.Get(5),
                     static_cast<int>(d.GetInt64(6)), static_cast<int>(d.GetInt64(7)), d.Get(8),
                     static_cast<int>(d.GetInt64(9)), static_cast<int>(d.GetInt64(10)),
                     static_cast<int>(d.GetInt64(11)), JOBSTATE_NONE);
        // Keyed by the job's Seq. A job without live details is in `jobs` but has no entry here.
        details[static_cast<int>(d.GetInt64(0))].push_back(std::move(jd));
      } while (d.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    // A half-read state is dropped: saved later, it could pass for the complete list.
    jobs.clear();
    details.clear();
  }
}

int CVaultorySync::LoadJobAndJobDetail(std::vector<Job>& jobsOut, DetailMap& detailsOut) {
  jobsOut.clear();
  detailsOut.clear();
  // The caller gets copies, so edits reach the member maps and the database only through
  // SaveJobAndJobDetail.
  for (const auto& [seq, job] : jobs) jobsOut.push_back(job);
  detailsOut = details;
  return static_cast<int>(jobsOut.size());
}

// Gives a temporary key for a job that is not stored yet; the final number is chosen when the job
// is saved.
int CVaultorySync::GetNewJobSeq() { return nextJobSeq++; }

// Changes the state in memory only. Returns 0 when the job has no detail entry.
int CVaultorySync::ChangeJobDetailState(int jobSeq, tagJOBSTATE state) {
  auto it = details.find(jobSeq);
  if (it == details.end()) return 0;
  for (auto& d : it->second) d.State = state;
  return 1;
}

namespace {
// The BACKUP_CONFIG key of the highest Seq of a table given out here.
std::string SeqGivenKey(const char* table) { return std::string(table) + ".SeqGiven"; }
}  // namespace

int MaxSeqOf(SQLite::Database& db, const char* table) {
  // Takes the larger of the table's highest Seq and the noted one, so numbers are not reused after
  // the table was emptied: with an empty table and a note of 57 the result is 57, and the next row
  // gets 58.
  return ToInt(db.QueryScalar(std::string("select max(ifnull((select max(Seq) from ") + table +
                                  "), 0), ifnull((select cast(Value as integer) from BACKUP_CONFIG where Key = ?), 0))",
                              {SeqGivenKey(table)}));
}

// Has to run before the tables are emptied, on the connection of the caller; it opens no
// transaction itself.
void NoteSeqsGiven(SQLite::Database& db) {
  for (const char* table : {"BACKUP_JOB", "BACKUP_JOB_DETAIL"}) {
    const std::string key = SeqGivenKey(table);
    // This already includes the previous note, so a note never goes down.
    const int given = MaxSeqOf(db, table);
    db.Exec("delete from BACKUP_CONFIG where Key = ?", {key});
    db.Exec("insert into BACKUP_CONFIG (Key, Value) values (?, ?)", {key, std::to_string(given)});
  }
}

// Makes the stored jobs equal to the given list. Jobs known to the member maps but absent from the
// list are deleted, unknown ones inserted and the others updated. On success the maps and the
// caller's lists carry the stored numbers; on failure the maps return to their earlier state.
bool CVaultorySync::SaveJobAndJobDetail(std::vector<Job>& jobList, DetailMap& detailMap) {
  const auto savedJobs = jobs;
  const auto savedDetails = details;

  // Every known job starts as deleted, and the loop below lifts the mark for the listed ones. A
  // known job that is listed without an entry in detailMap keeps the mark.
  for (auto& [seq, job] : jobs) job.State = JOBSTATE_DELETE;
  for (Job& job : jobList) {
    auto d = detailMap.find(job.Seq);
    auto m = jobs.find(job.Seq);
    if (m == jobs.end()) {
      if (d == detailMap.end()) continue;  // a new job without details is not stored
      job.State = JOBSTATE_NEW;
      jobs[job.Seq] = job;
      details[job.Seq] = d->second;
    } else if (d != detailMap.end()) {
      job.State = JOBSTATE_UPDATE;
      m->second = job;
      auto& kept = details[job.Seq];
      // The caller's details replace the remembered ones as a whole.
      kept = d->second;
      for (auto& jd : kept) jd.State = JOBSTATE_UPDATE;
    }
  }

  SQLite::Database db;
  bool ok = OpenDb(db);
  std::map<int, int> newSeq;  // temporary key -> stored Seq of the jobs inserted
  if (ok) {
    try {
      SQLite::InTransaction(db, [&] {
        // Numbers are taken inside the writing transaction, so concurrent writers never share one.
        newSeq.clear();
        // Taken once and counted up in memory: with a highest Seq of 41, two new jobs get 42 and
        // 43.
        int nextSeq = MaxSeqOf(db, "BACKUP_JOB") + 1;
        for (auto& [key, job] : jobs) {
          std::string stamp = GetLocalTime();
          if (job.State == JOBSTATE_NEW) {
            job.Seq = nextSeq++;
            // The details are written after all jobs, since they need this table to find the
            // number of their new job.
            newSeq[key] = job.Seq;
          } else if (job.State == JOBSTATE_DELETE) {
            // A deleted job takes its details along, so no live detail is left pointing to it.
            for (auto& jd : details[key]) jd.State = JOBSTATE_DELETE;
          }
          Exec(db, job.MakeSQL(stamp));
        }
        int nextDetail = MaxSeqOf(db, "BACKUP_JOB_DETAIL") + 1;
        for (auto& [key, vec] : details) {
          for (auto& jd : vec) {
            std::string stamp = GetLocalTime();
            if (jd.State == JOBSTATE_NEW) {
              auto ns = newSeq.find(key);
              if (ns == newSeq.end()) continue;  // only details of a job inserted by this save
              jd.Seq = nextDetail++;
              jd.JobSeq = ns->second;
            }
            Exec(db, jd.MakeSQL(jd.JobSeq, stamp));
          }
        }
      });
    } catch (const std::exception& e) {
      DebugTrace(e.what());
      ok = false;
    }
  }
  if (!ok) {
    // The states and numbers assigned above never reached the database, so the maps are put back
    // as they were on entry.
    jobs = savedJobs;
    details = savedDetails;
    return false;
  }

  // The stored numbers of new jobs and details go back to the member maps and to the caller, so
  // that a later save of the same lists updates those rows instead of missing them.
  std::map<int, Job> storedJobs;
  DetailMap storedDetails;
  // New jobs still sit under their temporary key here and move to their stored number. A second
  // map is used because a stored number may equal the temporary key of another job, which a change
  // in place would overwrite.
  for (auto& [key, job] : jobs) {
    if (job.State == JOBSTATE_DELETE) continue;
    job.State = JOBSTATE_NONE;
    auto& dets = details[key];
    for (auto& jd : dets) jd.State = JOBSTATE_NONE;
    storedJobs[job.Seq] = job;
    std::vector<JobDetail> kept;
    for (auto& jd : dets) {
      if (jd.Seq >= 0) kept.push_back(jd);
    }
    storedDetails[job.Seq] = std::move(kept);
  }
  jobs = std::move(storedJobs);
  details = std::move(storedDetails);

  DetailMap callerDetails;
  // Entries under temporary keys are left out; the next loop adds them again under the stored
  // number.
  for (auto& [key, vec] : detailMap) {
    if (!newSeq.count(key)) callerDetails[key] = std::move(vec);
  }
  for (Job& job : jobList) {
    auto ns = newSeq.find(job.Seq);
    // Only jobs inserted by this save are renumbered.
    if (ns == newSeq.end() || job.State != JOBSTATE_NEW) continue;
    job.Seq = ns->second;
    callerDetails[job.Seq] = details[job.Seq];
  }
  detailMap = std::move(callerDetails);
  return true;
}

bool CVaultorySync::InsertUpdate(std::vector<Job>& jobList, DetailMap& detailMap) {
  return InsertJobs(jobList, detailMap, nullptr);
}

// Inserts the jobs in state JOBSTATE_NEW with their new details, leaving the member maps alone.
// `stillNeeded` may be null. It runs inside the transaction, so its answer is as current as the
// insert that depends on it.
bool CVaultorySync::InsertJobs(std::vector<Job>& jobList, DetailMap& detailMap,
                               const std::function<bool(SQLite::Database&)>& stillNeeded) {
  SQLite::Database db;
  if (!OpenDb(db)) return false;
  // Worked on as copies, so after an error the caller's lists are unchanged.
  std::vector<Job> jobsCopy = jobList;
  DetailMap detailsCopy = detailMap;
  try {
    SQLite::InTransaction(db, [&] {
      if (stillNeeded && !stillNeeded(db)) {
        // Not needed any more is a success: nothing is written, and the state JOBSTATE_NONE tells
        // the caller so.
        for (Job& job : jobsCopy) job.State = JOBSTATE_NONE;
        return;
      }
      for (Job& job : jobsCopy) {
        if (job.State != JOBSTATE_NEW) continue;
        // Kept because the details are filed under the temporary key, which the next line
        // overwrites.
        int key = job.Seq;
        // Read again for each job, because the insert of the previous one has raised the maximum.
        job.Seq = MaxSeqOf(db, "BACKUP_JOB") + 1;
        Exec(db, job.MakeSQL(GetLocalTime()));
        auto it = detailsCopy.find(key);
        if (it == detailsCopy.end()) continue;
        int next = MaxSeqOf(db, "BACKUP_JOB_DETAIL") + 1;
        for (JobDetail& jd : it->second) {
          if (jd.State != JOBSTATE_NEW) continue;
          jd.Seq = next++;
          jd.JobSeq = job.Seq;
          Exec(db, jd.MakeSQL(job.Seq, GetLocalTime()));
        }
      }
    });
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return false;
  }
  jobList = std::move(jobsCopy);
  detailMap = std::move(detailsCopy);
  return true;
}

// ---------------------------------------------------------------- history

void CVaultorySync::RunHistoryQuery(const std::string& sql, const SQLite::Params& params,
                                    std::vector<JobHistory>& out) {
  // Reads the columns by position, so the query must deliver them in the order of kHistorySelect.
  SQLite::Database db;
  if (!OpenDb(db)) return;
  try {
    SQLite::Table t = db.Query(sql, params);
    int group = 0;
    std::string lastTime;
    bool first = true;
    if (t.GoFirst()) {
      do {
        std::string time = t.Get(2);
        // Neighbouring rows with the same time form a group, and the last value passed on
        // alternates per group: times A, A, B give 1, 1, 0.
        if (first || time != lastTime) ++group;
        first = false;
        lastTime = time;
        // ZipSize is a 64-bit count of bytes.
        out.emplace_back(static_cast<int>(t.GetInt64(0)), static_cast<int>(t.GetInt64(1)),
                         static_cast<int>(t.GetInt64(9)), static_cast<int>(t.GetInt64(6)), time, t.Get(3), t.Get(4),
                         t.Get(5), static_cast<double>(t.GetInt64(7)), "", 0.0, group % 2);
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    out.clear();
  }
}

namespace {
// The joins do not look at Del, so runs of deleted jobs still appear as long as their rows exist.
// Only successful details (Result = 1) are listed. The two open parameters are the first and last
// day, both included.
constexpr const char* kHistorySelect =
    "select d.JobSeq, d.Seq, s.Time, j.JobName, jd.CompCode, jd.CompName, jd.Master, d.ZipSize, d.FileCount, "
    "d.StartSeq from BACKUP_START_LOG s "
    "inner join BACKUP_START_LOG_DETAIL d on d.StartSeq = s.Seq "
    "inner join BACKUP_JOB j on j.Seq = d.JobSeq "
    "inner join BACKUP_JOB_DETAIL jd on jd.Seq = d.JobDetailSeq "
    // A run belongs to a day by the first 8 digits of its Time, whatever the length of the text.
    "where d.Result = 1 and substr(s.Time, 1, 8) >= ? and substr(s.Time, 1, 8) <= ? ";
}

void CVaultorySync::LoadJobHistory(tagHISTORYTYPE, int fromDate, int toDate, std::vector<JobHistory>& out) {
  out.clear();
  std::string sql = std::string(kHistorySelect) + "order by s.Time, d.JobDetailSeq";
  // Dates are padded to eight digits because the query compares them as text.
  RunHistoryQuery(sql, {plat::Format("%08d", fromDate), plat::Format("%08d", toDate)}, out);
}

void CVaultorySync::LoadJobHistory(int fromDate, int toDate, const std::string& search, int jobType,
                                   bool onlyPermanent, std::vector<JobHistory>& out) {
  out.clear();
  std::string sql = kHistorySelect;
  // The parameters must be added in the order in which their question marks appear in the text.
  SQLite::Params params{plat::Format("%08d", fromDate), plat::Format("%08d", toDate)};
  // The permanent list ignores the search text and the job type.
  if (onlyPermanent) {
    sql += "and d.ForeverYN = 1 ";
  } else {
    if (!search.empty()) {
      sql += "and (jd.CompCode like ? or jd.CompName like ?) ";
      // The text is matched anywhere in code or name. A % or _ typed by the user works as a LIKE
      // wildcard.
      std::string pattern = "%" + search + "%";
      params.emplace_back(pattern);
      params.emplace_back(pattern);
    }
    // A job type of -1 selects all types.
    if (jobType != -1) {
      sql += "and j.Type = ? ";
      params.emplace_back(int64_t{jobType});
    }
  }
  sql += "order by j.JobName, s.Time, jd.CompCode";
  RunHistoryQuery(sql, params, out);
}

// ---------------------------------------------------------------- summaries

std::string CVaultorySync::JobSummary(SQLite::Database& db) {
  // Gives "jobs_scheduled": five live jobs of which three have a detail with a schedule give
  // "5_3". Jobs without a live detail are not counted.
  SQLite::Table t = db.Query(
      "select count(*), coalesce(sum(scheduled), 0) from (select j.Seq, max(case when jd.SchType <> 0 then 1 "
      "else 0 end) as scheduled from BACKUP_JOB j inner join BACKUP_JOB_DETAIL jd on jd.JobSeq = j.Seq "
      "where j.Del = 0 and jd.Del = 0 group by j.Seq)");
  if (!t.GoFirst()) return {};
  return plat::Format("%d_%d", static_cast<int>(t.GetInt64(0)), static_cast<int>(t.GetInt64(1)));
}

std::string CVaultorySync::NextSchedule(SQLite::Database& db) {
  SQLite::Table t = db.Query(
      "select distinct jd.SchType, jd.SchTime from BACKUP_JOB_DETAIL jd inner join BACKUP_JOB j on j.Seq = "
      "jd.JobSeq where jd.Del = 0 and j.Del = 0");
  std::string stamp = GetLocalTime();
  // Today as yyyyMMdd, and the time of day as HHmm from digits 9 to 12 of the stamp.
  int today = ToInt(stamp.substr(0, 8));
  int now = ToInt(stamp.substr(8, 4));
  int minDaily = -1, minDailyLeft = -1, minTimer = -1;
  if (t.GoFirst()) {
    do {
      int type = static_cast<int>(t.GetInt64(0));
      std::string text = t.Get(1);
      if (text.empty()) continue;
      int time = ToInt(text);
      if (type == 2) {
        // Two minima are kept for daily schedules: the earliest of all, used for tomorrow, and the
        // earliest not yet past today. A time equal to the current minute still counts as today.
        if (minDaily < 0 || time < minDaily) minDaily = time;
        if (time >= now && (minDailyLeft < 0 || time < minDailyLeft)) minDailyLeft = time;
      } else if (type == 1 && time != 0) {
        // For the timer kind a time of 0 means no schedule and is passed over.
        if (minTimer < 0 || time < minTimer) minTimer = time;
      }
    } while (t.GoNext());
  }
  // A timer takes precedence over any daily schedule. Otherwise, with daily times 0900 and 1800 on
  // 10 May 2024, the result at 1500 is D202405101800 and at 2000 D202405110900.
  if (minTimer > 0) return plat::Format("H%04d", minTimer);
  if (minDaily < 0) return {};
  if (minDailyLeft >= 0) return plat::Format("D%08d%04d", today, minDailyLeft);
  return plat::Format("D%08d%04d", NextDay(today), minDaily);
}

void CVaultorySync::GetBackupInfo(std::string& jobsOut, std::string& last, std::string& first, std::string& next) {
  SQLite::Database db;
  if (!OpenDb(db)) return;
  // Each output is assigned only when there is a value, so the caller's text stays when nothing is
  // found. After an error the outputs already set are kept.
  try {
    if (auto s = JobSummary(db); !s.empty()) jobsOut = s;
    SQLite::Table l = db.Query(
        "select s.Type, s.Time from BACKUP_START_LOG s where exists (select 1 from BACKUP_START_LOG_DETAIL d "
        "where d.StartSeq = s.Seq and d.Result = 1) order by s.Time desc limit 1");
    // Type and time joined by an underscore.
    if (l.GoFirst()) last = l.Get(0) + "_" + l.Get(1);
    SQLite::Table f = db.Query(
        "select s.Type, s.Time from BACKUP_START_LOG s where exists (select 1 from BACKUP_START_LOG_DETAIL d "
        "where d.StartSeq = s.Seq and d.Result = 1 and d.Type = 'A') order by s.Time asc limit 1");
    if (f.GoFirst()) first = f.Get(0) + "_" + f.Get(1);
    if (auto n = NextSchedule(db); !n.empty()) next = n;
  } catch (const std::exception& e) {
    DebugTrace(e.what());
  }
}

void CVaultorySync::GetBackupInfo(std::string& jobsOut, std::string& last, std::string& restore, std::string& next,
                                  std::string& total, std::string& permanent) {
  {
    // The inner block ends this connection before SelectConfigValue opens its own.
    SQLite::Database db;
    if (!OpenDb(db)) return;
    try {
      if (auto s = JobSummary(db); !s.empty()) jobsOut = s;
      if (auto n = NextSchedule(db); !n.empty()) next = n;
    } catch (const std::exception& e) {
      DebugTrace(e.what());
    }
  }
  // These come from values cached in the configuration table and not from the logs, so they are
  // also set when the summaries above failed.
  last = SelectConfigValue("LastBackup");
  // The fixed "0_" fills the place of the type, giving the same shape as the other type_time
  // texts.
  restore = "0_" + SelectConfigValue("RestoreDt");
  total = SizeInGiga(SelectConfigValue("TotSize"));
  permanent = SizeInGiga(SelectConfigValue("ForeverSize"));
}

void CVaultorySync::GetCurrentBackupSeq(std::vector<int>& out) {
  out.clear();
  SQLite::Database db;
  if (!OpenDb(db)) return;
  try {
    SQLite::Table t = db.Query("select JobDetailSeq from BACKUP_SCH_LOG");
    if (t.GoFirst()) {
      do {
        out.push_back(static_cast<int>(t.GetInt64(0)));
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    // Numbers read before an error stay in the list.
    DebugTrace(e.what());
  }
}

// Falls back to the built-in version when the installation, its Update.ini or the value in it
// cannot be found.
std::string CVaultorySync::GetVersion() {
  const std::string def = "2012020100";
  if (installPath.empty()) return def;
  auto host = plat::winpath::ToHost(installPath + "\\Update.ini");
  if (!host) return def;
  return plat::profile::GetString(*host, "VERSION", "Version", def);
}

// ---------------------------------------------------------------- configuration

namespace {
struct ConfigDefault {
  const char* key;
  // Pointer to the member that belongs to the key, so that reading and filling defaults share one
  // table.
  std::string tagCONFIGINFO::*field;
  const char* value;  // null: the restore folder under the install folder
};
// The order must follow the columns of the select in InitConfigTable: entry i is read from column
// i + 1, after ID. A new key needs its column at the same place.
const ConfigDefault kDefaults[] = {
    {"DEFSCHEDULE", &tagCONFIGINFO::DEFSCHEDULE, "D1800"},
    {"SYSTEMAUTOQUIT", &tagCONFIGINFO::SYSTEMAUTOQUIT, "0"},
    {"QUITSTANDARDTIME", &tagCONFIGINFO::QUITSTANDARDTIME, "0600"},
    {"CPUPRIORITYLOWEST", &tagCONFIGINFO::CPUPRIORITYLOWEST, "0"},
    {"REMOTE", &tagCONFIGINFO::REMOTE, "0"},
    {"RESTOREDIR", &tagCONFIGINFO::RESTOREDIR, nullptr},
};

// Inserts a key only when it has no row: never overwrites, whatever the table's constraints.
SqlStatement InsertMissingKey(const std::string& key, const std::string& value) {
  return {"insert into BACKUP_CONFIG (Key, Value) select ?, ? where not exists "
          "(select 1 from BACKUP_CONFIG where Key = ?)",
          {key, value, key}};
}
}  // namespace

void CVaultorySync::InitConfigTable(tagCONFIGINFO* info) {
  if (info == nullptr) return;
  SQLite::Database db;
  if (!OpenDb(db)) return;
  // Filled apart from `info`, which therefore stays untouched when the query fails.
  tagCONFIGINFO v;
  std::vector<SqlStatement> inserts;
  try {
    SQLite::Table t = db.Query(
        "select (select Value from BACKUP_CONFIG where Key = 'ID') as ID, "
        "(select Value from BACKUP_CONFIG where Key = 'DEFSCHEDULE') as DEFSCHEDULE, "
        "(select Value from BACKUP_CONFIG where Key = 'SYSTEMAUTOQUIT') as SYSTEMAUTOQUIT, "
        "(select Value from BACKUP_CONFIG where Key = 'QUITSTANDARDTIME') as QUITSTANDARDTIME, "
        "(select Value from BACKUP_CONFIG where Key = 'CPUPRIORITYLOWEST') as CPUPRIORITYLOWEST, "
        "(select Value from BACKUP_CONFIG where Key = 'REMOTE') as REMOTE, "
        "(select Value from BACKUP_CONFIG where Key = 'RESTOREDIR') as RESTOREDIR");
    if (t.GoFirst()) {
      v.ID = t.Get(0);
      for (size_t i = 0; i < std::size(kDefaults); ++i) v.*(kDefaults[i].field) = t.Get(static_cast<int>(i) + 1);
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return;
  }
  for (const auto& d : kDefaults) {
    // Covers missing and empty values alike. For a key whose row exists with an empty value, the
    // default goes into `info` only, since InsertMissingKey does not touch the row.
    if (!(v.*(d.field)).empty()) continue;
    // With the installation in C:\Vaultory the restore folder becomes C:\Vaultory\restore\.
    std::string value = d.value ? d.value : installPath + "\\restore\\";
    v.*(d.field) = value;
    inserts.push_back(InsertMissingKey(d.key, value));
  }
  *info = v;
  // DBExecuteSQL opens a connection of its own, so this one is closed before the write.
  db.Close();
  DBExecuteSQL(inserts);
}

bool CVaultorySync::SaveConfigTable(tagCONFIGINFO* info) {
  if (info == nullptr) return false;
  std::vector<SqlStatement> list;
  auto put = [&](const char* key, const std::string& value) {
    // Delete and insert leave exactly one row per key, even if there were several. All pairs go
    // into one transaction, so a failure cannot leave a key deleted without its new value.
    list.push_back({"delete from BACKUP_CONFIG where Key = ?", {std::string(key)}});
    list.push_back({"insert into BACKUP_CONFIG (Key, Value) values (?, ?)", {std::string(key), value}});
  };
  put("DEFSCHEDULE", info->DEFSCHEDULE);
  put("SYSTEMAUTOQUIT", info->SYSTEMAUTOQUIT);
  put("CPUPRIORITYLOWEST", info->CPUPRIORITYLOWEST);
  put("REMOTE", info->REMOTE);
  put("RESTOREDIR", info->RESTOREDIR);
  return DBExecuteSQL(list);
}

std::string CVaultorySync::SelectConfigValue(const std::string& key) {
  SQLite::Database db;
  if (!OpenDb(db)) return {};
  std::string value;
  bool found = false;
  try {
    SQLite::Table t = db.Query("select Value from BACKUP_CONFIG where Key = ?", {key});
    if (t.GoFirst()) {
      do {
        // If a key has several rows, the last one read counts.
        value = t.Get(0);
        found = true;
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return {};
  }
  db.Close();
  // Only this key gets a default, and it is stored so that later readers find it. A row with an
  // empty value counts as found and is returned as it is.
  if (!found && key == "DEFSCHEDULE") {
    value = "D1800";
    DBExecuteSQL(InsertMissingKey(key, value));
  }
  return value;
}

}  // namespace VaultorySync
