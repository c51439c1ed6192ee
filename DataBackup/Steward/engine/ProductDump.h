#pragma once
// Product databases before packing: the Tallyx product's MySQL database is dumped with the
// product's own dump tool into a .sql file that goes into an archive of its own; a Ledgera
// database's write-ahead log is folded back into the file before the file is packed.
//
// The dump tool is started by argv (no shell). The account comes from settings and reaches the
// tool only through an option file of mode 0600 that is removed right after the tool ends; the
// password is never on a command line or in a log. A dump counts only when the tool ends with 0
// inside its time-out and the file holds more than the tool's header.
#include <cstdint>
#include <functional>
#include <string>

#include "DataBackup/Steward/engine/ArchiveCallback.h"

namespace steward {

// Settings (built-in values are the defaults).
inline constexpr const char* kTallyxDbUserSetting = "TallyxDbUser";              // "root"
inline constexpr const char* kTallyxDbPasswordSetting = "TallyxDbPassword";      // the product's root password
inline constexpr const char* kTallyxDumpPasswordSetting = "TallyxDumpPassword";  // the dump archives' password
inline constexpr const char* kTallyxDbHostSetting = "TallyxDbHost";              // "" = the tool's default
inline constexpr const char* kTallyxDbPortSetting = "TallyxDbPort";              // ""
inline constexpr const char* kTallyxDbSocketSetting = "TallyxDbSocket";          // ""
inline constexpr const char* kTallyxDumpTimeoutSetting = "TallyxDumpTimeout";    // seconds, "3600"

// Last folder name of a detail's folder ("D:\\data\\DB\\acme\\" -> "acme"); "" without a backslash.
std::string TallyxDatabaseName(const std::string& dir);

struct DumpContext {
  std::function<std::string()> serverTime;  // 17-digit server time text
  std::string tallyxDbPath;                 // Windows form (GetTallyxDbPath)
  ArchiveContext archive;                   // for the packing (wow64 chooses the tool variant)
};

// Dumps the detail's database and packs it. On entry archivePath is the path the list builder gave
// (Windows form); it becomes the dump archive's path and archiveType "A". 1 when the dump archive
// was made, else 0 (the reason is in the agent log).
int DumpProductDatabase(std::string& archivePath, std::string& archiveType, const std::string& dir, int jobKind,
                        const DumpContext& ctx);

// Folds the write-ahead log of a Ledgera database (Windows-form path of a .dbs file) into the file
// when a companion "-wal" file exists. Always 1.
int CheckpointWal(const std::string& windowsPath);

}  // namespace steward
