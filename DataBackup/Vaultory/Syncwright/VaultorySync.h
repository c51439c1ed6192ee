#pragma once
// CVaultorySync: the one class through which the job database (BackupService.db3 in the
// install folder) is read and written outside the agent's engine: jobs and details, the
// backup history, write stamps, the home-page summary, the configuration table and the
// synchronisations with the accounting products. Each operation opens its own connection.
//
// Writes are one transaction each: sequence numbers are allocated inside the transaction that
// inserts them, and a failed statement rolls the whole write back and is reported (false).
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/Job.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace VaultorySync {

struct tagCONFIGINFO {
  std::string ID;
  std::string DEFSCHEDULE;
  std::string SYSTEMAUTOQUIT;
  std::string QUITSTANDARDTIME;
  std::string CPUPRIORITYLOWEST;
  std::string REMOTE;
  std::string RESTOREDIR;
};

class CVaultorySync {
 public:
  using DetailMap = std::map<int, std::vector<JobDetail>>;
  using DriveMap = std::map<std::string, std::map<std::string, std::string>>;

  // Reads the install folder from HKEY_LOCAL_MACHINE "SOFTWARE\Vaultory\BackupMgr" "path".
  CVaultorySync();
  // The same with an injected clock for write stamps and the schedule summary.
  explicit CVaultorySync(plat::Clock& clock);
  CVaultorySync(const CVaultorySync&) = default;
  CVaultorySync& operator=(const CVaultorySync&) = default;
  ~CVaultorySync();

  // ---- product synchronisation (false: the job database or a write failed) ----
  bool SyncLedgeraDB();
  // Rebuilds the drive map from the server list in the product folder (Windows form). True when
  // the server list was read and parsed; drives whose company file was read are in ReadDrives().
  bool LoadLedgeraDBInfo(const std::string& productFolder);
  bool InsertNewDrive(const std::string& drive);
  static int IsDigit(const std::string& text);
  bool SyncAbacorDB();
  bool SyncSubFolder();
  bool SyncTallyxDB();

  // ---- configuration table ----
  void InitConfigTable(tagCONFIGINFO* info);
  bool SaveConfigTable(tagCONFIGINFO* info);
  std::string SelectConfigValue(const std::string& key);

  // ---- jobs and details ----
  void LoadJobInfoFromDB();
  int LoadJobAndJobDetail(std::vector<Job>& jobsOut, DetailMap& detailsOut);
  bool SaveJobAndJobDetail(std::vector<Job>& jobList, DetailMap& detailMap);
  bool InsertUpdate(std::vector<Job>& jobList, DetailMap& detailMap);
  int ChangeJobDetailState(int jobSeq, tagJOBSTATE state);
  int GetNewJobSeq();
  static constexpr int kFirstTemporaryKey = -1'000'000'000;

  // Successful run details whose run Time falls on a day between the two dates (yyyyMMdd).
  void LoadJobHistory(tagHISTORYTYPE type, int fromDate, int toDate, std::vector<JobHistory>& out);
  // The console's form: search text on CompCode/CompName, job Type (-1 any), or only permanent ones.
  void LoadJobHistory(int fromDate, int toDate, const std::string& search, int jobType, bool onlyPermanent,
                      std::vector<JobHistory>& out);

  // ---- console-only queries (status charts, restore page, backup page) ----
  struct DayCount {
    std::string day;  // yyyyMMdd
    int details = 0;  // finished details: successes and failures
    int failures = 0;
    int64_t zipBytes = 0;  // total size of the day's successful archives
  };
  struct DaySize {
    int JobSeq = 0;
    std::string JobName;
    int64_t zipBytes = 0;
    std::string Time;
  };
  struct DayCompany {
    std::string JobName, CompCode, CompName;
  };
  // Days with finished run details (success or failure): without fromDay the ten latest, oldest
  // first; with one (yyyyMMdd) the first ten days from it on. Cancelled details and the details of
  // the run still going (runningSeq, 0 for none) are not counted.
  std::vector<DayCount> LoadDailyCounts(const std::string& fromDay, int runningSeq = 0);
  // Successful details of the jobs of a kind, ordered by JobSeq and time.
  std::vector<DaySize> LoadDailySizes(int jobType);
  // Companies of the day's successful details, or of its failed ones (cancelled and running left out).
  std::vector<DayCompany> LoadDayCompanies(const std::string& day, bool failures, int runningSeq = 0);
  // Every job kind in the job table (deleted jobs included), ascending.
  std::vector<int> LoadJobTypes();
  // The result of each detail of a run: JobDetailSeq -> Result (1 success, -2 cancelled, -1 not done).
  std::map<int, int> LoadRunDetailResults(int runSeq);
  // The agent's note of each detail of a run that has one (what it could not read):
  // JobDetailSeq -> note.
  std::map<int, std::string> LoadRunDetailNotes(int runSeq);

  // 20-digit write stamp: 17 digits of local time and a 3-digit counter, strictly increasing.
  std::string GetLocalTime();

  // Home-page summary (agent library form).
  void GetBackupInfo(std::string& jobs, std::string& last, std::string& first, std::string& next);
  // Console form.
  void GetBackupInfo(std::string& jobs, std::string& last, std::string& restore, std::string& next,
                     std::string& total, std::string& permanent);
  void GetCurrentBackupSeq(std::vector<int>& out);
  std::string GetVersion();

  // Statement execution: one connection and one transaction, rolled back on any failure.
  bool DBExecuteSQL(const SqlStatement& statement);
  bool DBExecuteSQL(const std::vector<SqlStatement>& statements);
  // Integer of column 0 of the last row into *out (untouched without rows). Always 1.
  int DBExecScalar(const SqlStatement& query, int* out);

  static int ReadStringFromRegistry(plat::Hive root, const std::string& subKey, const std::string& valueName,
                                    std::string& out);

  // ---- inspection ----
  const std::string& InstallPath() const { return installPath; }
  std::optional<std::filesystem::path> DatabaseHostPath() const;
  const DriveMap& Drives() const { return drives; }
  const std::set<std::string>& ReadDrives() const { return readDrives; }
  const std::map<int, Job>& Jobs() const { return jobs; }
  const DetailMap& Details() const { return details; }

 private:
  using KindJobs = std::map<int, std::map<std::string, JobDetail>>;
  struct FolderKind;

  bool OpenDb(SQLite::Database& db) const;
  bool LoadKindDetails(int kind, KindJobs& out, std::map<int, std::string>* masterFolders, bool* anyRow);
  bool WriteDetailChanges(KindJobs& kindJobs, const KindJobs& loaded);
  // InsertUpdate, with a check made inside the writing transaction (false: insert nothing).
  bool InsertJobs(std::vector<Job>& jobList, DetailMap& detailMap,
                  const std::function<bool(SQLite::Database&)>& stillNeeded);
  bool SyncFolderKind(const FolderKind& kind);
  bool ReviveParkedAbacorJob();
  void RunHistoryQuery(const std::string& sql, const SQLite::Params& params, std::vector<JobHistory>& out);
  std::string JobSummary(SQLite::Database& db);
  std::string NextSchedule(SQLite::Database& db);

  std::map<int, Job> jobs;
  DetailMap details;
  std::string installPath;
  // Temporary keys of the jobs the console creates: negative, so never the Seq of a stored job (a
  // save files new jobs under their stored Seq), and ascending, so new jobs keep the order they were
  // added in. Kept across loads: the console's lists may still hold keys handed out earlier.
  int nextJobSeq = kFirstTemporaryKey;
  std::string stampBase;
  int stampCounter = 1;
  DriveMap drives;
  std::set<std::string> readDrives;  // drives whose company list was read (an empty list included)
  plat::Clock* clock = nullptr;
};

// Debugger trace lines: written to stderr when VAULTORY_TRACE is set.
void DebugTrace(const char* text);

// Lines for the running program's log (the agent hands its file log in); without a sink they go
// to DebugTrace.
void SetSyncLogSink(std::function<void(const std::string&)> sink);
void SyncLog(const std::string& text);

// Numbers given out on this PC: notes the highest Seq that BACKUP_JOB and BACKUP_JOB_DETAIL hold
// (in BACKUP_CONFIG) before something empties them, such as a rebuild from another PC's snapshot.
// New jobs and details are numbered above the note as well as above the tables, so a number given
// here is never given to another job, also when the job it named has left the table. Call it
// inside the transaction that empties the tables.
void NoteSeqsGiven(SQLite::Database& db);

}  // namespace VaultorySync
