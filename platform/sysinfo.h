#pragma once
// Names of the machine and of the user.
#include <string>

namespace plat::sysinfo {

// The computer name as Windows shows it: the host name's first label, upper case, at most 15 characters.
std::string ComputerName();
// The login name of the user running the process.
std::string UserName();

}  // namespace plat::sysinfo
