#pragma once
// The agent's session and service object: login state and identity, the one backup-server
// client of the agent (every call into it, and every read or write of the last error, holds the
// session's lock), time stamps on the server clock, archive paths and password, the progress
// block flags, the record uploads, the restore report, the cloud transfers and the power-off.
//
// The PC clock is never set: SyncLocalClock keeps the server's offset, and every stamp the agent
// writes (GetTimeStamp, GetTimeStampMs, Clock()) runs on local time plus that offset.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/restore/RestoreItem.h"
#include "DataBackup/Steward/session/MessagePoster.h"

namespace plat {
class Clock;
class Sleeper;
class Power;
}  // namespace plat

namespace steward {

// Settings.
inline constexpr const char* kArchivePasswordSuffixSetting = "ArchivePasswordSuffix";
inline constexpr const char* kArchivePasswordSuffixDefault = "vobk";
inline constexpr const char* kSavedPasswordKeySetting = "SavedPasswordKey";  // the older fixed key
inline constexpr const char* kSavedPasswordKeyDefault = "wuxalpemor4^";
inline constexpr const char* kRestoreLogHostSetting = "RestoreLogHost";  // "": the primary service host

// Window messages the session posts.
inline constexpr uint32_t kMsgWatchShutdownRequest = 8037;  // to "Warden"

// Rows of the four synchronisation uploads, in the column order sent.
struct SyncJobRow {
  int32_t Seq = 0;
  std::string userId, JobName;
  int32_t Type = 0;
  std::string Src_Ext, Src_No_Ext;
  int32_t UseYN = 0, Del = 0;
  std::string LastDt;
};
struct SyncJobDetailRow {
  int32_t Seq = 0;
  std::string userId;
  int32_t JobSeq = 0;
  std::string Dir, CompCode, CompName;
  int32_t UseYN = 0;
  std::string SchTime;
  int32_t SchType = 0, Master = 0, ForeverYN = 0, Del = 0;
  std::string LastDt;
};
struct SyncDailyLogRow {
  std::string userId;
  int32_t JobSeq = 0;
  std::string Time;
  int32_t Type = 0;
  int32_t Result = 0, Succcess = 0, Fail = 0;
  int64_t ZipSize = 0;
  std::string LastDt;
  int32_t StartSeq = 0;
};
struct SyncDailySumRow {
  std::string userId, Time, RestoreDt;
  int64_t TotUseSize = 0, TotFixSize = 0, DayUseSize = 0, DayFixSize = 0;
  std::string GubunNm;
};

// The record lists as sent ("#START" row marker, then one record per column).
std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& client, const std::vector<SyncJobRow>& rows);
std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& client, const std::vector<SyncJobDetailRow>& rows);
std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& client, const std::vector<SyncDailyLogRow>& rows);
std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& client, const std::vector<SyncDailySumRow>& rows);

// Rows read from a query result by column name (missing columns read empty / 0); the user ID is
// the session's, not a column.
SyncJobRow SyncJobRowFrom(const SQLite::Table& t, std::string_view userId);
SyncJobDetailRow SyncJobDetailRowFrom(const SQLite::Table& t, std::string_view userId);
SyncDailyLogRow SyncDailyLogRowFrom(const SQLite::Table& t, std::string_view userId);

// Checks the job-database snapshot against the cloud after login (the snapshot exchange plugs in
// here); returns success and sets `rebuilt` when it rebuilt the job tables.
using SnapshotCheck = std::function<bool(class AgentSession& session, const std::string& stamp, bool& rebuilt)>;

struct SessionOptions {
  plat::Clock* clock = nullptr;      // nullptr: plat::DefaultClock()
  plat::Sleeper* sleeper = nullptr;  // nullptr: plat::DefaultSleeper()
  plat::Power* power = nullptr;      // nullptr: plat::DefaultPower()
  relaycall::Options client;         // of the embedded server client
  bool runStartupSequence = true;    // the install-key migration and the schema upgrade
  SnapshotCheck snapshotCheck;       // empty: GetSyncTable fails (logged)
  // A power-off (true) or restart (false) the system refused; any thread.
  std::function<void(bool powerOff)> powerRefused;
};

