// Snapshot blob names from the container's listing: one name a line. A name taken must be one of
// the two forms with its stamp, and its time must be what the stamp stands for; the ordered list
// holds exactly the names taken, oldest first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "DataBackup/Steward/session/SnapshotName.h"

using steward::SnapshotName;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  size_t taken = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string name(text.substr(at, nl - at));
    at = nl + 1;
    names.push_back(name);
    auto n = steward::ParseSnapshotName(name);
    if (!n) continue;
    ++taken;
    if (n->name != name) abort();
    if (n->stamp.size() < 14 || n->stamp.size() > 17) abort();
    for (char c : n->stamp)
      if (c < '0' || c > '9') abort();
    const std::string tail = "_" + n->stamp + "_DB.zip";
    const std::string head = name.substr(0, name.size() - tail.size());
    if (name.size() <= tail.size() || name.compare(head.size(), tail.size(), tail) != 0) abort();
    if (head != "syn" && head != "syncsyn") abort();
    std::string padded = n->stamp;
    padded.resize(17, '0');
    if (n->time != std::strtoull(padded.c_str(), nullptr, 10)) abort();
  }
  auto ordered = steward::OrderSnapshots(names);
  if (ordered.size() != taken) abort();
  for (size_t i = 1; i < ordered.size(); ++i) {
    const SnapshotName& a = ordered[i - 1];
    const SnapshotName& b = ordered[i];
    if (a.time > b.time || (a.time == b.time && a.name > b.name)) abort();
  }
  return 0;
}
