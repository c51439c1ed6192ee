// A stand-in for the agent's window, for tests of the console and by hand:
//   vaultory-stub-agent [--record FILE] [--backup STATE] [--run-seq N] [--restore STATE]
//                       [--sch-delay-ms MS] [--no-block] [--no-lock]
//                       [--heartbeat] [--refuse-close] [--record-close]
// It holds the agent's lock "CStewardMutax", creates the progress block (unless --no-block) with
// the given header, and opens the window "Steward". Every copy-data command is appended to the
// record file as one line "<command> <payload in hex>" (written before the reply); command 7
// waits --sch-delay-ms before it is recorded and answered, as a slow rebuild would. It ends on
// WM_CLOSE, WM_QUIT or SIGTERM. Prints "ready" on stdout once the window exists.
// For the watchdog's tests: --heartbeat creates the heartbeat block and resets its counter on
// kStubAgentResetHeartbeat (testing/stubagent/StubAgent.h), as the agent's tick does;
// --refuse-close ignores WM_CLOSE (a hung agent); --record-close appends "close" to the record
// file for every WM_CLOSE.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/Heartbeat.h"
#include "common/ProgressBlock.h"
#include "platform/lock.h"
#include "platform/loop.h"
#include "testing/stubagent/StubAgent.h"

namespace {

plat::Loop* g_loop = nullptr;

void OnTerm(int) {
  if (g_loop != nullptr) g_loop->Quit(0);
}

std::string Hex(std::span<const uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  VoBackUp::MapInfo header;
  int schDelayMs = 0;
  bool makeBlock = true, takeLock = true;
  bool heartbeat = false, refuseClose = false, recordClose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vaultory-stub-agent: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--record") record = next();
    else if (a == "--backup") header.backupState = std::atoi(next().c_str());
    else if (a == "--run-seq") header.runSeq = std::atoi(next().c_str());
    else if (a == "--restore") header.restoreState = std::atoi(next().c_str());
    else if (a == "--sch-delay-ms") schDelayMs = std::atoi(next().c_str());
    else if (a == "--no-block") makeBlock = false;
    else if (a == "--no-lock") takeLock = false;
    else if (a == "--heartbeat") heartbeat = true;
    else if (a == "--refuse-close") refuseClose = true;
    else if (a == "--record-close") recordClose = true;
    else {
      std::fprintf(stderr, "vaultory-stub-agent: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::unique_ptr<plat::NamedLock> lock;
  if (takeLock && !(lock = plat::NamedLock::TryAcquire("CStewardMutax"))) {
    std::fprintf(stderr, "vaultory-stub-agent: another agent holds the lock\n");
    return 1;
  }
  std::unique_ptr<plat::SharedBlock> block;
  if (makeBlock) {
    block = VoBackUp::CreateProgressBlock();
    if (!block || VoBackUp::WriteProgressBlock(VoBackUp::kProgressBlockName, header) != 1) {
      std::fprintf(stderr, "vaultory-stub-agent: cannot create the progress block\n");
      return 1;
    }
  }
  std::unique_ptr<plat::SharedBlock> heartbeatBlock;
  if (heartbeat && !(heartbeatBlock = vo::CreateHeartbeat())) {
    std::fprintf(stderr, "vaultory-stub-agent: cannot create the heartbeat block\n");
    return 1;
  }
  plat::Loop loop;
  g_loop = &loop;
  std::signal(SIGTERM, OnTerm);
  std::signal(SIGINT, OnTerm);
  plat::Window window(loop, "Steward");
  if (!window.Create()) {
    std::fprintf(stderr, "vaultory-stub-agent: the window name is taken\n");
    return 1;
  }
  window.OnCopyData([&](uint64_t command, std::span<const uint8_t> data) -> int64_t {
    if (command == 7 && schDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(schDelayMs));
    if (!record.empty()) {
      std::ofstream out(record, std::ios::app);
      out << command << " " << Hex(data) << "\n";
    }
    return 0;
  });
  window.On(testing_support::kStubAgentResetHeartbeat, [&](uint64_t, int64_t) -> int64_t {
    if (!heartbeatBlock) return 0;
    vo::HeartbeatRecord r;
    std::memcpy(&r, heartbeatBlock->Data(), sizeof r);
    r.counter = 0;
    std::memcpy(heartbeatBlock->Data(), &r, sizeof r);
    return 1;
  });
  window.OnClose([&] {
    if (recordClose && !record.empty()) std::ofstream(record, std::ios::app) << "close\n";
    if (!refuseClose) window.Destroy();
  });
  window.OnDestroy([&] { loop.Quit(0); });
  std::printf("ready\n");
  std::fflush(stdout);
  return loop.Run();
}
