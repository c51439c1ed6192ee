#pragma once
// Snapshot blob names of the user's container: "syn_<stamp>_DB.zip" and "syncsyn_<stamp>_DB.zip",
// the stamp of 14 to 17 digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace steward {

// A snapshot blob name: its stamp, and the time it stands for as yyyyMMddHHmmssfff (a 14-digit
// stamp gets "000"). nullopt for any other name.
struct SnapshotName {
  std::string name, stamp;
  uint64_t time = 0;
};
std::optional<SnapshotName> ParseSnapshotName(std::string_view blobName);
// A stamp on the one scale of snapshot times, yyyyMMddHHmmssfff: up to 17 digits are padded
// with zeros on the right, longer digit runs stand above every stamp, other text is 0.
uint64_t StampTime(std::string_view stamp);
// The valid snapshot names of a listing, oldest first (ties: the name).
std::vector<SnapshotName> OrderSnapshots(const std::vector<std::string>& names);

}  // namespace steward
