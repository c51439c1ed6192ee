#pragma once
// File collection of a job detail: the scan of its folder with the filters of each collection kind,
// the include set of the job's masks, file times, the detail's file history and archive names.
//
// Paths stay in Windows form (as the job database and the file history store them); each collected
// file also carries its host path. The scan never follows a symbolic link, so every collected file
// lies inside the detail's folder and every archive entry name stays below it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/PackedStrings.h"
#include "libs/Dbshim/Dbshim.h"

namespace steward {

namespace fs = std::filesystem;

struct CollectedFile {
  std::string path;  // Windows form: drive, folder, name
  fs::path host;
};

// Lower-case extensions with the dot; empty: every file.
using IncludeSet = std::set<std::string>;

// "*.DBS;*.clh" -> {".dbs", ".clh"}; a "*.*" token empties the set and ends the split; the split
// also ends at the first empty token.
IncludeSet ParseIncludeSet(const std::string& srcExt);

// The collection kind of a pattern: folder markers of other products win over the job kind.
// For a Ledgera job without a marker, ".tcl" joins a non-empty include set.
int CollectionKind(const std::string& pattern, int jobKind, IncludeSet& include);

// A folder or file met by the scan that could not be read, with the system's error number.
struct UnreadablePath {
  std::string path;  // Windows form
  int error = 0;
};

// Scans pattern ("<folder>\\*.*") and appends the files to take. A folder that exists but cannot be
// listed (the pattern's own folder included) goes to `unreadable` when it is given; a missing
// folder contributes nothing.
void CollectFiles(const std::string& pattern, std::vector<CollectedFile>& list, int kind, bool recurse,
                  const IncludeSet& include, std::vector<UnreadablePath>* unreadable = nullptr);
// The same scan handing each file to `take` as it is found, in the same order; nothing is kept.
void CollectFiles(const std::string& pattern, const std::function<void(const CollectedFile&)>& take, int kind,
                  bool recurse, const IncludeSet& include, std::vector<UnreadablePath>* unreadable = nullptr);

// The pattern of a detail's folder: Dir + "*.*" or Dir + "\\*.*".
std::string FolderPattern(const std::string& dir);

// Last-write time as seconds since 1970 (0 before the year 1900).
int64_t FileTimeOf(const fs::path& host, bool* ok = nullptr);
// The file time of a last-write time in seconds since 1970 (0 before the year 1900).
int64_t FileTimeOfSeconds(int64_t mtime);

// "x\\12_34_t_000001.7z" + "A" -> "x\\12_34_t_000001A.7z".
std::string TypedArchivePath(const std::string& archivePath, const std::string& type);

// Name of a file inside the archive: the path without drive and leading separators, '/'-separated.
std::string ArchiveEntryName(const std::string& windowsPath);

struct HistoryEntry {
  int64_t fileTime = 0;
  int64_t size = 0;
};
// Path as stored -> entry, from BACKUP_FILE_HISTORY (Type 1) of a detail, kept sorted in one block
// of text (no string per file). File names are case-sensitive here: A.txt and a.txt are two files
// with an entry each.
class HistoryMap {
 public:
  void Add(std::string_view path, HistoryEntry entry);  // a later entry of the same path wins
  void Seal();                                          // after the last Add
  const HistoryEntry* Find(std::string_view path) const;
  size_t size() const { return rows_.size(); }

 private:
  struct Row {
    size_t path;  // index in paths_, also the order of Add: the later of two equal paths wins
    HistoryEntry entry;
  };
  static_assert(sizeof(Row) <= 24);
  std::string_view PathOf(const Row& r) const { return paths_[r.path]; }
  PackedStrings paths_;
  std::vector<Row> rows_;
};
// Throws SQLite::Exception.
HistoryMap LoadHistoryMap(SQLite::Database& historyDb, int jobSeq, int jobDetailSeq);

}  // namespace steward
