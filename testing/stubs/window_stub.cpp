// A stand-in for another program's window (the watchdog, the console): it reads its script from
// "<argv[0]>.script" (lines "key=value"), opens a window on the bus and records what arrives.
//   title=<title>     the window's title ("Warden")
//   class=<class>     the window's class ("Vaultory20120201")
//   record=<file>     each start appends "start"; each message "msg <number> <wParam> <lParam>",
//                     WM_CLOSE "close", WM_QUIT "quit", a copy-data command "copydata <command> <bytes>"
// It ends on WM_CLOSE, WM_QUIT or SIGTERM.
#include <csignal>
#include <fstream>
#include <map>
#include <string>

#include "platform/bus.h"
#include "platform/loop.h"

namespace {

plat::Loop* g_loop = nullptr;
void OnTerm(int) {
  if (g_loop != nullptr) g_loop->Quit(0);
}

}  // namespace

int main(int, char** argv) {
  std::map<std::string, std::string> script;
  std::ifstream in(std::string(argv[0]) + ".script");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string record = script["record"];
  auto note = [&record](const std::string& line) {
    if (!record.empty()) std::ofstream(record, std::ios::app) << line << "\n";
  };
  plat::Loop loop;
  g_loop = &loop;
  std::signal(SIGTERM, OnTerm);
  loop.SetQuitHandler([&](int) { note("quit"); });
  plat::Window window(loop, script["title"], script["class"]);
  if (!window.Create()) return 3;
  for (uint32_t m = plat::kMsgUser; m < plat::kMsgUser + 10000; ++m) {
    window.On(m, [m, &note](uint64_t w, int64_t l) -> int64_t {
      note("msg " + std::to_string(m) + " " + std::to_string(w) + " " + std::to_string(l));
      return 0;
    });
  }
  window.On(plat::kMsgShow, [&](uint64_t, int64_t) -> int64_t {
    note("show");
    return 0;
  });
  window.OnCopyData([&](uint64_t cmd, std::span<const uint8_t> data) -> int64_t {
    note("copydata " + std::to_string(cmd) + " " + std::to_string(data.size()));
    return 0;
  });
  window.OnClose([&] {
    note("close");
    loop.Quit(0);
  });
  note("start");
  int code = loop.Run();
  g_loop = nullptr;
  return code;
}
