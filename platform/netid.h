#pragma once
// Network adapters of the machine, in a stable order (by interface index), loopback excluded.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::netid {

struct Adapter {
  int index = 0;            // interface index
  std::string name;         // interface name ("eth0")
  std::string description;  // what the system calls it (the interface name here)
  std::string ipv4;         // first IPv4 address, dotted; empty when none
  std::string gateway;      // gateway of the interface's default route; empty when none
  std::array<uint8_t, 6> mac{};  // hardware address; all zero when it has none
};

std::vector<Adapter> ListAdapters();

// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string FormatMac(const std::array<uint8_t, 6>& mac);

// The gateways of default routes per interface name, from a routing table in the format of
// /proc/net/route (exposed for tests).
std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(const std::string& routeTable);

}  // namespace plat::netid
