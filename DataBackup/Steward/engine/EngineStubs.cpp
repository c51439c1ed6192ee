// Placeholders replaced by the run logs and the reports.
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"

namespace steward {
void WriteBackupLog(AgentSession&, int, std::string_view, int) {}
void WriteEventLog(AgentSession&, int, std::string_view) {}
void WriteErrorLog(SQLite::Database&, AgentSession&, std::string_view, int, int) {}
// The text is copied out of the exception into a string, so it outlives e; the engine and the
// number play no part, and nothing is logged.
std::string ReportDbError(BackupEngine&, int, const std::exception& e) { return e.what(); }
std::string ReportDbError(AgentSession&, MessagePoster*, int, const std::exception& e) { return e.what(); }
int DeleteBACKUP_TRANSACTION_LOG(AgentSession&) { return 0; }
void VacuumDb(BackupEngine&) {}
int DeleteFolder(std::string_view) { return 0; }
void BuildSchDBLog(BackupEngine&) {}
// The empty braces value-initialise the result, with no system query made.
SystemFacts ReadSystemFacts() { return {}; }
std::string StatusText(const SystemFacts&) { return {}; }
// r is declared without an initialiser, so ZeroRecord has to run before the record is returned;
// none of the arguments reach it.
STR_LOG_INFO MakeLogInfo(std::string_view, std::string_view, std::string_view, int, std::string_view, int) {
  STR_LOG_INFO r;
  relaycall::ZeroRecord(r);
  return r;
}
std::string RunKindText(int, int, std::string_view) { return {}; }
std::string ErrorLogLine(std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
void SendBackupDailySum(BackupEngine&) {}
void SendBackupLogs(AgentSession&) {}
void UpLoadErrorLog(BackupEngine&) {}
void WriteStatusLog(BackupEngine&) {}
std::string GetLastBackupText() { return {}; }
// The vector stays as the caller passed it: entries already there are kept and none are added.
void GetDailyBackupSizes(std::vector<DailySizeEntry>&) {}
}  // namespace steward
