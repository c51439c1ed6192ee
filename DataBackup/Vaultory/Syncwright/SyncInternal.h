#pragma once
// Helpers shared by the job-database sources; not part of the library's interface.
#include "libs/Dbshim/Dbshim.h"

namespace VaultorySync {

// Highest Seq of a table (all rows, deleted ones included); 0 for an empty table.
int MaxSeqOf(SQLite::Database& db, const char* table);

}  // namespace VaultorySync
