#pragma once
// Warden, the watchdog: a hidden window "Warden" on the bus beside the agent Steward.
//
// Every 30 minutes (timer 1) it raises the counter of the agent's heartbeat block, which the agent
// resets every two minutes; a missing block, or a counter that would pass 1, means a hung agent.
// Recovery: ask the agent to close, then end it (only our own Steward in the install folder),
// checkpoint the databases, pack the logs (and on request the databases) into
// "<ID>(<yyyyMMddHHmmss>)_Log.zip", upload it by FTP into "backuplog/", delete it, and start Uplift,
// which brings the agent back. The agent's messages (same user only, the bus checks it):
//   8037 forced power-off in 300 s, 8038 nothing, 8039 logs and databases + restart,
//   8041 restart through Uplift.
// Everything runs on the loop thread; a recovery blocks the loop while it runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/power.h"

namespace warden {

inline constexpr const char* kWardenTitle = "Warden";
inline constexpr const char* kAgentTitle = "Steward";
inline constexpr const char* kWardenMutex = "CWardenMutax";
inline constexpr const char* kAgentProgram = "Steward";
inline constexpr const char* kUpdaterProgram = "Uplift";

inline constexpr uint32_t kMsgShutdownRequest = 8037;  // WM_WATCH_SHUTDOWN_REQUEST
inline constexpr uint32_t kMsgCancelAgentKill = 8038;  // WM_WATCH_CANCEL_AGENT_KILL
inline constexpr uint32_t kMsgUploadLogs = 8039;       // WM_WATCH_UPLOAD_LOGS
inline constexpr uint32_t kMsgRestartAgent = 8041;     // WM_WATCH_RESTART_AGENT
inline constexpr uint32_t kMsgAdvanceClock = 8061;     // manual clock only: wParam milliseconds

inline constexpr uint32_t kHeartbeatTimer = 1;
inline constexpr uint32_t kPowerOffTimer = 2;

struct WardenOptions {
  uint32_t heartbeatPeriodMs = 1800000;
  uint32_t powerOffPeriodMs = 300000;
  std::chrono::milliseconds closeWait{4000};  // for the agent to end after WM_CLOSE
  int dbBusyTimeoutMs = 60000;
};

// The log server. Settings (plat::Setting) with the shipped service's values as defaults.
struct FtpSettings {
  std::string host;
  int port = 2121;
  std::string user;      // "log|<log account>"
  std::string password;  // never logged
  std::string account;   // ACCT, empty
  static FtpSettings Load();
};

// An account ID may become part of a file name only when it is made of [A-Za-z0-9._-].
bool IsSafeAccountId(std::string_view id);
// The account ID as it goes into the log archive's file name: bytes outside [A-Za-z0-9._-] as
// "%XX" (upper-case hex), so that any ID names a file of the install folder and nothing else.
std::string LogFileId(std::string_view id);

// Checkpoints the write-ahead log of an existing database (waiting on the busy time-out for
// other connections). False when the file is missing or cannot be opened or checkpointed.
bool CheckpointDatabase(const std::filesystem::path& db, int busyTimeoutMs);
// The value of BACKUP_CONFIG key 'ID' (bound query); nullopt when the database, the table or
// the row is missing. The connection is closed on every path.
std::optional<std::string> ReadAccountId(const std::filesystem::path& serviceDb, int busyTimeoutMs);

// A ZIP archive (replacing a file of that name) holding each file under its name alone,
// deflated; files that do not exist are left out. False when the archive cannot be written.
bool MakeLogArchive(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files);

// Stores the file as "backuplog/<its name>" on the log server: passive mode, image type, no
// change of folder. False (with a reason that never holds the password) when it did not arrive.
bool UploadLogArchive(const FtpSettings& ftp, const std::filesystem::path& archive, std::string* error);

class Warden {
 public:
  using LogSink = std::function<void(std::string_view)>;

  // power: where the forced power-off goes (plat::DefaultPower(); a recording one in tests).
  Warden(plat::Loop& loop, plat::Power& power, plat::Sleeper& sleeper, WardenOptions options = {});
  // The window "Warden" on the bus and timer 1. False when the name is held by another window.
  bool Create();
  void SetLogSink(LogSink sink) { log_ = std::move(sink); }
  // A clock that moves only by kMsgAdvanceClock (a test run of the program): `advance` moves it,
  // then the loop re-reads it.
  void AcceptClockAdvance(std::function<void(uint64_t ms)> advance);

  // Timer 1.
  void CheckHeartbeat();
  // Stop the agent, checkpoint, pack, upload, start Uplift.
  void RecoverAgent(bool withDatabases);
  // WM_CLOSE to the agent's window and a wait for it to end: 0 when it did not end in time;
  // otherwise the process scan runs too and the result is 1.
  int StopAgent();
  // Ends the first process of our own Steward in the install folder.
  void KillAgentProcesses();
  // Starts Uplift from the install folder, detached. True when it was started.
  bool RunUpdater();

  // What the last recovery did (for callers that report, and for tests).
  struct RecoveryReport {
    std::string archiveName;  // empty when none was made
    bool uploaded = false;
    bool updaterStarted = false;
  };
  const RecoveryReport& LastRecovery() const { return lastRecovery_; }

 private:
  void OnShutdownRequest();
  void OnPowerOffTimer();
  void OnUploadLogsAndRestart();
  void OnRestartAgent();
  void Log(std::string_view text) const;

  plat::Loop& loop_;
  plat::Window window_;
  plat::Power& power_;
  plat::Sleeper& sleeper_;
  WardenOptions options_;
  LogSink log_;
  RecoveryReport lastRecovery_;
};

}  // namespace warden
