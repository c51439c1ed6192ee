/*
 * Reads the host and user names from the system afresh on each call, keeping no state.
 */
#include "platform/sysinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace plat::sysinfo {

std::string ComputerName() {
  char buf[256] = {};
  // The spared last byte stays zero, so a cut name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  // Without a dot, find gives npos and the whole name stays.
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  return name.substr(0, 15);
}

std::string UserName() {
  if (passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return std::string(pw->pw_name).substr(0, 256);
  const char* u = std::getenv("USER");
  // An empty USER counts as unset.
  if (u != nullptr && *u != '\0') return std::string(u).substr(0, 256);
  return std::to_string(::geteuid());  // a user without a name: its number
}

}  // namespace plat::sysinfo
