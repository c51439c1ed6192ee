/*
 * Turns a detail's folder and masks into the files to pack and looks up what the history recorded
 * for a path. ParseIncludeSet builds the extension filter, CollectionKind may extend it and picks
 * the kind, and both steer CollectFiles, whose two overloads end in the recursive Scan. Scan
 * builds the Windows path and the host path side by side: filters look at the first, the file
 * system is asked through the second. HistoryMap has to be filled, then sealed, then searched,
 * which LoadHistoryMap does up to the search.
 */
#include "DataBackup/Steward/engine/Collect.h"

#include <sys/stat.h>

#include <algorithm>

#include "DataBackup/Steward/engine/ProductDump.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

IncludeSet ParseIncludeSet(const std::string& srcExt) {
  IncludeSet set;
  size_t start = 0;
  while (start <= srcExt.size()) {
    size_t end = srcExt.find(';', start);
    if (end == std::string::npos) end = srcExt.size();
    std::string token = srcExt.substr(start, end - start);
    if (token.empty()) break;
    if (token == "*.*") {
      set.clear();
      break;
    }
    // Drops the leading "*", so "*.DBS" becomes ".dbs", the form Extension returns.
    set.insert(plat::ToLowerAscii(token.substr(1)));
    start = end + 1;
  }
  return set;
}

// The markers are sought in the whole path, ignoring case, and the first hit wins:
// "D:\QX7\Tarvik\*.*" gives 6, not 4. A hit leaves the include set as it was.
int CollectionKind(const std::string& pattern, int jobKind, IncludeSet& include) {
  std::string lower = plat::ToLowerAscii(pattern);
  if (lower.find("tarvik") != std::string::npos) return 6;
  if (lower.find("qx7") != std::string::npos) return 4;
  if (lower.find("morlace") != std::string::npos) return 5;
  // An empty set takes every file already; adding to it would narrow it to .tcl files alone.
  if (jobKind == 0 && !include.empty()) include.insert(".tcl");
  return jobKind;
}

std::string FolderPattern(const std::string& dir) {
  return (!dir.empty() && dir.back() == '\\') ? dir + "*.*" : dir + "\\*.*";
}

namespace {

// Cuts at the last dot and keeps it: "a.tar.GZ" gives ".gz". A name without a dot gives "", which
// masks like "*.dbs" never match.
std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : plat::ToLowerAscii(name.substr(dot));
}

// Walks depth first in name order, with a subfolder's files delivered at its place among its
// siblings. The pattern filters no names; it is rebuilt for each subfolder because the kind 4 test
// below reads it.
void Scan(const std::string& pattern, const std::string& folder, const fs::path& hostFolder,
          const std::function<void(const CollectedFile&)>& take, int kind, bool recurse, const IncludeSet& include,
          std::vector<UnreadablePath>* unreadable) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The listing is complete before any entry is handled, so no directory handle stays open during
  // recursion. If reading fails midway, the entries already read are still processed.
  for (fs::directory_iterator it(hostFolder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // A missing folder is an empty one; any other error leaves what it holds unread.
  if (ec && ec != std::errc::no_such_file_or_directory && unreadable)
    unreadable->push_back({folder, ec.value()});
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  const std::string lowerPattern = plat::ToLowerAscii(pattern);
  for (const auto& e : entries) {
    // With an error code the type queries answer false instead of throwing, so an entry of unknown
    // type is skipped and the scan goes on.
    std::error_code sec;
    if (e.is_symlink(sec)) continue;  // never leads out of the collected folder
    std::string name = e.path().filename().string();
    if (e.is_directory(sec)) {
      // A leading dot excludes folders, not files.
      if (name[0] == '.' || !recurse) continue;
      std::string sub = folder + name + "\\";
      Scan(sub + "*.*", sub, e.path(), take, kind, recurse, include, unreadable);
      continue;
    }
    if (!e.is_regular_file(sec)) continue;
    std::string f = folder + name;
    std::string ext = Extension(name);
    bool taken = include.empty() || include.count(ext) > 0;
    // Archives stay out for these kinds even when the include set names their extension.
    if (kind == 0 || kind == 1 || kind == 4 || kind == 6) {
      if (ext == ".zip" || ext == ".egg" || ext == ".7z" || ext == ".rar" || ext == ".alz") taken = false;
    }
    if (kind == 1) {
      if (ext == ".lnk") taken = false;
      // "trace_01.log" is dropped while "trace.log" may stay.
      if (ext == ".log" && name.find('_') != std::string::npos) taken = false;
      if (ext == ".tmp" || ext == ".lbz" || ext == ".lock" || ext == ".bak" || ext == ".csync") continue;
    }
    if (kind == 0 && ext == ".dbs") {
      // Comes before the file is handed on, and for .dbs files that the filters leave out as well.
      CheckpointWal(f);
      std::string lower = plat::ToLowerAscii(name);
      if (lower == "lgraddr.dbs" || lower == "lgrmcode.dbs") taken = false;
    }
    // Subfolders inherit this, since their pattern contains the parent's path: below
    // "D:\QX7\Backup\" nothing is taken.
    if (kind == 4 && lowerPattern.find("backup") != std::string::npos) taken = false;
    if (kind == 5 && ext == ".bak") continue;
    // The "$" is sought in the full path, so a folder name containing one excludes everything
    // below it. The argument is a temporary: a callback that keeps the file must copy it.
    if (taken && f.find('$') == std::string::npos) take(CollectedFile{f, e.path()});
  }
}

}  // namespace

