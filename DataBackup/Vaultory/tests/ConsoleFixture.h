#pragma once
// A machine with an installed job database for the console's tests, and a few rows of it.
#include <string>

#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"

namespace consoletest {

// One successful run detail of a run (the run is made when it is not there).
inline void AddRunDetail(synctest::Machine& m, int startSeq, const std::string& time, int seq, int jobSeq,
                         int jobDetailSeq, int forever, long long zipSize) {
  auto db = m.Db();
  if (m.Int("select count(*) from BACKUP_START_LOG where Seq = ?", {static_cast<int64_t>(startSeq)}) == 0)
    db.Exec("insert into BACKUP_START_LOG (Seq, Time, Type, Result, LastDt) values (?, ?, 1, 1, ?)",
            {static_cast<int64_t>(startSeq), time, time + "000"});
  db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq, StartSeq, JobSeq, JobDetailSeq, Result, ForeverYN, ZipSize, "
          "FileCount, Dir_PK, ZipFileName, Type, LastDt) values (?, ?, ?, ?, 1, ?, ?, 1, '', 'a.7z', 'A', '')",
          {static_cast<int64_t>(seq), static_cast<int64_t>(startSeq), static_cast<int64_t>(jobSeq),
           static_cast<int64_t>(jobDetailSeq), static_cast<int64_t>(forever), static_cast<int64_t>(zipSize)});
}

inline void SetConfig(synctest::Machine& m, const std::string& key, const std::string& value) {
  m.Db().Exec("insert or replace into BACKUP_CONFIG (Key, Value) values (?, ?)", {key, value});
}

}  // namespace consoletest
