/*
 * Gathers facts about this computer and its backups from the local databases, turns them into
 * records and texts, and hands them to the AgentSession for the server. The small formatting
 * functions near the top hold no state, so the senders below can share them. BACKUP_LOG and
 * ERROR_LOG serve as queues: a row leaves its table only after the session has reported success,
 * so a failed send is repeated by a later call. The daily summary is also kept in BACKUP_CONFIG,
 * and the status report goes through the BACKUP_LOG queue. The last two functions only read, for
 * display. Functions that open a database catch standard exceptions themselves and log or report
 * them.
 */
#include "DataBackup/Steward/engine/Reports.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "common/FileLog.h"
#include "platform/fs.h"
#include "platform/winpath.h"

namespace steward {
namespace fs = std::filesystem;

// ------------------------------------------------------------------ facts and texts

SystemFacts ReadSystemFacts() {
  // Each source is read on its own. One that fails leaves its fields at their defaults (false, 0
  // or empty) and does not stop the others.
  SystemFacts f;
  int major = 0, minor = 0, platform = 0;
  if (GetOsVersion(&minor, &platform, &major)) {
    f.versionOk = true;
    f.major = major;
    f.minor = minor;
  }
  // sysconf returns -1 when it cannot tell; that becomes 0, which the status text then shows as
  // "CPU:0".
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  f.processors = n > 0 ? static_cast<int>(n) : 0;
  std::ifstream mem("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  // A line looks like "MemTotal: 16316412 kB". The getline takes the rest of the line, so the next
  // read starts on a key, and it also copes with lines that have no unit. The loop ends at the end
  // of the file or at a line whose second word is not a number.
  while (mem >> key >> kb) {
    std::getline(mem, unit);
    // The kernel's kB here are units of 1024 bytes, and the fields hold bytes.
    if (key == "MemTotal:") f.totalRam = kb * 1024;
    if (key == "MemAvailable:") f.freeRam = kb * 1024;
  }
  // The second path is read only when the first gave no name, because a name that was found ends
  // the loop.
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream os(p);
    std::string line;
    while (std::getline(os, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        // 12 is the length of "PRETTY_NAME=".
        std::string v = line.substr(12);
        // Only the opening quote is tested, and the last character is dropped as its partner. The
        // size check keeps a value of a single quote character from giving a negative length.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        f.distribution = v;
        break;
      }
    }
    if (!f.distribution.empty()) break;
  }
  return f;
}

std::string StatusText(const SystemFacts& f) {
  std::string s;
  // Without a known version this part is left out and the text starts with the comma of ",CPU:".
  if (f.versionOk) s += fmt::format("윈도우버전:{}.{}", f.major, f.minor);
  s += fmt::format(",CPU:{}", f.processors);
  // Shifting by 20 turns bytes into whole MB and drops the rest: 8589934592 bytes give 8192.
  s += fmt::format(",Total RAM:{} ", f.totalRam >> 20);
  s += fmt::format(",Free RAM:{} ", f.freeRam >> 20);
  return s;
}

STR_LOG_INFO MakeLogInfo(std::string_view userId, std::string_view productCode, std::string_view time, int type,
                         std::string_view log, int error) {
  STR_LOG_INFO r;
  relaycall::ZeroRecord(r);
  relaycall::SetText(r.userId, userId);
  relaycall::SetText(r.productCode, productCode);
  relaycall::SetText(r.processDate, time);
  r.gubun = type;
  // gubun keeps the number as given, so a type other than 2 or 4, say 7, still goes out as 7 but
  // with the text for the system kind.
  relaycall::SetText(r.gubunNm, type == 2 ? "백업" : type == 4 ? "정보" : "시스템");
  relaycall::SetText(r.context, log);
  r.errCode = error;
  return r;
}

std::string RunKindText(int runType, int schType, std::string_view schTime) {
  // A run type other than 0 settles the text alone; schType and schTime are then ignored.
  if (runType != 0) return "즉시_일 간 1";
  std::string s = "스케줄";
  // 1 and 2 have texts of their own, and each other value, 0 included, gets the last one.
  s += schType == 1 ? "_타이머" : schType == 2 ? "_스케줄 백업" : "_즉시 백업";
  // "1830" adds " 18:30". A text of another length adds nothing, and the characters are not
  // checked to be digits.
  if (schTime.size() == 4) s += fmt::format(" {}:{}", schTime.substr(0, 2), schTime.substr(2, 2));
  return s;
}

std::string ErrorLogLine(std::string_view time, std::string_view JobSeq, std::string_view JobDetailSeq,
                         std::string_view error) {
  std::string t;
  // The seconds sit at positions 12 and 13, so at least 14 characters are needed.
  // "20240105183007123" gives "2024-01-05 18:30:07" without the milliseconds, and a shorter stamp
  // gives empty brackets.
  if (time.size() > 13)
    t = fmt::format("{}-{}-{} {}:{}:{}", time.substr(0, 4), time.substr(4, 2), time.substr(6, 2), time.substr(8, 2),
                    time.substr(10, 2), time.substr(12, 2));
  return fmt::format("[{}] JobSeq:{},JobSeqDetail:{},Erros:{}", t, JobSeq, JobDetailSeq, error);
}

// ------------------------------------------------------------------ daily sums

namespace {

// The cast cuts the fraction: 1001 becomes 1151.15 and then 1151. Scale a finished sum rather than
// its parts, or each part loses its own fraction.
int64_t Scaled(double total) { return static_cast<int64_t>(total * kReportedSizeFactor); }
// For sums read from the database as text. The empty case needs its own answer because std::stod
// throws on an empty string.
int64_t Scaled(const std::string& total) { return total.empty() ? 0 : Scaled(std::stod(total)); }

// The successful details summed per job in one pass over an index that holds all it needs
// (kDetailSumsIndex): the run folder of the job's oldest full archive, its total and the part kept
// for good.
struct JobSums {
  std::optional<std::string> firstFull;
  double total = 0, permanent = 0;
};

std::map<int64_t, JobSums> SumsPerJob(SQLite::Database& db) {
  std::map<int64_t, JobSums> out;
  // A case without an else gives NULL, which min() and total() pass over. total() gives 0.0 rather
  // than NULL when nothing is left to add, so both sums can go to std::stod. The least Dir_PK
  // stands for the oldest archive, which holds as long as the folder names sort by time.
  SQLite::Table t = db.Query(
      "select JobSeq, min(case when Type='A' and Dir_PK!='' then Dir_PK end), total(ZipSize), total(case when "
      "ForeverYN=1 then ZipSize end) from BACKUP_START_LOG_DETAIL where Result=1 group by JobSeq");
  for (bool more = t.GoFirst(); more; more = t.GoNext()) {
    JobSums& s = out[t.GetInt64(0)];
    // NULL means that the job has no successful full archive. The optional stays unset, so such a
    // job cannot take part in the search for the oldest one.
    if (!t.IsNull(1)) s.firstFull = t.Get(1);
    s.total = std::stod(t.Get(2));
    s.permanent = std::stod(t.Get(3));
  }
  return out;
}

}  // namespace

// Merges the sums per job into one summary row, sends it, and then stores the same figures in
// BACKUP_CONFIG. Without a successful full archive it returns before either step. Exceptions are
// reported under code 21.
void SendBackupDailySum(BackupEngine& engine) {
  AgentSession& session = *engine.m_pSession;
  LogLine("SendBackupDailySum");
  try {
    // The day comes from the server's time, not from this computer's clock; its first eight
    // characters are yyyyMMdd.
    std::string day = session.GetServerTime().substr(0, 8);
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    const std::map<int64_t, JobSums> perJob = SumsPerJob(db);
    std::optional<std::string> firstFull;
    double total = 0, permanent = 0;
    for (const auto& [job, sums] : perJob) {
      // A plain text comparison, with the same need for names that sort by time as the min() in
      // SumsPerJob.
      if (sums.firstFull && (!firstFull || *sums.firstFull < *firstFull)) firstFull = sums.firstFull;
      total += sums.total;
      permanent += sums.permanent;
    }
    // The day's sums from the rows changed since the day began, found by their LastDt (a row of
    // the day has a LastDt that sorts at or after the day's digits).
    SQLite::Table d = db.Query(
        "select total(zipsize), total(case when ForeverYN=1 then zipsize end) from BACKUP_START_LOG_DETAIL where "
        "+Result=1 and LastDt>=? and substr(LastDt,1,8)=?",
        {day, day});
    // No full archive means no summary.
    if (!firstFull || !d.GoFirst()) return;
    SyncDailySumRow row;
    row.userId = session.GetUserId();
    row.RestoreDt = *firstFull;
    row.Time = db.QueryScalar("select max(Time) from BACKUP_START_LOG where Result=1");
    row.TotUseSize = Scaled(total);
    row.TotFixSize = Scaled(permanent);
    // The day's query has no group by, so it yields one row even for a day without archives, and
    // total() makes both values 0.0 then.
    row.DayUseSize = Scaled(d.Get(0));
    row.DayFixSize = Scaled(d.Get(1));

    int64_t lastType = 0;
    // This takes the run with the highest Seq whatever its Result, while row.Time above comes from
    // successful runs only, so the two may belong to different runs. A detail whose
    // BACKUP_JOB_DETAIL row is gone still counts because of the outer join. If the run has several
    // details, just the first row returned is used.
    SQLite::Table k = db.Query(
        "select b.Type,c.SchType,c.SchTime from  BACKUP_START_LOG_DETAIL   a left outer join  BACKUP_START_LOG  b "
        "ON b.Seq =a.StartSeq left outer join  BACKUP_JOB_DETAIL  c ON c.Seq =a.JobDetailSeq where b.seq=(select  "
        "seq from  BACKUP_START_LOG order by seq DESC limit 1 )");
    if (k.GoFirst()) {
      lastType = k.GetInt64(0);
      row.GubunNm = RunKindText(static_cast<int>(lastType), static_cast<int>(k.GetInt64(1)), k.Get(2));
    }
    session.SetSyncDailySum({row});

    // The totals per kind of job, in the order of the kinds, each named by its first job (in the
    // table's order) that has a successful archive, as the grouping statement names them.
    struct Kind {
      std::string name, type;
      double total = 0;
    };
    // The map is keyed by the type number, which gives the group text its order.
    std::map<int64_t, Kind> kinds;
    SQLite::Table g = db.Query("select Seq, JobName, type from BACKUP_JOB order by rowid");
    for (bool ok = g.GoFirst(); ok; ok = g.GoNext()) {
      auto sums = perJob.find(g.GetInt64(0));
      // A job without a successful detail neither adds to a kind nor names it. The other way
      // round, sums of a job that has no BACKUP_JOB row are part of TotSize but of no kind.
      if (sums == perJob.end()) continue;
      // try_emplace inserts for the first job of a type only, so later jobs add their size but
      // leave the name. Job A of type 1 with 100, B of type 2 with 50 and C of type 1 with 200
      // give A with 300 and B with 50.
      auto [kind, added] = kinds.try_emplace(g.GetInt64(2));
      if (added) kind->second = {g.Get(1), g.Get(2), 0};
      kind->second.total += sums->second.total;
    }
    std::string group;
    // Each field ends with "#^" and each kind with "*@": a kind named Docs with a total of 1000
    // and type 1 gives "Docs#^1150#^1#^*@".
    for (const auto& [key, kind] : kinds) group += fmt::format("{}#^{}#^{}#^*@", kind.name, Scaled(kind.total), kind.type);

    // The five values describe one state, so they are written in one transaction and a reader does
    // not meet a mix of old and new ones.
    SQLite::InTransaction(db, [&] {
      const char* put = "insert or replace into BACKUP_CONFIG (Key,value) values (?,?);";
      db.Exec(put, {std::string("TotSize"), std::to_string(row.TotUseSize)});
      db.Exec(put, {std::string("RestoreDt"), row.RestoreDt});
      db.Exec(put, {std::string("ForeverSize"), std::to_string(row.TotFixSize)});
      // Run type and time share one value, such as "1_20240105183000"; the type is 0 when the
      // latest run has no details.
      db.Exec(put, {std::string("LastBackup"), fmt::format("{}_{}", lastType, row.Time)});
      db.Exec(put, {std::string("GroupTotSize"), group});
    });
  } catch (const std::exception& e) {
    ReportDbError(engine, 21, e);
  }
}

// ------------------------------------------------------------------ event log

void SendBackupLogs(AgentSession& session) {
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    SQLite::Table t = db.Query("Select  rowid,Time,Type,Log,Error  from BACKUP_LOG order by Time DESC limit 50");
    std::vector<STR_LOG_INFO> records;
    std::vector<int64_t> sent;
    for (bool ok = t.GoFirst(); ok; ok = t.GoNext()) {
      sent.push_back(t.GetInt64(0));
      records.push_back(MakeLogInfo(session.GetUserId(), session.m_strProductCode, t.Get(1),
                                    static_cast<int>(t.GetInt64(2)), t.Get(3), static_cast<int>(t.GetInt64(4))));
    }
    if (records.empty()) return;
    // A refused send returns before the delete, so the same rows are picked up again by the next
    // call.
    if (!session.SetLogInfoList(records)) return;
    // Only the rows that were sent: rows written meanwhile (and older ones beyond the 50) go
    // with a later call.
    SQLite::InTransaction(db, [&] {
      for (int64_t id : sent) db.Exec("delete from BACKUP_LOG where rowid=?", {id});
    });
  } catch (const std::exception& e) {
    // Logged to the file only. ReportDbError calls this function itself, so reporting through it
    // from here could go round in circles while the database fails.
    LogLine(std::string("SendBackupLogs: ") + e.what());
  }
}