void CollectFiles(const std::string& pattern, const std::function<void(const CollectedFile&)>& take, int kind,
                  bool recurse, const IncludeSet& include, std::vector<UnreadablePath>* unreadable) {
  size_t slash = pattern.rfind('\\');
  if (slash == std::string::npos) return;
  // Keeps the last backslash, because Scan appends names directly: "D:\Data\*.*" gives "D:\Data\".
  std::string folder = pattern.substr(0, slash + 1);
  auto host = plat::winpath::ToHost(folder);
  if (!host) return;
  Scan(pattern, folder, *host, take, kind, recurse, include, unreadable);
}

void CollectFiles(const std::string& pattern, std::vector<CollectedFile>& list, int kind, bool recurse,
                  const IncludeSet& include, std::vector<UnreadablePath>* unreadable) {
  CollectFiles(pattern, [&list](const CollectedFile& f) { list.push_back(f); }, kind, recurse, include, unreadable);
}

// A result of 0 can be a real time or a failed stat; `ok` tells them apart.
int64_t FileTimeOf(const fs::path& host, bool* ok) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    if (ok) *ok = false;
    return 0;
  }
  if (ok) *ok = true;
  return FileTimeOfSeconds(st.st_mtime);
}

int64_t FileTimeOfSeconds(int64_t mtime) {
  constexpr int64_t kYear1900 = -2208988800LL;
  // Times between 1900 and 1970 stay negative: -86400, the last day of 1969, is returned
  // unchanged.
  return mtime < kYear1900 ? 0 : mtime;
}

std::string TypedArchivePath(const std::string& archivePath, const std::string& type) {
  size_t slash = archivePath.rfind('\\');
  size_t dot = archivePath.rfind('.');
  // A dot before the last backslash belongs to a folder: "C:\a.b\file" with "A" gives
  // "C:\a.b\fileA".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return archivePath + type;
  return archivePath.substr(0, dot) + type + archivePath.substr(dot);
}

std::string ArchiveEntryName(const std::string& windowsPath) {
  std::string p = windowsPath;
  if (p.size() >= 2 && p[1] == ':') p = p.substr(2);
  // Strips every leading separator, so the entry name is relative: "D:\Data\x.dbs" gives
  // "Data/x.dbs", and "D:\" gives an empty name.
  size_t start = p.find_first_not_of("\\/");
  p = start == std::string::npos ? std::string() : p.substr(start);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

void HistoryMap::Add(std::string_view path, HistoryEntry entry) {
  rows_.push_back({paths_.Add(path), entry});
}

// unique keeps the first row of equal paths, hence the descending index. Adding A, B, A (0, 1, 2)
// sorts to A2, A0, B1 and leaves A2, B1.
void HistoryMap::Seal() {
  std::sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) {
    int c = PathOf(a).compare(PathOf(b));
    return c != 0 ? c < 0 : a.path > b.path;  // the latest of equal paths first
  });
  rows_.erase(std::unique(rows_.begin(), rows_.end(),
                          [this](const Row& a, const Row& b) { return PathOf(a) == PathOf(b); }),
              rows_.end());
  rows_.shrink_to_fit();
}

// The binary search relies on the order Seal made. The pointer refers into rows_, so a later Add
// or Seal may invalidate it; null means the path has no entry.
const HistoryEntry* HistoryMap::Find(std::string_view path) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [this](const Row& r, std::string_view p) { return PathOf(r) < p; });
  return it != rows_.end() && PathOf(*it) == path ? &it->entry : nullptr;
}

HistoryMap LoadHistoryMap(SQLite::Database& historyDb, int jobSeq, int jobDetailSeq) {
  HistoryMap map;
  auto stmt = historyDb.Prepare(
      "select Path,AccessTime,FILE_SIZE from BACKUP_FILE_HISTORY where JobSeq=? and JobDetailSeq=? and Type=1");
  stmt.Bind(1, static_cast<int64_t>(jobSeq)).Bind(2, static_cast<int64_t>(jobDetailSeq));
  while (stmt.Step()) map.Add(stmt.ColumnText(0), {stmt.ColumnInt64(1), stmt.ColumnInt64(2)});
  map.Seal();
  return map;
}

}  // namespace steward
