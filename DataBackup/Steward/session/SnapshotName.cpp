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
  std::string t = n.stamp;
  t.resize(17, '0');  // the digits stand for yyyyMMddHHmmss and then parts of a second
  n.time = std::stoull(t);
  return n;
}

std::vector<SnapshotName> OrderSnapshots(const std::vector<std::string>& names) {
  std::vector<SnapshotName> out;
  for (const auto& name : names)
    if (auto n = ParseSnapshotName(name)) out.push_back(*n);
  std::sort(out.begin(), out.end(), [](const SnapshotName& a, const SnapshotName& b) {
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  return out;
}

}  // namespace steward