// ------------------------------------------------------------------ error log

void UpLoadErrorLog(BackupEngine& engine) {
  AgentSession& session = *engine.m_pSession;
  LogLine("UpLoadErrorLog start");
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    SQLite::Table t = db.Query("Select  rowid,JobSeq,JobDetailSeq,Error,Time from ERROR_LOG");
    int64_t lastRow = 0;
    // The result is walked twice: here over all rows for the highest rowid, which bounds the
    // delete at the end, and below for the lines of the file.
    for (bool ok = t.GoFirst(); ok; ok = t.GoNext()) lastRow = std::max(lastRow, t.GetInt64(0));

    std::string name = fmt::format("{}_{}({}).log", session.GetUserId(), session.GetTimeStampMs(), 5);
    std::string winPath = GetSyncFilePath(name);
    auto host = plat::winpath::ToHost(winPath);
    int written = 0;
    // The name contains the user id, so it must pass as a single path component before it is used.
    // If this check or the path conversion fails, written stays 0, and nothing is uploaded or
    // deleted.
    if (!plat::IsSafeComponent(name) || !host) {
      LogLine("UpLoadErrorLog: no file for " + name);
    } else {
      std::error_code ec;
      // The error is not looked at here, because a missing folder shows up when the file is
      // opened.
      fs::create_directories(host->parent_path(), ec);
      std::ofstream out(*host, std::ios::binary | std::ios::trunc);
      if (out) {
        // The flush after each line brings a write error to light at that row, and the test of out
        // then ends the loop.
        for (bool ok = t.GoFirst(); ok && written < 1000 && out; ok = t.GoNext()) {
          out << AnsiText(ErrorLogLine(t.Get(4), t.Get(1), t.Get(2), t.Get(3)) + "\n");
          out.flush();
          ++written;
        }
        // Closing can fail as well and sets the stream's error state, so the check has to come
        // after it.
        out.close();
        // A file cut short (a full disk) is not sent: the rows stay for the next time.
        if (!out) {
          LogLine("UpLoadErrorLog: cannot write " + host->string());
          written = 0;
        }
      } else {
        LogLine("UpLoadErrorLog: cannot create " + host->string());
      }
    }
    bool uploaded = false;
    // written is above 0 only if the file was created, so host has a value here.
    if (written > 0) uploaded = session.UploadLog("backuplog/" + name, host->string()) != 0;
    // The local file goes whether or not the upload worked. The rows in ERROR_LOG are what a later
    // attempt starts from, with a new file.
    if (host) {
      std::error_code ec;
      fs::remove(*host, ec);
    }
    LogLine("UpLoadErrorLog End");
    // Every row that was read (also those beyond the first 1000), not those written meanwhile.
    if (uploaded) db.Exec("Delete from ERROR_LOG where rowid <= ?", {lastRow});
  } catch (const std::exception& e) {
    LogLine(std::string("UpLoadErrorLog: ") + e.what());
  }
}

