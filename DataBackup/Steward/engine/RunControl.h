#pragma once
// Helpers shared by the engine's schedule tick, run start, server poll and run-log
// synchronisation (Schedule.cpp, RunStart.cpp, ServerPoll.cpp, RunLogSync.cpp).
#include <cstdint>
#include <string>
#include <string_view>

#include "DataBackup/Steward/engine/BackupTypes.h"
#include "libs/Dbshim/Dbshim.h"

namespace steward {

class AgentSession;

// The nine columns of a schedulable detail (a = BACKUP_JOB_DETAIL, b = BACKUP_JOB), ready for a
// where clause.
inline constexpr const char* kDetailSelect =
    "select a.JobSeq, a.Seq, a.Dir, b.Src_Ext, a.SchType, a.SchTime, a.ForeverYN, a.Master, b.Type "
    "from BACKUP_JOB_DETAIL a left join BACKUP_JOB b on a.JobSeq = b.Seq ";

// An item of the current row of such a query: archive path from the server time and counter,
// the archive password, Dir and SchTime as stored.
BackupQueueItem DetailItem(const SQLite::Table& row, AgentSession& session, const std::string& serverTime,
                           int32_t counter);
// Dir with a trailing "\" when it is not empty.
std::string WithTrailingBackslash(std::string dir);

// A BACKUP_LOG row that never throws (a failed write goes to the file log).
void BackupLogRow(AgentSession& session, int type, std::string_view text, int error);
// A BACKUP_LOG row and the log upload.
void BackupLogAndSend(AgentSession& session, int type, std::string_view text, int error);

}  // namespace steward
