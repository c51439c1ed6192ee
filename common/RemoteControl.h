#pragma once
// The remote-control server program that fits the system, shared by the remote-support launcher
// and the agent's remote-support command. Linux has no Windows version or WOW64: what the
// version query and the WOW64 test would answer are settings, with a current 64-bit system as
// default.
#include <string>

namespace vo {

struct WindowsFacts {
  bool wow64 = true;  // "64-bit Windows": a 32-bit program runs under WOW64
  int major = 10;
  int minor = 0;
};

// Settings "ReportedWindowsVersion" ("<major>.<minor>", default "10.0") and "ReportedWow64"
// ("1" or "0"; default "1" on a 64-bit machine).
WindowsFacts ReadWindowsFacts();

// Version 6.2 or later, compared as a (major, minor) pair.
bool IsVersion62OrLater(int major, int minor);

// "winvnc8_64.exe", "winvnc64.exe", "winvnc8.exe" or "winvnc.exe".
std::string VncServerProgram(const WindowsFacts& facts);

}  // namespace vo
