// Client identity (adapter, computer and user) and the user's server aliases in Update.ini.
#include <cctype>
#include <mutex>

#include "DataBackup/Relaycall/XmlComponent.h"
#include "platform/netid.h"
#include "platform/profile.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace relaycall {
namespace {

// What RefreshIdentity last worked out. Both texts are empty until its first run, and no lock
// guards them, so a refresh must not run beside a reader.
struct IdentityCache {
  std::string identity;
  std::string mac;
};
IdentityCache& Cache() {
  static IdentityCache cache;
  return cache;
}

// Replaces the machine's adapter list when set; null means the real adapters are asked.
std::vector<AdapterInfo> (*g_adapterSource)() = nullptr;

// Copies the platform's adapters into AdapterInfo, with the MAC turned into text because the
// selection compares it as text.
std::vector<AdapterInfo> MachineAdapters() {
  std::vector<AdapterInfo> out;
  for (const auto& a : plat::netid::ListAdapters()) {
    AdapterInfo i;
    i.description = a.description;
    i.ipv4 = a.ipv4;
    i.gateway = a.gateway;
    i.mac = plat::netid::FormatMac(a.mac);
    out.push_back(i);
  }
  return out;
}

}  // namespace

namespace {
// The aliases of this process's last login, also when Update.ini could not take them (a full
// disk): its later calls still find them.
struct KeptAliases {
  // Guards the three texts below. They are stored in lower case, so a lookup has to lower its user
  // id too.
  std::mutex mu;
  std::string userId, cert, db;
};
KeptAliases& Kept() {
  static KeptAliases k;
  return k;
}
}  // namespace

// Leaves a source set by SetAdapterSourceForTest in place; only the remembered values are dropped.
void ResetIdentityForTest() {
  Cache() = IdentityCache{};
  std::lock_guard<std::mutex> lock(Kept().mu);
  Kept().userId.clear();
  Kept().cert.clear();
  Kept().db.clear();
}

void SetAdapterSourceForTest(std::vector<AdapterInfo> (*source)()) { g_adapterSource = source; }

// Takes the first adapter that has a gateway, an IPv4 address and a non-zero MAC. Address and MAC
// are overwritten on each pass, so when none fits, the last adapter's values remain. Example: with
// A lacking a gateway and B complete, B is taken and the loop ends; if B lacks one too, B still
// wins as the last.
bool SelectAdapterAddress(const std::vector<AdapterInfo>& adapters, std::string& address, std::string& mac) {
  const std::string zero = "00-00-00-00-00-00";
  address.clear();
  mac.clear();
  for (const auto& a : adapters) {
    std::string gw = plat::Trim(a.gateway);
    std::string ip = plat::Trim(a.ipv4);
    address = ip;
    bool qualifies = !gw.empty() && gw != "0.0.0.0" && !ip.empty() && ip != "0.0.0.0";
    mac = a.mac;
    if (qualifies) {
      if (mac != zero) break;
    } else if (mac == zero) {
      mac.clear();
    }
  }
  if (address.empty() && !adapters.empty()) {
    address = plat::Trim(adapters.front().ipv4);
    mac = adapters.front().description;
  }
  // An adapter without a usable MAC still gets a non-empty name built from its address, which also
  // keeps Login from refreshing the identity each time.
  if (mac.empty()) mac = "ETC_" + address;
  return true;
}

// Returns false without touching the outputs when there are no adapters. Otherwise addressText is
// "address^computer^user".
bool GetAdapterAddress(std::string& addressText, std::string& mac) {
  std::vector<AdapterInfo> adapters = g_adapterSource ? g_adapterSource() : MachineAdapters();
  if (adapters.empty()) return false;
  std::string address;
  SelectAdapterAddress(adapters, address, mac);
  addressText = plat::Format("%s^%s^%s", address, plat::sysinfo::ComputerName(), plat::sysinfo::UserName());
  return true;
}

// Cut to 127 UTF-16 units; ten zeros stand in when the install file, the key or its value is
// missing, so the identity's first part is never empty.
std::string GetIniVersion() {
  std::string v;
  if (auto path = InstallFile("Update.ini")) v = plat::profile::GetString(*path, "VERSION", "Version", "");
  v = plat::Utf16Left(v, 127);
  return v.empty() ? "0000000000" : v;
}

// Accepts 1 to 63 letters, digits or hyphens, so a dot, slash or colon is refused. The unsigned
// char keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
bool IsHostLabel(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}


// Stores the aliases in memory before trying the file, so a false return still leaves them
// available to GetIniServerInfo in this process.
bool SetIniServerInfo(const std::string& userId, const std::string& certAlias, const std::string& dbAlias) {
  {
    std::lock_guard<std::mutex> lock(Kept().mu);
    Kept().userId = plat::ToLowerAscii(userId);
    Kept().cert = plat::ToLowerAscii(certAlias);
    Kept().db = plat::ToLowerAscii(dbAlias);
  }
  auto path = InstallFile("Update.ini");
  if (!path) return false;
  bool ok = plat::profile::WriteString(*path, "SERVER", "UserId", plat::ToLowerAscii(userId));
  // The write stands before "&& ok" so that it is tried even when an earlier one failed.
  ok = plat::profile::WriteString(*path, "SERVER", "CertAlias", plat::ToLowerAscii(certAlias)) && ok;
  ok = plat::profile::WriteString(*path, "SERVER", "DBAlias", plat::ToLowerAscii(dbAlias)) && ok;
  return ok;
}

// Answers from memory when both aliases are kept for this user, else from Update.ini. On false the
// outputs are left as they were.
bool GetIniServerInfo(const std::string& userId, std::string& certAlias, std::string& dbAlias) {
  {
    std::lock_guard<std::mutex> lock(Kept().mu);
    if (!Kept().cert.empty() && !Kept().db.empty() && Kept().userId == plat::ToLowerAscii(userId)) {
      certAlias = Kept().cert;
      dbAlias = Kept().db;
      return true;
    }
  }
  auto path = InstallFile("Update.ini");
  if (!path) return false;
  std::string id = plat::Utf16Left(plat::profile::GetString(*path, "SERVER", "UserId", ""), 127);
  std::string cert = plat::Utf16Left(plat::profile::GetString(*path, "SERVER", "CertAlias", ""), 127);
  std::string db = plat::Utf16Left(plat::profile::GetString(*path, "SERVER", "DBAlias", ""), 127);
  // Only the caller's id is lowered; the stored one is expected in lower case, as SetIniServerInfo
  // writes it.
  if (plat::ToLowerAscii(userId) != id || cert.empty() || db.empty()) return false;
  certAlias = cert;
  dbAlias = db;
  return true;
}

// Without adapters the identity is just "version^" and the MAC stays empty, so the next Login
// tries again.
void RefreshIdentity() {
  std::string version = GetIniVersion();
  std::string address, mac;
  GetAdapterAddress(address, mac);
  Cache().identity = version + "^" + address;
  Cache().mac = mac;
}

std::string CachedIdentity() { return Cache().identity; }
std::string CachedMac() { return Cache().mac; }

}  // namespace relaycall
