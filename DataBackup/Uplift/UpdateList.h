#pragma once
// update.xml: the update server's list of packages, and the choice of the ones newer than the
// installed version. The one reader of the list: the updater and the agent's own update check
// both decide with NewerPackages, so the agent never starts the updater for a package the
// updater would refuse.
//
// <list><packages><p Down="1" Name="2026010501.zip" FileSize="1,234"/>...</packages></list>
// The element names are not checked: the entries are the children of the document element's
// first child.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uplift {

// The whole fetch of the list (connection, request and body) ends after this, in the updater and
// in the agent's check alike.
inline constexpr long kListDeadlineMs = 60000;

struct PackageEntry {
  std::string name;     // "2026010501.zip"
  std::string version;  // "2026010501"
  uint64_t size = 0;    // bytes, from FileSize
  bool operator==(const PackageEntry&) const = default;
};

// A package name from the list is taken only as ten digits and ".zip": it becomes a file name in
// the Update folder and a path on the server, so nothing else may pass.
bool IsPackageName(std::string_view name);

// FileSize: decimal digits with optional "," separators. nullopt when anything else is in it
// or the value does not fit 64 bits.
std::optional<uint64_t> ParseFileSize(std::string_view text);

// A version text read as a number, as the installed version always was ("" reads as 0).
double VersionNumber(std::string_view text);

// The entries newer than `installedVersion`, sorted ascending by name. Entries with Down other
// than "1" are skipped unless `loginTypeId` is "Hollin" in any case. Entries with a name that is
// not a package name or a FileSize that does not parse are skipped. A list that does not load as
// XML is tried once more without its first character (a stray mark before the document); when
// that fails too it yields nothing.
std::vector<PackageEntry> NewerPackages(std::string_view listText, std::string_view installedVersion,
                                        std::string_view loginTypeId);

}  // namespace uplift
