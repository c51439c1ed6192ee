#pragma once
// The install folder recorded in the registry store (HKEY_LOCAL_MACHINE
// "SOFTWARE\\Vaultory\\BackupMgr" value "path", Windows form, no trailing backslash).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo {

inline constexpr const char* kInstallKey = "SOFTWARE\\Vaultory\\BackupMgr";
inline constexpr const char* kOlderInstallKey = "SOFTWARE\\Hollin\\BackupMgr";
inline constexpr const char* kInstallValue = "path";

// Agent reader: the value with one backslash added; "" when the key or value is missing.
std::string GetInstallPath();
// 1 on success, 0 on failure.
int WriteInstallPath(std::string_view path);
// Moves a non-empty value of the older key to the key above and deletes the older key.
void MigrateInstallKey();

// Readers of the other programs: the value as stored (no backslash added), "" when missing.
std::string ReadInstallValue();
// The updater's reader: the older key when the value above is empty.
std::string ReadInstallValueOrOlder();

// Host folder of the install folder; nullopt when the value is missing or empty or its
// drive is not mapped (callers must then do nothing rather than fall back to the current folder).
std::optional<std::filesystem::path> InstallHostFolder();

}  // namespace vo
