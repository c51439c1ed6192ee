// Queries only the console makes: the status charts, the restore page's kind list and the
// backup page's per-row results. Each opens the job database for the one query; every value
// is bound.
#include <algorithm>

#include "DataBackup/Vaultory/Syncwright/SyncInternal.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"

namespace VaultorySync {

namespace {

// The details that count in the charts: finished (success, or failure of a run that is over) and
// not cancelled, neither on their own nor with their run. A failed detail keeps its Result -1,
// as does every detail of the run still going; that run is left out by its Seq.
constexpr const char* kCountedDetails =
    "from BACKUP_START_LOG_DETAIL d inner join BACKUP_START_LOG s on s.Seq = d.StartSeq "
    "where d.Result <> -2 and s.Result <> -2 and d.StartSeq <> ? ";

// Runs a query and hands each row to `row`; a failed query leaves `out` empty.
template <class Out, class Row>
void EachRow(SQLite::Database& db, const std::string& sql, const SQLite::Params& params, Out& out, Row row) {
  try {
    SQLite::Table t = db.Query(sql, params);
    if (t.GoFirst()) {
      do {
        row(t);
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    out.clear();
  }
}

}  // namespace

std::vector<CVaultorySync::DayCount> CVaultorySync::LoadDailyCounts(const std::string& fromDay, int runningSeq) {
  std::vector<DayCount> out;
  SQLite::Database db;
  if (!OpenDb(db)) return out;
  // A day's size counts the successful details only: a failed one keeps the size of an archive
  // packed but never stored.
  std::string sql = std::string("select substr(s.Time, 1, 8) as Day, count(*), sum(case when d.Result = 1 then 0 else 1 end), "
                                "sum(case when d.Result = 1 then d.ZipSize else 0 end) ") +
                    kCountedDetails;
  SQLite::Params params{int64_t{runningSeq}};
  if (fromDay.empty()) {
    sql += "group by Day order by Day desc limit 10";
  } else {
    sql += "and substr(s.Time, 1, 8) >= ? group by Day order by Day limit 10";
    params.emplace_back(fromDay);
  }
  EachRow(db, sql, params, out, [&](SQLite::Table& t) {
    out.push_back({t.Get(0), static_cast<int>(t.GetInt64(1)), static_cast<int>(t.GetInt64(2)), t.GetInt64(3)});
  });
  if (fromDay.empty()) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<CVaultorySync::DaySize> CVaultorySync::LoadDailySizes(int jobType) {
  std::vector<DaySize> out;
  SQLite::Database db;
  if (!OpenDb(db)) return out;
  EachRow(db,
          "select d.JobSeq, j.JobName, sum(d.ZipSize), max(s.Time) from BACKUP_START_LOG_DETAIL d "
          "inner join BACKUP_START_LOG s on s.Seq = d.StartSeq inner join BACKUP_JOB j on j.Seq = d.JobSeq "
          "where d.Result = 1 and j.Type = ? group by d.JobSeq, substr(s.Time, 1, 8) order by d.JobSeq, max(s.Time)",
          {int64_t{jobType}}, out, [&](SQLite::Table& t) {
            out.push_back({static_cast<int>(t.GetInt64(0)), t.Get(1), t.GetInt64(2), t.Get(3)});
          });
  return out;
}

std::vector<CVaultorySync::DayCompany> CVaultorySync::LoadDayCompanies(const std::string& day, bool failures,
                                                                       int runningSeq) {
  std::vector<DayCompany> out;
  SQLite::Database db;
  if (!OpenDb(db)) return out;
  std::string sql = std::string("select j.JobName, jd.CompCode, jd.CompName ") + kCountedDetails +
                    "and substr(s.Time, 1, 8) = ? and (d.Result = 1) = ? order by s.Time, d.Seq";
  const std::string from = "from BACKUP_START_LOG_DETAIL d ";
  sql.replace(sql.find(from), from.size(),
              from + "left join BACKUP_JOB j on j.Seq = d.JobSeq left join BACKUP_JOB_DETAIL jd on jd.Seq = d.JobDetailSeq ");
  EachRow(db, sql, {int64_t{runningSeq}, day, int64_t{failures ? 0 : 1}}, out,
          [&](SQLite::Table& t) { out.push_back({t.Get(0), t.Get(1), t.Get(2)}); });
  return out;
}

std::vector<int> CVaultorySync::LoadJobTypes() {
  std::vector<int> out;
  SQLite::Database db;
  if (!OpenDb(db)) return out;
  EachRow(db, "select Type from BACKUP_JOB group by Type order by Type", {}, out,
          [&](SQLite::Table& t) { out.push_back(static_cast<int>(t.GetInt64(0))); });
  return out;
}

std::map<int, int> CVaultorySync::LoadRunDetailResults(int runSeq) {
  std::map<int, int> out;
  SQLite::Database db;
  if (runSeq <= 0 || !OpenDb(db)) return out;
  EachRow(db,
          "select d.JobDetailSeq, d.Result, s.Result, ifnull(d.Memo,'') from BACKUP_START_LOG_DETAIL d "
          "inner join BACKUP_START_LOG s on s.Seq = d.StartSeq where d.StartSeq = ?",
          {int64_t{runSeq}}, out, [&](SQLite::Table& t) {
            int result = static_cast<int>(t.GetInt64(1));
            if (result != 1 && t.GetInt64(2) == -2) result = -2;  // left undone by a cancel
            // Sent without some of its files (the agent's note says which): not a success.
            if (result == 1 && !t.Get(3).empty()) result = -1;
            out[static_cast<int>(t.GetInt64(0))] = result;
          });
  return out;
}

std::map<int, std::string> CVaultorySync::LoadRunDetailNotes(int runSeq) {
  std::map<int, std::string> out;
  SQLite::Database db;
  if (runSeq <= 0 || !OpenDb(db)) return out;
  EachRow(db, "select JobDetailSeq, Memo from BACKUP_START_LOG_DETAIL where StartSeq = ? and ifnull(Memo,'') <> ''",
          {int64_t{runSeq}}, out,
          [&](SQLite::Table& t) { out[static_cast<int>(t.GetInt64(0))] = t.Get(1); });
  return out;
}

}  // namespace VaultorySync
