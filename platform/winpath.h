#pragma once
// Windows-form paths ("C:\\Program Files\\X\\a.db3") are what the system stores, sends and
// compares. They are mapped to host paths only when a file is touched, through the drive map
// (a registry-store value per drive letter; by default C: is "/").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::winpath {

// Drive map: HKEY_LOCAL_MACHINE "SYSTEM\\Vaultory\\DriveMap", value "C" -> "/host/folder".
void SetDrive(char letter, const std::filesystem::path& hostFolder);
void RemoveDrive(char letter);
// Host folder of a drive letter (either case); nullopt when the drive is not mapped.
std::optional<std::filesystem::path> DriveFolder(char letter);
// Mapped drive letters in upper case, sorted (GetLogicalDrives).
std::vector<char> Drives();

// Maps a Windows-form path to a host path. Each component is looked up case-insensitively
// when the exact name does not exist. nullopt when the drive is not mapped or the path is not
// in drive form. Relative Windows paths (no drive) are refused.
std::optional<std::filesystem::path> ToHost(std::string_view windowsPath);

// Maps a host path back to Windows form through the longest matching drive folder.
std::optional<std::string> ToWindows(const std::filesystem::path& hostPath);

// Helpers on Windows-form text.
bool IsDrivePath(std::string_view p);            // "X:\..." or "X:"
std::string AddBackslash(std::string_view p);    // ensures one trailing backslash
std::string RemoveBackslash(std::string_view p); // drops trailing backslashes (keeps "C:\")
std::string Join(std::string_view folder, std::string_view name);
std::string FileName(std::string_view p);        // after the last backslash
std::string Parent(std::string_view p);          // before the last backslash, no trailing one
bool EqualPaths(std::string_view a, std::string_view b);  // case-insensitive, '/' = '\\'

}  // namespace plat::winpath
