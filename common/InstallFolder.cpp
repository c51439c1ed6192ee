/*
 * Reads and writes one registry string, and carries it over from an older key to the current one.
 * A missing key and a missing value both come out as an empty string, so the readers built on this
 * test only for emptiness.
 */
#include "common/InstallFolder.h"

#include "platform/registry.h"
#include "platform/winpath.h"

namespace vo {
namespace {

std::string ReadValue(const char* keyPath) {
  auto key = plat::RegKey::Open(plat::Hive::LocalMachine, keyPath, plat::RegAccess::Read);
  if (!key) return {};
  return key->GetString(kInstallValue).value_or("");
}

}  // namespace

std::string GetInstallPath() {
  // An empty value yields "" rather than "\\": paths built on it must never point at the root.
  return plat::winpath::AddBackslash(ReadValue(kInstallKey));
}

int WriteInstallPath(std::string_view path) {
  auto key = plat::RegKey::Create(plat::Hive::LocalMachine, kInstallKey);
  return key && key->SetString(kInstallValue, path) ? 1 : 0;
}

void MigrateInstallKey() {
  std::string old;
  {
    // The inner scope lets go of the older key before its tree is deleted below.
    auto key = plat::RegKey::Open(plat::Hive::LocalMachine, kOlderInstallKey, plat::RegAccess::ReadWrite);
    if (!key) return;
    auto v = key->GetString(kInstallValue);
    if (!v) return;
    old = *v;
  }
  // The older key goes only after its value is stored under the current one, so a failed write
  // loses nothing and the next call tries again.
  if (!old.empty() && WriteInstallPath(old) == 1) plat::DeleteKeyTree(plat::Hive::LocalMachine, kOlderInstallKey);
}

std::string ReadInstallValue() { return ReadValue(kInstallKey); }

std::string ReadInstallValueOrOlder() {
  std::string v = ReadValue(kInstallKey);
  return v.empty() ? ReadValue(kOlderInstallKey) : v;
}

std::optional<std::filesystem::path> InstallHostFolder() {
  std::string v = ReadInstallValue();
  if (v.empty()) return std::nullopt;
  return plat::winpath::ToHost(v);
}

}  // namespace vo