// ------------------------------------------------------------------ status

void WriteStatusLog(BackupEngine& engine) {
  AgentSession& session = *engine.m_pSession;
  try {
    SystemFacts facts = ReadSystemFacts();
    // The distribution goes to the file log only; StatusText does not include it.
    if (!facts.distribution.empty()) LogLine("WriteStatusLog: " + facts.distribution);
    WriteBackupLog(session, kLogSystem, StatusText(facts), 0);
    SendBackupLogs(session);
    VoBackUp::MapInfo info;
    // Without a readable progress block the report ends with the status line that was just sent.
    if (!ReadProgressBlock(kProgressBlockName, info)) return;
    if (info.backupState != 0) {
      SQLite::Database service = OpenAgentDb(LocalDb::Service);
      // max() over an empty table is NULL, handled here as an empty text, and run 0 is used
      // instead.
      std::string r = service.QueryScalar("select  max(Seq) from BACKUP_START_LOG");
      int64_t run = r.empty() ? 0 : std::stoll(r);
      SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
      // One query gives four counts for the run: rows of nType 1, of nType 3 with Result 0, and of
      // nType 5 with Result -1 and with Result 0. Each placeholder takes the same run number.
      SQLite::Table t = trans.Query(
          "select count(BackUpSeq),(select count(BackUpSeq)from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and "
          "nType=3 and Result=0),(select count(BackUpSeq)from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and nType=5 "
          "and Result=-1),(select count(BackUpSeq)from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and nType=5 and "
          "Result=0) from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and nType=1",
          {run, run, run, run});
      // An aggregate without group by always has a row, so the return value needs no check.
      t.GoFirst();
      WriteBackupLog(session, kLogSystem,
                     fmt::format("백업시도:{} ,압축완료:{}, 전송실패:{},전송성공:{}", t.GetInt64(0), t.GetInt64(1),
                                 t.GetInt64(2), t.GetInt64(3)),
                     0);
      SendBackupLogs(session);
    }
    if (info.restoreState != 0) {
      WriteBackupLog(session, kLogSystem, "복원중", 0);
      SendBackupLogs(session);
    }
  } catch (const std::exception& e) {
    LogLine(std::string("WriteStatusLog: ") + e.what());
  }
}

