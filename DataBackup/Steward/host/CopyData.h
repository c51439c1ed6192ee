#pragma once
// Reading the payloads of the copy-data commands (layouts in common/CopyDataCommands.h).
// A count is taken as unsigned and must fit the payload; a negative count, or one the payload
// does not hold, refuses the command (nullopt). Bytes after the items are ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "DataBackup/Steward/engine/BackupTypes.h"
#include "common/CopyDataCommands.h"

namespace steward {

std::optional<std::vector<ManualBackUpItem>> ParseBackupList(std::span<const uint8_t> data);
std::optional<std::vector<uint32_t>> ParseRestoreList(std::span<const uint8_t> data);

}  // namespace steward
