#pragma once
// One archive of a restore request, in the order of the request.
#include <cstdint>
#include <string>

struct RestoreItem {
  int32_t RestoreSeq = 0;     // RESTORE_START_LOG Seq of the restore run
  int32_t StartSeq = 0;       // run number of the ticked row
  int32_t TickedSeq = 0;      // BACKUP_START_LOG_DETAIL Seq the user ticked
  int32_t Seq = 0;            // BACKUP_START_LOG_DETAIL Seq of this archive
  int32_t JobSeq = 0;
  int32_t JobDetailSeq = 0;
  int64_t ZipSize = 0;
  std::string Dir_PK;         // cloud folder of the archive
  std::string Drive;          // first character of the ticked detail's Dir
  std::string ZipFileName;
  std::string LocalFile;      // set by the worker once downloaded
  std::string Type;           // "A" full, "P" incremental, "M" or empty
  int32_t JobType = 0;        // BACKUP_JOB Type (4: dump archives)
};
