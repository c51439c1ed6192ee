#pragma once
// Helpers shared by the job-database sources; not part of the library's interface.
#include "libs/Dbshim/Dbshim.h"

namespace VaultorySync {

// Highest Seq of BACKUP_JOB or BACKUP_JOB_DETAIL (all rows, deleted ones included) or noted as
// given out before the table was emptied (NoteSeqsGiven); 0 for an empty table and no note.
int MaxSeqOf(SQLite::Database& db, const char* table);

}  // namespace VaultorySync
