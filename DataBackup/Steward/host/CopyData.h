#pragma once
// Payloads of the copy-data commands the agent window takes (little-endian).
//   1, 8: int32 count n, int32 not used, n x { int32 JobDetailSeq, int32 permanent flag }
//   3:    int32 count n, n x uint32 BACKUP_START_LOG_DETAIL Seq
// A count is taken as unsigned and must fit the payload; a negative count, or one the payload
// does not hold, refuses the command (nullopt). Bytes after the items are ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "DataBackup/Steward/engine/BackupTypes.h"

namespace steward {

enum CopyDataCommand : uint64_t {
  COPYDATA_START_BACKUP = 1,
  COPYDATA_STOP_BACKUP = 2,
  COPYDATA_START_RESTORE = 3,
  COPYDATA_EXIT = 4,
  COPYDATA_LOGOUT = 5,
  COPYDATA_STOP_RESTORE = 6,
  COPYDATA_SCH_DB_LOG = 7,
  COPYDATA_START_WEB_BACKUP = 8,
  COPYDATA_CHECK_REMOTE_SOCK = 9,
};

std::optional<std::vector<ManualBackUpItem>> ParseBackupList(std::span<const uint8_t> data);
std::optional<std::vector<uint32_t>> ParseRestoreList(std::span<const uint8_t> data);

}  // namespace steward