// ------------------------------------------------------------------ window helpers

std::string GetLastBackupText() {
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    std::string t = db.QueryScalar("select max(Time)  from BACKUP_START_LOG where Result=1");
    // Twelve characters are used (yyyyMMddHHmm), but a text of exactly twelve is turned down too.
    // No successful run gives an empty result the same way.
    if (t.size() <= 12) return {};
    for (size_t i = 0; i < 12; ++i)
      if (t[i] < '0' || t[i] > '9') return {};
    int y = std::stoi(t.substr(0, 4)), mo = std::stoi(t.substr(4, 2)), d = std::stoi(t.substr(6, 2));
    // The weekday conversion is defined only for a month from 1 to 12. A day past the end of its
    // month passes and is counted on into the next one. Hour and minute are copied unchecked.
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31) return {};
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Starts with Sunday because c_encoding() counts Sunday as 0. 5 January 2024 gives 5, the
    // Friday entry.
    static const char* names[] = {"일요일", "월요일", "화요일", "수요일", "목요일", "금요일", "토요일"};
    unsigned wd = weekday{sys_days{ymd}}.c_encoding();
    return fmt::format("최근 백업은 {}년 {}월 {}일 {}시 {}분({})", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2),
                       t.substr(8, 2), t.substr(10, 2), names[wd]);
  } catch (const std::exception& e) {
    LogLine(std::string("GetLastBackupText: ") + e.what());
    return {};
  }
}

