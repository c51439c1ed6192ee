// A stand-in for one of our windowed programs (agent, watchdog, console, ...) in process tests:
// it puts a window on the bus under the given title and/or class and records what happens to it.
//
//   vaultory-stub-window [--title T] [--class C] [--record FILE] [--refuse-close] [--on N]...
//
// --record appends one line per event to FILE: "start <pid> <program path>", "close <pid>"
// (a close request it obeys), "close-refused <pid>", "quit <pid>" (WM_QUIT), and for each message number named by --on
// that arrives, "message <N> <wParam> <lParam> <pid>". With --refuse-close it ignores close
// requests (a hung program). Started without arguments (as a program starts another), it reads
// them from the file "<its own path>.args", one per line, so a copy placed in an install folder
// under a program's name behaves as scripted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/loop.h"

namespace {

std::vector<std::string> ArgsFromFile() {
  std::vector<std::string> args;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return args;
  std::ifstream in(self.string() + ".args");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) args.push_back(line);
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) args = ArgsFromFile();
  std::string title, cls, record;
  bool refuseClose = false;
  std::vector<uint32_t> watched;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--title" && i + 1 < args.size()) {
      title = args[++i];
    } else if (a == "--class" && i + 1 < args.size()) {
      cls = args[++i];
    } else if (a == "--record" && i + 1 < args.size()) {
      record = args[++i];
    } else if (a == "--refuse-close") {
      refuseClose = true;
    } else if (a == "--on" && i + 1 < args.size()) {
      const std::string& n = args[++i];
      char* end = nullptr;
      unsigned long m = std::strtoul(n.c_str(), &end, 10);
      if (n.empty() || *end != '\0') {
        std::fprintf(stderr, "vaultory-stub-window: --on takes a message number, not %s\n", n.c_str());
        return 2;
      }
      watched.push_back(static_cast<uint32_t>(m));
    } else {
      std::fprintf(stderr, "vaultory-stub-window: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto note = [&](const std::string& event) {
    if (record.empty()) return;
    std::ofstream out(record, std::ios::app);
    out << event << " " << ::getpid() << "\n";
  };
  {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!record.empty()) {
      std::ofstream out(record, std::ios::app);
      out << "start " << ::getpid() << " " << self.string() << "\n";
    }
  }
  plat::Loop loop;
  plat::Window window(loop, title, cls);
  if (!window.Create()) {
    std::fprintf(stderr, "vaultory-stub-window: the window name is taken\n");
    return 3;
  }
  window.OnClose([&] {
    if (refuseClose) {
      note("close-refused");
      return;
    }
    note("close");
    window.Destroy();
  });
  for (uint32_t m : watched)
    window.On(m, [&, m](uint64_t wParam, int64_t lParam) {
      note("message " + std::to_string(m) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
      return int64_t{0};
    });
  window.OnDestroy([&] { loop.Quit(0); });
  loop.SetQuitHandler([&](int) { note("quit"); });
  return loop.Run();
}
