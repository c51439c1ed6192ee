// steward_idle_bench: the installed Steward on a machine of its own (fixture backup server and
// Azurite on loopback), logged in automatically, then left alone. Prints its resident memory
// (VmRSS, and the peak VmHWM) and the CPU it used over the watch (default 60 s; first argument:
// seconds; --display: with its windows on the display of DISPLAY, e.g. under xvfb-run), sampled
// every second, then what the resident memory is made of: the totals of
// /proc/<pid>/smaps_rollup, the mappings grouped by file (anonymous ones by kind) with the most
// resident first, and the number of threads.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/demo/AgentRig.h"
#include "bench/common/ProcessMemory.h"

namespace {

using bench::PrintMakeup;
using bench::StatusKb;

// User plus system CPU time of the process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool display = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--display") == 0) display = true;
    else seconds = std::atoi(argv[i]);
  }
  if (display && std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "--display needs a display (DISPLAY)\n");
    return 1;
  }
  try {
    steward_rig::AgentRig rig;
    if (!rig.Install()) {
      std::fprintf(stderr, "install failed\n");
      return 1;
    }
    rig.SaveLogin();
    if (!rig.StartAgent({"VAULTORY_INHIBITOR=record"}, display) || !rig.WaitLog("LoginOk End", std::chrono::seconds(60))) {
      std::fprintf(stderr, "the agent did not log in\n%s\n", rig.BackupLog().c_str());
      return 1;
    }
    const pid_t pid = rig.AgentPid();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the login's own work settles
    const long tick = ::sysconf(_SC_CLK_TCK);
    const long long cpu0 = CpuTicks(pid);
    const auto t0 = std::chrono::steady_clock::now();
    long rssMax = 0, rssSum = 0;
    int samples = 0;
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      long rss = StatusKb(pid, "VmRSS");
      rssMax = std::max(rssMax, rss);
      rssSum += rss;
      ++samples;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(CpuTicks(pid) - cpu0) / static_cast<double>(tick);
    std::printf("Steward idle after login (%s), %d s watched (%d samples)\n", display ? "with its windows" : "headless",
                seconds, samples);
    std::printf("  resident memory: mean %.1f MB, highest %.1f MB, peak of the process (VmHWM) %.1f MB\n",
                rssSum / 1024.0 / std::max(samples, 1), rssMax / 1024.0, StatusKb(pid, "VmHWM") / 1024.0);
    std::printf("  CPU: %.3f s over %.1f s = %.3f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
    PrintMakeup(pid);
    rig.StopAgent();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "steward_idle_bench: %s\n", e.what());
    return 1;
  }
}