// First lists up to nine of the newest days that have runs, then adds up the archive sizes for
// them. If a query throws, the entries gathered so far stay in out.
void GetDailyBackupSizes(std::vector<DailySizeEntry>& out) {
  out.clear();
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    // With a single min() SQLite takes the bare columns from the row that holds the minimum, so
    // result is that of the day's first run.
    SQLite::Table t = db.Query(
        "select min(Seq),substr(time,1,8) ,result  from BACKUP_START_LOG   group by  substr(time,1,8) order by Seq  "
        "DESC limit 9");
    int64_t m = 0;
    for (bool ok = t.GoFirst(); ok; ok = t.GoNext()) {
      out.push_back({t.Get(1), static_cast<int>(t.GetInt64(2)), 0});
      // The rows come with falling Seq, so the last value kept is the first run of the oldest
      // listed day, the lower bound for the details below.
      m = t.GetInt64(0);
    }
    if (out.empty()) return;
    SQLite::Table s = db.Query(
        "select a.ZipSize,substr(b.time,1,8) from BACKUP_START_LOG_DETAIL   a LEFT OUTER JOIN BACKUP_START_LOG  b ON "
        "a.StartSeq = b.Seq where  a.StartSeq>=? and a.result=1 and a.ZipSize>0",
        {m});
    for (bool ok = s.GoFirst(); ok; ok = s.GoNext()) {
      std::string day = s.Get(1);
      // A size counts for the day its run carries, not the day the detail finished. Rows of an
      // unlisted day match nothing and are dropped. kReportedSizeFactor is not applied to these
      // sums.
      for (auto& e : out) {
        if (e.day == day) {
          e.size += s.GetInt64(0);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    LogLine(std::string("GetDailyBackupSizes: ") + e.what());
  }
}

}  // namespace steward
