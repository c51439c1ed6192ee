// Stands in for one of our windowed programs: holds a bus window and records what arrives.
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "common/Heartbeat.h"
#include "platform/loop.h"
#include "testing/stubs/StubRecords.h"

int main(int argc, char** argv) {
  std::string title, className, record;
  bool ignoreClose = false, heartbeat = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing i; an option that comes last gets an empty
    // string instead of an error.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--title") title = next();
    else if (a == "--class") className = next();
    else if (a == "--record") record = next();
    else if (a == "--ignore-close") ignoreClose = true;
    else if (a == "--heartbeat") heartbeat = true;
    else {
      std::cerr << "vaultory-stub-buswindow: unknown option " << a << "\n";
      return 2;
    }
  }
  // Opens and closes the file for each event, so a line can be read while the stub still runs.
  auto note = [&](const std::string& line) {
    if (record.empty()) return;
    std::ofstream out(record, std::ios::app);
    out << line << "\n";
  };

  std::unique_ptr<plat::SharedBlock> block;
  if (heartbeat) {
    // The block is made before the window, so whoever finds the window finds the heartbeat already
    // there.
    block = vo::CreateHeartbeat();
    if (!block) {
      std::cerr << "vaultory-stub-buswindow: cannot create the heartbeat block\n";
      return 3;
    }
  }
  plat::Loop loop;
  plat::Window window(loop, title, className);
  if (!window.Create()) {
    std::cerr << "vaultory-stub-buswindow: cannot claim the window name\n";
    return 4;
  }
  // Covers 1024 to 9215. The reset message is left out because its own handler below changes the
  // block and is not recorded.
  for (uint32_t msg = 0x0400; msg < 0x0400 + 0x2000; ++msg) {
    if (msg == testing_support::kStubResetHeartbeat) continue;
    // msg is copied because the loop variable changes; message 1024 with 5 and -1 is noted as
    // "1024 5 -1".
    window.On(msg, [&, msg](uint64_t w, int64_t l) {
      note(std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
      return int64_t{0};
    });
  }
  // Answers 1 once the counter is zeroed and 0 without --heartbeat; the record's other fields are
  // written back as read.
  window.On(testing_support::kStubResetHeartbeat, [&](uint64_t, int64_t) -> int64_t {
    if (!block) return 0;
    vo::HeartbeatRecord r;
    std::memcpy(&r, block->Data(), sizeof r);
    r.counter = 0;
    std::memcpy(block->Data(), &r, sizeof r);
    return 1;
  });
  window.OnClose([&] {
    // Noted before the check, so an ignored close request is recorded too.
    note("close");
    if (!ignoreClose) {
      window.Destroy();
      loop.Quit(0);
    }
  });
  return loop.Run();
}
