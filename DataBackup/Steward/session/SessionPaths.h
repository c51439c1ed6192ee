#pragma once
// Paths of the install folder (Windows form, install folder ending in a backslash) and the folder
// helpers of the agent. Folder helpers work on absolute host paths and never change the process's
// current folder.
#include <string>
#include <string_view>

namespace steward {

std::string GetServiceDbPath();      // <install>BackupService.db3
std::string GetTransDbPath();        // <install>BackupTrans.db3
std::string GetFileHistoryDbPath();  // <install>BackupFileHistory.db3
std::string GetFileDbPath();         // <install>BackupFile.db3
std::string GetLogDbPath();          // <install>BackupLog.db3
std::string GetSyncFolder();         // <install>sync (no trailing backslash)
std::string GetSyncFilePath(std::string_view name);  // <install>sync\<name>
// Ledgera's "path" plus a backslash, "" when missing; Tallyx's "DBPath" as stored.
std::string GetLedgeraPath();
std::string GetTallyxDbPath();

// Windows-form path helpers (mapped through platform/winpath at the moment of use).
// Creates every missing folder up to the last backslash; 1 when it exists afterwards, 0 when the
// path has no backslash or a creation fails.
int CreateDirectoryChain(std::string_view path);
// 1 when the folder exists and can be entered (searched) by this process.
int FolderExists(std::string_view path);
// Deletes the folder's files and sub-folders (and the folder itself unless keep). 1 on success
// and when the folder does not exist; 0 when it exists but cannot be read or a deletion fails.
int RemoveFolder(std::string_view path, bool keep);

}  // namespace steward
