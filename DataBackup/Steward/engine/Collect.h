#pragma once
// File collection of a job detail: the scan of its folder with the filters of each collection kind,
// the include set of the job's masks, file times, the detail's file history and archive names.
//
// Paths stay in Windows form (as the job database and the file history store them); each collected
// file also carries its host path. The scan never follows a symbolic link, so every collected file
// lies inside the detail's folder and every archive entry name stays below it.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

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

// The pattern of a detail's folder: Dir + "*.*" or Dir + "\\*.*".
std::string FolderPattern(const std::string& dir);

// Last-write time as seconds since 1970 (0 before the year 1900).
int64_t FileTimeOf(const fs::path& host, bool* ok = nullptr);

// "x\\12_34_t_000001.7z" + "A" -> "x\\12_34_t_000001A.7z".
std::string TypedArchivePath(const std::string& archivePath, const std::string& type);

// Name of a file inside the archive: the path without drive and leading separators, '/'-separated.
std::string ArchiveEntryName(const std::string& windowsPath);

struct HistoryEntry {
  int64_t fileTime = 0;
  int64_t size = 0;
};
// Path as stored -> entry, from BACKUP_FILE_HISTORY (Type 1) of a detail. File names are
// case-sensitive here: A.txt and a.txt are two files with an entry each. Throws SQLite::Exception.
std::unordered_map<std::string, HistoryEntry> LoadHistoryMap(SQLite::Database& historyDb, int jobSeq,
                                                             int jobDetailSeq);

}  // namespace steward
