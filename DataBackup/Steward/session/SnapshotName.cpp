/*
 * Recognises snapshot blob names, turns their stamps into comparable numbers and sorts listings by
 * them. OrderSnapshots passes each name through ParseSnapshotName, which gets the time from
 * StampTime, and drops names that do not match.
 */
#include "DataBackup/Steward/session/SnapshotName.h"

#include <algorithm>
#include <regex>

namespace steward {

std::optional<SnapshotName> ParseSnapshotName(std::string_view blobName) {
  static const std::regex form("^(sync)?syn_([0-9]{14,17})_DB\\.zip$");
  std::cmatch m;
  if (!std::regex_match(blobName.begin(), blobName.end(), m, form)) return std::nullopt;
  SnapshotName n;
  n.name = std::string(blobName);
  n.stamp = m[2].str();
  n.time = StampTime(n.stamp);
  return n;
}

uint64_t StampTime(std::string_view stamp) {
  if (stamp.empty()) return 0;
  uint64_t v = 0;
  for (char c : stamp)
    if (c < '0' || c > '9') return 0;
  // Checked after the digit test, so long text with other characters is still 0. Seventeen digits
  // fit in 64 bits; much longer runs would overflow.
  if (stamp.size() > 17) return UINT64_MAX;
  for (size_t i = 0; i < 17; ++i) v = v * 10 + (i < stamp.size() ? uint64_t(stamp[i] - '0') : 0);
  return v;  // the digits stand for yyyyMMddHHmmss and then parts of a second
}

std::vector<SnapshotName> OrderSnapshots(const std::vector<std::string>& names) {
  std::vector<SnapshotName> out;
  for (const auto& name : names)
    if (auto n = ParseSnapshotName(name)) out.push_back(*n);
  std::sort(out.begin(), out.end(), [](const SnapshotName& a, const SnapshotName& b) {
    // Equal times do occur, for instance with both prefixes on one stamp; the name keeps the order
    // fixed.
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return out;
}

}  // namespace steward
