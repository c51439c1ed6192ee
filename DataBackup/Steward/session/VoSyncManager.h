#pragma once
// The job-database snapshot exchange. After a run the job and run tables go into "SynDB.db3",
// zipped (bzip2) as "syncsyn_<server time>_DB.zip" into the user's container; the newest 30 stay.
// At login the newest snapshot in the container is compared with the local stamp (TABLE_SYNC),
// both on the 17-digit scale: a newer local state is uploaded, a newer snapshot rebuilds the
// local job and run tables. A snapshot made or loaded here (its stamp is kept in TABLE_SYNC) is
// never loaded again: the local tables hold it.
//
// Several PCs share the account's snapshots. A newest snapshot not seen here is another PC's:
// when this PC has nothing unsent (its stamp is one it holds and its job tables are as it made
// or loaded them) that snapshot is news and is loaded, whatever its name says against the local
// stamp. Only when both PCs changed the jobs does the newer stamp win, and every job that loses
// is named in the file log with the reason. After an upload, snapshots named after it (a server
// clock ahead, or gone back) are removed when this PC has seen them, so that it is the newest;
// one it has not seen stays.
//
// A rebuild keeps active the jobs and details that were active here and parks the rest; the
// numbers the rebuild's tables held stay given (Syncwright numbers new jobs above them).
//
// Names from the container are taken only in the forms "syn_<stamp>_DB.zip" and
// "syncsyn_<stamp>_DB.zip" (stamp of 14 to 17 digits) and ordered by the time the stamp stands
// for. The zip's entry is extracted to a fixed name with a size cap; the downloaded database is
// opened read-only and its tables checked before a row is taken. A listing that fails changes
// nothing; a snapshot without jobs never empties the local tables.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DataBackup/Steward/session/SnapshotName.h"
#include "libs/Dbshim/Dbshim.h"

namespace steward {

class AgentSession;

inline constexpr size_t kSnapshotKeep = 30;
inline constexpr uint64_t kSnapshotMaxBytes = 512ull << 20;  // the extracted database's cap

// The splash window while tables are rebuilt (the agent shows its splash; tests record).
class SnapshotSplash {
 public:
  virtual ~SnapshotSplash() = default;
  virtual void Show() = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void Hide() = 0;
};

class VoSyncManager {
 public:
  explicit VoSyncManager(AgentSession& session, SnapshotSplash* splash = nullptr);
  ~VoSyncManager();

  // 1 uploaded, 0 failed (logged, ERROR_LOG row, server log record).
  int UploadSyncTable();
  // The part of UploadSyncTable before the upload (the stamp, the database and its zip), so that
  // it can be done ahead; UploadSyncTable then only sends. False when the zip could not be made.
  bool PrepareUpload();
  // Compares the cloud with the local stamp; uploads or rebuilds as needed. False when the
  // container could not be listed (the login then retries); true otherwise.
  bool CheckSyncTable(const std::string& localStamp);
  bool Rebuilt() const { return m_bRebuilt; }

  // Rebuilds the local job and run tables from a snapshot zip (host path); the jobs it parks or
  // leaves out are logged with the reason. False when the zip, its entry or its database does
  // not pass the checks, or holds no job: nothing changes then.
  bool LoadSnapshotZip(const std::string& zipHostPath, const std::string& stamp, const std::string& reason = {});

 private:
  void WriteErrorLog(const std::string& text);
  void SendLog(const std::string& text);
  // Names in the file log each job of another PC's snapshot that this PC's upload leaves out or
  // changes, with the reason.
  void LogJobsOutweighed(const std::string& name, const std::string& why);

  AgentSession& m_session;
  SnapshotSplash* m_splash;
  bool m_bRebuilt = false;
  std::set<std::string> m_outweighed;  // other PCs' snapshots this check decided to upload over
  std::optional<SQLite::Database> m_fileDb;  // BackupFile.db3, idle
  // What PrepareUpload made: its server time, zip and the digest of its job tables; 0 nothing
  // yet, 1 made, -1 failed.
  int m_prepared = 0;
  std::string m_uploadTime, m_zipName, m_digest;
};

// The session's snapshot check (SessionOptions::snapshotCheck) and the engine's upload hook.
bool CheckSnapshot(AgentSession& session, const std::string& stamp, bool& rebuilt, SnapshotSplash* splash);
void UploadSnapshot(AgentSession& session);
// The same, its database and zip made on a thread of its own from now on while the caller goes
// on; the function returned waits for them and sends (it must be called, once).
std::function<void()> StartSnapshotUpload(AgentSession& session);
// At start: what an exchange that failed or was killed left behind, the snapshot files of the
// sync folder and the snapshot zips beside the databases (only names the exchange makes).
void RemoveSnapshotLeftovers();

}  // namespace steward
