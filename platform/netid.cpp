/*
 * Gathers the machine's network interfaces from getifaddrs, /proc/net/route and /sys/class/net.
 * ListAdapters merges the getifaddrs entries by name, since an interface appears there once per
 * address, then joins gateways and hardware addresses by that name and sorts the result. Nothing
 * is kept between calls. A failing getifaddrs gives an empty list; an unreadable route table or
 * address file leaves only that field empty or zero.
 */
#include "platform/netid.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace plat::netid {
namespace {

std::string ReadLine(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

std::string FormatMac(const std::array<uint8_t, 6>& mac) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::vector<std::pair<std::string, std::string>> ParseDefaultGateways(const std::string& routeTable) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(routeTable);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string iface, dest, gw, flags;
    if (!(ls >> iface >> dest >> gw >> flags)) continue;
    // The flags are hex text and 0x2 is the gateway bit: "0003" passes, "0001" (a route straight
    // onto the link) is skipped.
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest != "00000000" || (f & 0x2) == 0) continue;  // default routes through a gateway
    // No htonl here: on a little-endian machine "0101A8C0" lands in memory as the bytes C0 A8 01
    // 01, which inet_ntop prints as 192.168.1.1.
    uint32_t g = uint32_t(std::strtoul(gw.c_str(), nullptr, 16));  // network order, as stored
    in_addr a{};
    a.s_addr = g;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    out.emplace_back(iface, buf);
  }
  return out;
}

std::vector<Adapter> ListAdapters() {
  std::map<std::string, Adapter> byName;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_name == nullptr || (i->ifa_flags & IFF_LOOPBACK)) continue;
      Adapter& a = byName[i->ifa_name];
      a.name = i->ifa_name;
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && a.ipv4.empty()) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        a.ipv4 = buf;
      }
    }
    ::freeifaddrs(ifs);
  }
  std::ifstream rf("/proc/net/route");
  std::stringstream route;
  route << rf.rdbuf();
  auto gateways = ParseDefaultGateways(route.str());
  std::vector<Adapter> out;
  for (auto& [name, a] : byName) {
    std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    a.index = int(::if_nametoindex(name.c_str()));
    a.description = name;
    unsigned v[6] = {};
    // All six parts must parse; a missing file reads as an empty line, and mac then stays zero.
    if (std::sscanf(ReadLine(sys / "address").c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) == 6)
      for (int k = 0; k < 6; ++k) a.mac[k] = uint8_t(v[k]);
    for (const auto& [iface, gw] : gateways)
      if (iface == name && a.gateway.empty()) a.gateway = gw;
    out.push_back(a);
  }
  // The name settles ties, such as interfaces whose index lookup gave 0.
  std::sort(out.begin(), out.end(), [](const Adapter& x, const Adapter& y) {
    return x.index != y.index ? x.index < y.index : x.name < y.name;
  });
  return out;
}

}  // namespace plat::netid
