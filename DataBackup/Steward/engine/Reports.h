#pragma once
// Reports to the backup server: the daily size summary, the event log, the error-log file in the
// cloud, the status line on the server's request, and two read-only helpers for the agent's
// windows. Each opens its own connection to BackupService.db3.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DataBackup/Relaycall/Records.h"

namespace steward {

class AgentSession;
class BackupEngine;

// Facts of this computer for the status line (uname, sysconf, /proc/meminfo, os-release).
struct SystemFacts {
  bool versionOk = false;
  int major = 0, minor = 0;  // of the kernel release
  std::string distribution;  // PRETTY_NAME of os-release, "" when unknown
  int processors = 0;
  uint64_t totalRam = 0, freeRam = 0;  // bytes
};
SystemFacts ReadSystemFacts();
// "윈도우버전:%d.%d" (when known), ",CPU:%d", ",Total RAM:%d ", ",Free RAM:%d " (MB).
std::string StatusText(const SystemFacts& facts);

// One BACKUP_LOG row as the server's log record ("백업" 2, "정보" 4, "시스템" otherwise).
STR_LOG_INFO MakeLogInfo(std::string_view userId, std::string_view productCode, std::string_view time, int type,
                         std::string_view log, int error);
// The kind text of the latest run ("즉시_일 간 1", "스케줄_타이머 18:30", ...).
std::string RunKindText(int runType, int schType, std::string_view schTime);
// One ERROR_LOG row as a line of the error-log file.
std::string ErrorLogLine(std::string_view time, std::string_view JobSeq, std::string_view JobDetailSeq,
                         std::string_view error);

// Every size that is reported or stored (TotSize included) is the archives' size times this.
inline constexpr double kReportedSizeFactor = 1.15;

void SendBackupDailySum(BackupEngine& engine);
// Sends the newest 50 BACKUP_LOG rows; on success deletes exactly the rows sent.
void SendBackupLogs(AgentSession& session);
void UpLoadErrorLog(BackupEngine& engine);
void WriteStatusLog(BackupEngine& engine);
std::string GetLastBackupText();

struct DailySizeEntry {
  std::string day;  // yyyyMMdd
  int result = 0;
  int64_t size = 0;
};
void GetDailyBackupSizes(std::vector<DailySizeEntry>& out);

}  // namespace steward
