#pragma once
// File-backed stand-in for the Windows registry, under ConfigDir()/registry.
// Key paths use backslashes ("SOFTWARE\\Vaultory\\BackupMgr"); key and value names compare
// case-insensitively and keep the case they were created with. Writes are atomic and
// serialised between processes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class Hive { LocalMachine, CurrentUser };

enum class RegAccess { Read, ReadWrite };

class RegKey {
 public:
  // Opens an existing key; nullptr when it does not exist.
  static std::unique_ptr<RegKey> Open(Hive hive, std::string_view path, RegAccess access = RegAccess::Read);
  // Opens or creates the key (and its parents) for reading and writing; nullptr on failure.
  static std::unique_ptr<RegKey> Create(Hive hive, std::string_view path);

  ~RegKey();

  std::optional<std::string> GetString(std::string_view name) const;  // REG_SZ (UTF-8 here)
  std::optional<uint32_t> GetDword(std::string_view name) const;      // REG_DWORD
  std::optional<std::string> GetBinary(std::string_view name) const;  // REG_BINARY bytes

  // Writes fail (false) on a key opened with RegAccess::Read.
  bool SetString(std::string_view name, std::string_view value);
  bool SetDword(std::string_view name, uint32_t value);
  bool SetBinary(std::string_view name, std::string_view bytes);
  bool DeleteValue(std::string_view name);

  std::vector<std::string> SubKeyNames() const;
  std::vector<std::string> ValueNames() const;

  const std::string& Path() const;
  bool Writable() const;

 private:
  struct Impl;
  explicit RegKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Deletes a key with all its sub-keys and values. True when it is gone afterwards.
bool DeleteKeyTree(Hive hive, std::string_view path);

// Settings: values that the programs build in (keys, passwords, library paths, account names)
// are read from HKEY_CURRENT_USER "SOFTWARE\\Vaultory\\Settings" with the built-in value as default.
std::string Setting(std::string_view name, std::string_view defaultValue);
bool SetSetting(std::string_view name, std::string_view value);

}  // namespace plat
