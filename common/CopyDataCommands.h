#pragma once
// The copy-data commands the agent's window "Steward" takes, one list for the console (which
// sends them) and the agent (which answers them). Payloads, little-endian:
//   1, 8: int32 count n, int32 not used, n x { int32 JobDetailSeq, int32 permanent flag }
//   3:    int32 count n, n x uint32 BACKUP_START_LOG_DETAIL Seq
//   others: none (any payload is ignored)
#include <cstdint>

enum CopyDataCommand : uint32_t {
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