class AgentSession {
 public:
  explicit AgentSession(SessionOptions options = {});
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // What the start-up's schema upgrade returned (ok when it was not run).
  const SchemaUpgradeResult& StartupResult() const { return m_startup; }

  // ---- fields (written by the host's login; read by everyone) ----
  std::atomic<int32_t> m_nLoginLevel{20};
  std::string m_strUserName;
  std::atomic<int32_t> m_bSelfShutdown{0};
  const std::string m_strProductCode = "D";
  std::atomic<int32_t> m_bDbRebuilt{0};
  std::atomic<int32_t> m_nCycleDays{0};     // 0: not asked yet
  std::atomic<int32_t> m_nScheduleHour{0};  // 0: not asked yet

  // Identity. The user ID is kept lower case. Set on the UI thread at login.
  std::string GetUserId() const;
  void SetUserId(std::string_view userId);
  std::string GetPassword() const;
  void SetPassword(std::string_view password);

  // Last failed server or cloud call (under the lock).
  std::string GetLastError() const;
  void SetLastError(std::string_view text);

  // ---- the server client ----
  // Runs f with the embedded client under the session lock, for calls not wrapped below
  // (StartBackup, FinishBackup, SetForeverList, GetDelDataList, GetSyncRecData, Login...).
  template <typename F>
  auto WithClient(F&& f) -> decltype(f(std::declval<CRelaycall&>())) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return f(m_Relaycall);
  }
  std::string Login(const std::string& userId, const std::string& password, const std::string& logCode);
  // The agent is ending: the calls under way end, later ones are not sent.
  bool CallsCancelled() const;
  // While a bound is armed, the server calls end once one try has had no answer within its whole
  // time-out (ServerWentSilent): a start the user waits for is refused then, not after every
  // retry of every call.
  void ArmSilenceBound(bool armed);
  bool ServerWentSilent() const;
  // The server accepted a login and the user ID and password are set.
  bool IsLoggedIn();

  // ---- login and saved credentials (the agent window's; BACKUP_CONFIG of BackupService.db3) ----
  // Logs in with the saved ID and password: 1 logged in, -1 nothing saved (or refused otherwise),
  // -2 server unreachable ("#000", "#230"), -4 account refused ("#100", "#110", "#120", "#130").
  int AutoLogin();
  // Keeps the ID (lower case, the one form of every key) and the password, logs in with product
  // "D" and log code "1", takes the user's name from the reply; returns the reply's first 4 characters.
  std::string LoginUser(const std::string& userId, const std::string& password);
  // ID (lower case), enciphered password and the two check-box flags, in one transaction.
  void SaveLogin(const std::string& userId, const std::string& password, bool saveId, bool autoLogin);
  void SaveName(const std::string& name);
  void ClearSavedPassword();  // PASS becomes ""

  // ---- time ----
  std::string GetTimeStamp() const;    // 14 digits, local time on the server clock
  std::string GetTimeStampMs() const;  // 17 digits
  std::string GetServerTime();         // the server's text, asked twice, else GetTimeStampMs
  std::string GetServerTimeStamp();    // first 14 characters of GetServerTime
  std::string GetServerTimeLabel();    // "yyyy년MM월dd일_HH시mm분ss초"
  // Takes the offset of the server's yyyyMMddHHmm from the local clock (seconds kept local).
  // False, keeping the old offset, when the server text is not a time.
  bool SyncLocalClock();
  // Local time corrected by the server offset; what every agent stamp reads.
  const plat::Clock& Clock() const;
  plat::Sleeper& Sleeper() const;
  int64_t ServerOffsetMs() const { return m_offsetMs.load(); }

  // ---- archives and passwords ----
  // "<install>backup\<JobSeq>_<JobDetailSeq>_<time>_<counter:06>.7z" (Windows form).
  std::string MakeArchivePath(int32_t JobSeq, int32_t JobDetailSeq, std::string_view time, int32_t counter) const;
  // The user ID (lower-cased when lower != 0, else upper-cased) and the suffix setting.
  std::string GetArchivePassword(int lower) const;
  // The saved password: enciphered under this install's random key (kept in the registry store);
  // DecryptPassword also reads a value written under the older fixed key and then says so through
  // `olderForm`, so that the caller writes it again.
  std::string EncryptPassword(std::string_view password) const;
  std::string DecryptPassword(std::string_view stored, bool* olderForm = nullptr) const;

  // ---- progress block ----
  void SetBackupState(int32_t state, int32_t runSeq);
  int32_t SetRestoreState(int32_t state, int32_t value);
  int IsBackUping() const;
  int IsRestoreing() const;

  // ---- configuration ----
  // PRO_TYPE of BACKUP_CONFIG, "" when absent. Throws SQLite::Exception.
  std::string GetProType();

  // ---- server calls ----
  int32_t GetCycleDays();
  int32_t GetScheduleHour();
  std::string GetJobInfoList(std::vector<STR_JOB_INFO>& out);
  int SetLogInfoList(std::vector<STR_LOG_INFO>& records);
  std::string GetUsingSpace();
  std::string GetSyncLastData(const std::string& table);
  int SetSyncJob(const std::vector<SyncJobRow>& rows);
  int SetSyncJobDetail(const std::vector<SyncJobDetailRow>& rows);
  int SetSyncDailyLog(const std::vector<SyncDailyLogRow>& rows);
  int SetSyncDailySum(const std::vector<SyncDailySumRow>& rows);
  // Reports the restored full and marker archives in chunks of 100, then posts the restore log.
  int FinishRestore(const std::vector<RestoreItem>& items);
  bool GetSyncTable();

  // ---- cloud (one QVAzure per call, the thread keeps its connection; containers "d-<user id>", "d-log") ----
  int UploadFile(const std::string& localFile, const std::string& blobName, int64_t key, MessagePoster* window);
  int UploadLog(const std::string& blobName, const std::string& localFile);
  int DownloadFile(const std::string& blobName, const std::string& localFile, int64_t key, MessagePoster* window);
  std::vector<std::string> GetFileList();
  int DeleteBlob(const std::string& blobName);
  // The same for chains of blobs, several requests at a time, each chain in its order and a name
  // only once the one before it is gone (QVAzure::DeleteBlobChains): for each, whether it is gone.
  std::vector<std::vector<bool>> DeleteBlobChains(const std::vector<std::vector<std::string>>& chains);

  // ---- other ----
  void SyncProductDatabases();
  // False when the system refused the request: the agent is then not ending on its own, and the
  // next end of the session is questioned again.
  bool ShutDownWindows();
  bool RestartWindows();

 private:
  template <typename Row>
  int SendRows(const std::vector<Row>& rows, const char* label);
  void PostRestoreLog(const std::string& time, int64_t totalSize);
  void ServerCallFailed(std::string_view call, std::string_view reply) const;

  SessionOptions m_options;
  CRelaycall m_Relaycall;
  mutable std::recursive_mutex m_lock;  // the client, the last error
  mutable std::mutex m_identityLock;    // user ID and password
  std::string m_strUserId;
  std::string m_strPassword;
  std::string m_strLastError;
  std::atomic<int64_t> m_offsetMs{0};
  std::unique_ptr<plat::Clock> m_clock;  // local clock plus the server offset
  SchemaUpgradeResult m_startup;
};

// Kernel and distribution version, as GetOsVersion gave it: major and minor of the kernel
// release; platform 2. 0 when it cannot be read.
int GetOsVersion(int* minor, int* platform, int* major);

}  // namespace steward
