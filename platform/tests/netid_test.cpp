/*
 * Checks the network and machine name helpers, partly on fixed input and partly on the machine
 * that runs the test. Route parsing and address formatting are compared with exact text, while
 * adapters and names differ between machines and are held to rules such as order, length and
 * letter case.
 */
#include "platform/netid.h"
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(NetId, DefaultGatewaysAreReadFromTheRouteTable) {
  // Addresses in the table are hex in little-endian byte order: 0100A8C0 splits into 01 00 A8 C0
  // and reads backwards as 192.168.0.1. The second row drops out because its destination is not
  // zero.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101000A\t0001\t0\t0\t600\t00000000\t0\t0\t0\n";  // no gateway flag
  auto gws = plat::netid::ParseDefaultGateways(table);
  ASSERT_EQ(gws.size(), 1u);
  EXPECT_EQ(gws[0].first, "eth0");
  EXPECT_EQ(gws[0].second, "192.168.0.1");
}

TEST(NetId, MacTextIsUpperCaseWithDashes) {
  EXPECT_EQ(plat::netid::FormatMac({0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef}), "00-1A-2B-C3-D4-EF");
  EXPECT_EQ(plat::netid::FormatMac({}), "00-00-00-00-00-00");
}

TEST(NetId, AdaptersComeInAStableOrderWithoutLoopback) {
  auto a = plat::netid::ListAdapters();
  auto b = plat::netid::ListAdapters();
  // Equal sizes must hold before the loop uses a's length to index b.
  ASSERT_EQ(a.size(), b.size());
  std::set<int> seen;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_NE(a[i].name, "lo");
    if (i > 0) { EXPECT_LE(a[i - 1].index, a[i].index); }
  }
}

TEST(SysInfo, ComputerNameIsShortUpperCaseAndUserNameIsKnown) {
  std::string name = plat::sysinfo::ComputerName();
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z');
  EXPECT_FALSE(plat::sysinfo::UserName().empty());
}

}  // namespace
