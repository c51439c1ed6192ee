#pragma once
// The engine's record keeping: the event rows sent to the server (BACKUP_LOG of the service
// database), the local event diary (BackupLog.db3), ERROR_LOG, the reaction to a database error,
// and the small upkeep jobs (step-log retention, VACUUM, folder removal, the progress table that
// the console reads). Every writer opens and closes its own connection; values are bound.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "libs/Dbshim/Dbshim.h"

namespace steward {

class AgentSession;
class BackupEngine;
class MessagePoster;

inline constexpr uint32_t kMsgDbMalformed = 8044;  // to the agent window: reinstall notice

// Event types of BACKUP_LOG.
inline constexpr int kLogSystem = 1;
inline constexpr int kLogBackup = 2;
inline constexpr int kLogInfo = 4;

// One BACKUP_LOG row (Time = the session's 17-digit stamp). Throws SQLite::Exception, except for
// a full disk: the row is then dropped (DroppedLogRows).
void WriteBackupLog(AgentSession& session, int type, std::string_view text, int error);
// One row of the event diary; a failing write is ignored.
void WriteEventLog(AgentSession& session, int type, std::string_view text);

// A full disk never ends the agent: event rows and Backup.log lines that do not fit are dropped
// and counted, and the handler is told (on the writer's thread; it must not wait) at the first
// drop and again at the first after a row that went through.
bool IsDiskFull(const std::exception& error);
void NoteDiskFull();
uint64_t DroppedLogRows();
void SetDiskFullHandler(std::function<void()> handler);
// One ERROR_LOG row through the given connection to BackupService.db3 (Time = the session's
// 17-digit stamp), its statement written to the file log. Throws SQLite::Exception.
void WriteErrorLog(SQLite::Database& serviceDb, AgentSession& session, std::string_view text, int JobSeq,
                   int JobDetailSeq);
// The same with a stamp of the caller's.
void WriteErrorLogRow(SQLite::Database& serviceDb, std::string_view text, int JobSeq, int JobDetailSeq,
                      const std::string& stamp);

// The common reaction to a caught database error at place `code`: "Error:%s [%d]", or for a
// damaged database "DB 파일 오류:%s [%d] (프로그램 재설치 필요합니다.)" and 8044 to the window.
// The line always reaches the file log; the database rows and the server report follow, each on
// its own and never through the connection that failed. Never throws. Returns the text.
std::string ReportDbError(BackupEngine& engine, int code, const std::exception& error);
std::string ReportDbError(AgentSession& session, MessagePoster* window, int code, const std::exception& error);

// Deletes BACKUP_TRANSACTION_LOG rows older than 15 days before today's local midnight.
// Returns the rows deleted, -1 on a database error (logged).
int DeleteBACKUP_TRANSACTION_LOG(AgentSession& session);
// "VACUUM;" on BackupService.db3; errors reported with code 100.
void VacuumDb(BackupEngine& engine);
// Removes a folder tree by absolute paths. 1 when it is gone or never was, 0 when it (or
// something in it) could not be read or removed.
int DeleteFolder(std::string_view path);
// Refills BACKUP_SCH_LOG from the running run's step rows (empty when no run is active);
// errors reported with code 14.
void BuildSchDBLog(BackupEngine& engine);

}  // namespace steward
