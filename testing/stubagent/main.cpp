// A stand-in for the agent's window, for tests of the console and by hand:
//   vaultory-stub-agent [--record FILE] [--backup STATE] [--run-seq N] [--restore STATE]
//                       [--sch-delay-ms MS] [--no-block] [--no-lock]
//                       [--heartbeat] [--refuse-close] [--record-close]
//                       [--on-backup SCRIPT] [--on-restore SCRIPT]
// It holds the agent's lock "CStewardMutax", creates the progress block (unless --no-block) with
// the given header, and opens the window "Steward". Every copy-data command is appended to the
// record file as one line "<command> <payload in hex>" (written before the reply); command 7
// waits --sch-delay-ms before it is recorded and answered, as a slow rebuild would. It ends on
// WM_CLOSE, WM_QUIT or SIGTERM. Prints "ready" on stdout once the window exists.
// For the watchdog's tests: --heartbeat creates the heartbeat block and resets its counter on
// kStubAgentResetHeartbeat (testing/stubagent/StubAgent.h), as the agent's tick does;
// --refuse-close ignores WM_CLOSE (a hung agent); --record-close appends "close" to the record
// file for every WM_CLOSE.
//
// A script is played into the progress block when command 1 (backup) or 3 (restore) arrives,
// as a run would move the block's slots. One step a line:
//   backup N | restore N | runseq N      header fields
//   slot I STATE DETAILSEQ KEY PERCENT    slot I (0-2 archive, 3 upload, 4 extraction, 5 download)
//   clear                                 every slot free
//   wait MS                               pause
//   waitstop                              pause until command 2 or 6 arrives
//   waitfile PATH                         pause until the file PATH exists (a test's go-ahead)
// Command 2 or 6 ends the playing script and marks the backup or restore idle.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CopyDataCommands.h"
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

// Plays one script into the block; a stop ends it early.
class Player {
 public:
  ~Player() { Join(); }
  void Play(const std::string& script) {
    Join();
    {
      std::lock_guard lock(m_);
      stop_ = false;
    }
    // The steps before the first pause are in the block before the command is answered, as the
    // agent marks a run before it replies.
    std::vector<std::string> lines;
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t first = 0;
    while (first < lines.size() && lines[first].rfind("wait", 0) != 0) Step(lines[first++]);
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(first));
    thread_ = std::thread([this, lines] { Run(lines); });
  }
  void Stop(bool backup) {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    Join();
    VoBackUp::MapInfo info;
    VoBackUp::ReadProgressBlock(VoBackUp::kProgressBlockName, &info);
    (backup ? info.backupState : info.restoreState) = 0;
    for (auto& slot : info.slots) slot = {};
    VoBackUp::WriteProgressBlock(VoBackUp::kProgressBlockName, info);
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // False when a stop came.
  bool Wait(int ms) {
    std::unique_lock lock(m_);
    if (ms < 0) cv_.wait(lock, [this] { return stop_; });
    else cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    return !stop_;
  }
  void Run(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      std::istringstream words(line);
      std::string word;
      if (!(words >> word)) continue;
      if (word == "wait" || word == "waitstop") {
        int ms = -1;
        if (word == "wait") words >> ms;
        if (!Wait(ms)) return;
        continue;
      }
      if (word == "waitfile") {
        std::string path;
        std::getline(words >> std::ws, path);
        while (!std::ifstream(path).good())
          if (!Wait(20)) return;
        continue;
      }
      {
        std::lock_guard lock(m_);
        if (stop_) return;
      }
      Step(line);
    }
  }
  static void Step(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) return;
    VoBackUp::MapInfo info;
    VoBackUp::ReadProgressBlock(VoBackUp::kProgressBlockName, &info);
    if (word == "backup") words >> info.backupState;
    else if (word == "restore") words >> info.restoreState;
    else if (word == "runseq") words >> info.runSeq;
    else if (word == "clear") {
      for (auto& slot : info.slots) slot = {};
    } else if (word == "slot") {
      int i = -1;
      VoBackUp::ProgressSlot s;
      words >> i >> s.state >> s.JobDetailSeq >> s.key >> s.percent;
      if (i >= 0 && i < VoBackUp::kSlotCount) info.slots[i] = s;
    }
    VoBackUp::WriteProgressBlock(VoBackUp::kProgressBlockName, info);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  VoBackUp::MapInfo header;
  int schDelayMs = 0;
  std::string onBackup, onRestore;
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
    else if (a == "--on-backup") onBackup = next();
    else if (a == "--on-restore") onRestore = next();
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
  Player player;
  window.OnCopyData([&](uint64_t command, std::span<const uint8_t> data) -> int64_t {
    if (command == COPYDATA_SCH_DB_LOG && schDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(schDelayMs));
    if (!record.empty()) {
      std::ofstream out(record, std::ios::app);
      out << command << " " << Hex(data) << "\n";
    }
    if (makeBlock) {
      if (command == COPYDATA_START_BACKUP && !onBackup.empty()) player.Play(onBackup);
      else if (command == COPYDATA_START_RESTORE && !onRestore.empty()) player.Play(onRestore);
      else if (command == COPYDATA_STOP_BACKUP || command == COPYDATA_STOP_RESTORE)
        player.Stop(command == COPYDATA_STOP_BACKUP);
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
