/*
 * Chooses the name of a remote-control server program from two facts, the system version and a
 * 64-bit flag, both taken from settings with defaults.
 */
#include "common/RemoteControl.h"

#include <sys/utsname.h>

#include <charconv>
#include <string_view>

#include "platform/registry.h"

namespace vo {

namespace {
bool MachineIs64Bit() {
  utsname u{};
  // Only when uname fails does the pointer size of this build decide. s390x is tested by name
  // below because it is 64-bit without having "64" in its name.
  if (::uname(&u) != 0) return sizeof(void*) == 8;
  std::string_view m = u.machine;
  return m.find("64") != std::string_view::npos || m == "s390x";
}
}  // namespace

WindowsFacts ReadWindowsFacts() {
  WindowsFacts f;
  std::string version = plat::Setting("ReportedWindowsVersion", "10.0");
  auto dot = version.find('.');
  int major = 0, minor = 0;
  auto r1 = std::from_chars(version.data(), version.data() + (dot == std::string::npos ? version.size() : dot), major);
  bool ok = r1.ec == std::errc();
  // Both parts must parse or the defaults stay: "6.1" gives 6 and 1, "6" gives 6 and 0, but "6."
  // keeps 10 and 0.
  if (ok && dot != std::string::npos)
    ok = std::from_chars(version.data() + dot + 1, version.data() + version.size(), minor).ec == std::errc();
  if (ok) {
    f.major = major;
    f.minor = minor;
  }
  f.wow64 = plat::Setting("ReportedWow64", MachineIs64Bit() ? "1" : "0") == "1";
  return f;
}

bool IsVersion62OrLater(int major, int minor) { return major > 6 || (major == 6 && minor >= 2); }

std::string VncServerProgram(const WindowsFacts& facts) {
  bool newer = IsVersion62OrLater(facts.major, facts.minor);
  if (facts.wow64) return newer ? "winvnc8_64.exe" : "winvnc64.exe";
  return newer ? "winvnc8.exe" : "winvnc.exe";
}

}  // namespace vo
