/*
 * Translates between Windows-form paths and host paths through a drive map in the registry store,
 * and offers text helpers for the Windows form. ToHost and ToWindows both get their folders from
 * DriveFolder, which reads the store on each call, so a changed mapping takes effect at once.
 * ToHost looks at the disk to settle upper and lower case; ToWindows and the helpers work on the
 * text alone.
 */
#include "platform/winpath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/registry.h"
#include "platform/text.h"

namespace plat::winpath {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriveMapKey = "SYSTEM\\Vaultory\\DriveMap";

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSep(char c) { return c == '\\' || c == '/'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// lstat does not follow links, so a dangling symlink counts as existing and keeps its exact name.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` whose name equals `name` ignoring case; the first in sorted order when
// several do. Empty when none does.
std::string FindNoCase(const fs::path& dir, const std::string& name) {
  // A folder that cannot be opened gives the same empty result as no match.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> hits;
  while (struct dirent* e = ::readdir(d)) {
    if (EqualsNoCase(e->d_name, name)) hits.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (hits.empty()) return {};
  // readdir promises no order, so sorting keeps the choice stable: of "data" and "Data", "Data"
  // wins because capitals sort first.
  std::sort(hits.begin(), hits.end());
  return hits.front();
}

}  // namespace

void SetDrive(char letter, const fs::path& hostFolder) {
  if (!IsLetter(letter)) return;
  if (auto key = RegKey::Create(Hive::LocalMachine, kDriveMapKey))
    key->SetString(std::string(1, Upper(letter)), hostFolder.string());
}

// Removing C does not unmap it: DriveFolder then falls back to "/".
void RemoveDrive(char letter) {
  if (!IsLetter(letter)) return;
  if (auto key = RegKey::Open(Hive::LocalMachine, kDriveMapKey, RegAccess::ReadWrite))
    key->DeleteValue(std::string(1, Upper(letter)));
}

std::optional<fs::path> DriveFolder(char letter) {
  if (!IsLetter(letter)) return std::nullopt;
  char l = Upper(letter);
  if (auto key = RegKey::Open(Hive::LocalMachine, kDriveMapKey)) {
    if (auto v = key->GetString(std::string(1, l))) {
      // An empty value marks the drive as unmapped, and for C it also blocks the fallback below.
      if (v->empty()) return std::nullopt;
      return fs::path(*v);
    }
  }
  if (l == 'C') return fs::path("/");
  return std::nullopt;
}

std::vector<char> Drives() {
  std::vector<char> out;
  for (char c = 'A'; c <= 'Z'; ++c)
    if (DriveFolder(c)) out.push_back(c);
  return out;
}

std::optional<fs::path> ToHost(std::string_view windowsPath) {
  if (!IsDrivePath(windowsPath)) return std::nullopt;
  // The system calls take C strings, so a NUL would cut the path short and name a different file.
  if (windowsPath.find('\0') != std::string_view::npos) return std::nullopt;
  auto base = DriveFolder(windowsPath[0]);
  if (!base) return std::nullopt;

  // Components after "X:", resolved lexically; ".." never climbs above the drive folder.
  std::vector<std::string> comps;
  // Skips "X:"; the separator after it only yields an empty component, which is dropped.
  // "C:\a\..\..\b" pushes a, pops it, finds nothing more to pop and ends as b alone.
  size_t start = 2;
  while (start < windowsPath.size()) {
    size_t end = start;
    while (end < windowsPath.size() && !IsSep(windowsPath[end])) ++end;
    std::string comp(windowsPath.substr(start, end - start));
    if (comp == "..") {
      if (!comps.empty()) comps.pop_back();
    } else if (!comp.empty() && comp != ".") {
      comps.push_back(std::move(comp));
    }
    start = end + 1;
  }

  fs::path out = *base;
  bool lookup = true;  // stops once a component does not exist
  for (const auto& comp : comps) {
    // An exact name wins over one that differs in case.
    if (lookup && !Exists(out / comp)) {
      std::string found = FindNoCase(out, comp);
      if (!found.empty()) {
        // Takes the spelling on disk. If only "/Data" exists, "C:\data\New\x" becomes
        // "/Data/New/x".
        out /= found;
        continue;
      }
      // Nothing can exist below a missing component, so the rest is appended as written. This also
      // gives a path for files yet to be created.
      lookup = false;
    }
    out /= comp;
  }
  return out;
}

std::optional<std::string> ToWindows(const fs::path& hostPath) {
  std::error_code ec;
  fs::path abs = fs::absolute(hostPath, ec).lexically_normal();
  if (ec) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& p : abs.relative_path()) {
    std::string s = p.string();
    // A trailing slash yields an empty last element, which would count as a component and spoil
    // the match.
    if (!s.empty()) parts.push_back(s);
  }
  char best = 0;
  size_t bestLen = 0;
  for (char c : Drives()) {
    auto folder = DriveFolder(c);
    if (!folder) continue;
    fs::path f = fs::absolute(*folder, ec).lexically_normal();
    std::vector<std::string> fparts;
    for (const auto& p : f.relative_path()) {
      std::string s = p.string();
      if (!s.empty()) fparts.push_back(s);
    }
    // Also keeps std::equal below from reading past the end of parts.
    if (fparts.size() > parts.size()) continue;
    // Whole components are compared, so a drive at "/srv/data" does not claim "/srv/database".
    if (!std::equal(fparts.begin(), fparts.end(), parts.begin())) continue;
    // With C at "/" and D at "/srv/data", "/srv/data/x" becomes "D:\x". On a tie the earlier
    // letter stays, as Drives is sorted.
    if (best == 0 || fparts.size() > bestLen) {
      best = c;
      bestLen = fparts.size();
    }
  }
  if (best == 0) return std::nullopt;
  std::string out = std::string(1, best) + ":\\";
  for (size_t i = bestLen; i < parts.size(); ++i) {
    if (parts[i].find('\\') != std::string::npos) return std::nullopt;  // not expressible in Windows form
    // The prefix already ends in a backslash, so the first part gets none.
    if (i > bestLen) out += '\\';
    out += parts[i];
  }
  return out;
}

// "C:x" is refused, since a third character must be a separator.
bool IsDrivePath(std::string_view p) {
  return p.size() >= 2 && IsLetter(p[0]) && p[1] == ':' && (p.size() == 2 || IsSep(p[2]));
}

std::string AddBackslash(std::string_view p) {
  if (p.empty()) return {};  // an empty folder stays empty: never the root
  if (IsSep(p.back())) return std::string(p);
  return std::string(p) + "\\";
}

std::string RemoveBackslash(std::string_view p) {
  std::string out(p);
  while (!out.empty() && IsSep(out.back())) {
    // "C:\" stays whole, because "C:" alone would no longer name the root in Windows terms.
    if (out.size() == 3 && IsDrivePath(out)) break;
    out.pop_back();
  }
  return out;
}

std::string Join(std::string_view folder, std::string_view name) {
  size_t i = 0;
  while (i < name.size() && IsSep(name[i])) ++i;
  // Leading separators go, so joining "C:\a" and "\b" gives "C:\a\b".
  name.remove_prefix(i);
  if (folder.empty()) return std::string(name);
  return AddBackslash(folder) + std::string(name);
}

std::string FileName(std::string_view p) {
  size_t cut = p.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// The parent of "C:\a\b\" is "C:\a", that of "C:\a" is "C:", and that of "C:" is empty.
std::string Parent(std::string_view p) {
  std::string s = RemoveBackslash(p);
  size_t cut = s.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  std::string out = s.substr(0, cut);
  while (!out.empty() && IsSep(out.back())) out.pop_back();
  return out;
}

// Compares byte by byte: letters outside ASCII must match exactly, and "C:\a" differs from
// "C:\a\".
bool EqualPaths(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '/' ? '\\' : a[i];
    char y = b[i] == '/' ? '\\' : b[i];
    if (Upper(x) != Upper(y)) return false;
  }
  return true;
}

}  // namespace plat::winpath
