#pragma once
// Deployment settings of the backup-server web service, shared by the client and the fixture
// server. Every value is a setting (registry store) with the built-in value as its default.
#include <string>

#include "platform/registry.h"

namespace relaycall {

struct ServiceSettings {
  std::string primaryHost;    // primary service host
  std::string certHost1;      // first certification host
  std::string certHost2;      // second certification host
  std::string domainSuffix;   // the suffix the three hosts share (host stem = host up to it)
  std::string handshakeSalt;  // 7 lower-case letters: the handshake reply's hash
  std::string fixedSalt;      // 12 lower-case letters: the date, cycle and usage replies' hash
  std::string keySuffix;      // 11 lower-case letters: tail of the field cipher keys
  std::string hostMap;        // "host=address:port;..." overrides of name resolution (tests)

  static ServiceSettings Load() {
    ServiceSettings s;
    s.primaryHost = plat::Setting("Relaycall.PrimaryHost", "svc.vaultory.co.kr");
    s.certHost1 = plat::Setting("Relaycall.CertHost1", "cert1.vaultory.co.kr");
    s.certHost2 = plat::Setting("Relaycall.CertHost2", "cert2.vaultory.co.kr");
    s.domainSuffix = plat::Setting("Relaycall.DomainSuffix", ".co.kr");
    s.handshakeSalt = plat::Setting("Relaycall.HandshakeSalt", "kestrel");
    s.fixedSalt = plat::Setting("Relaycall.FixedSalt", "marblefounts");
    s.keySuffix = plat::Setting("Relaycall.KeySuffix", "lanternmoss");
    s.hostMap = plat::Setting("Relaycall.HostMap", "");
    return s;
  }
};

inline constexpr const char* kHostMapSetting = "Relaycall.HostMap";

}  // namespace relaycall
