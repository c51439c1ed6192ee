/*
 * Turns the server's list into a sorted queue of packages to fetch, each name once. NewerPackages
 * walks the entries and drops those whose name or size the two parsers refuse; the version it
 * compares is cut from the package name itself. A bad entry costs only itself, while a list that
 * does not load gives an empty result.
 */
#include "DataBackup/Uplift/UpdateList.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

namespace uplift {

// The length is tested first, so that the cut at 10 and the range of ten characters lie inside the
// name.
bool IsPackageName(std::string_view name) {
  if (name.size() != 14 || name.substr(10) != ".zip") return false;
  return std::all_of(name.begin(), name.begin() + 10, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> ParseFileSize(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  bool digit = false;
  for (char c : t) {
    // Commas are skipped wherever they stand: "1,234" gives 1234. A lone "," has no digit and is
    // refused after the loop.
    if (c == ',') continue;
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because an unsigned overflow would wrap silently to a
    // small size.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    digit = true;
  }
  if (!digit) return std::nullopt;
  return value;
}

// strtod needs a terminated string, hence the copy, and stops at the first character that does not
// fit: "1.2.3" reads as 1.2. Ten digits are exact in a double.
double VersionNumber(std::string_view text) {
  std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

std::vector<PackageEntry> NewerPackages(std::string_view listText, std::string_view installedVersion,
                                        std::string_view loginTypeId) {
  std::vector<PackageEntry> out;
  std::string text = plat::Trim(listText);
  pugi::xml_document doc;
  // pugixml reads a byte-order mark itself; the whole body is parsed at once as UTF-8.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8) &&
      (text.empty() || !doc.load_buffer(text.data() + 1, text.size() - 1, pugi::parse_default, pugi::encoding_utf8)))
    return out;
  pugi::xml_node root = doc.document_element();
  if (!root) return out;
  pugi::xml_node list = root.first_child();
  const bool everyEntry = plat::EqualsNoCase(loginTypeId, "Hollin");
  const double installed = VersionNumber(installedVersion);
  for (pugi::xml_node entry = list.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element) continue;
    const bool offered = everyEntry || std::string_view(entry.attribute("Down").as_string()) == "1";
    if (!offered) continue;
    std::string name = entry.attribute("Name").as_string();
    if (!IsPackageName(name)) continue;
    auto size = ParseFileSize(entry.attribute("FileSize").as_string());
    if (!size) continue;
    std::string version = name.substr(0, 10);
    // Strictly less, so the installed version itself is not offered again.
    if (installed < VersionNumber(version)) out.push_back({name, version, *size});
  }
  // Names have equal length, so text order is number order; it also puts duplicates side by side
  // for unique.
  std::sort(out.begin(), out.end(), [](const PackageEntry& a, const PackageEntry& b) { return a.name < b.name; });
  // A name listed twice is fetched once.
  out.erase(std::unique(out.begin(), out.end(), [](const PackageEntry& a, const PackageEntry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

}  // namespace uplift
