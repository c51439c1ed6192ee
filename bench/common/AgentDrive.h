#pragma once
// The installed agent driven as the console drives it: backups and restores started with the
// console's copy-data commands on the bus, their end read from the progress block and the
// agent's records; its peak memory per run from /proc. Beside it, what the stock programs need:
// the archive password and the blob container of the account.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "bench/common/BlobCurl.h"
#include "bench/common/ProcessMemory.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace bench {

namespace fs = std::filesystem;
using AgentClock = std::chrono::steady_clock;

inline double Since(AgentClock::time_point t0) {
  return std::chrono::duration<double>(AgentClock::now() - t0).count();
}

// Installs and starts the agent headless on its manual clock (no timer fires by itself), logged
// in; false (why on stderr) when it does not come up.
// Its install step (rig.Install) has run.
inline bool StartInstalledAgent(steward_rig::AgentRig& rig) {
  rig.SaveLogin();
  if (!rig.StartAgent({"VAULTORY_CLOCK=manual", "VAULTORY_INHIBITOR=record"}) ||
      !rig.WaitLog("LoginOk End", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the agent did not log in\n%s\n", rig.BackupLog().c_str());
    return false;
  }
  return true;
}

// Resets the agent's peak resident size (VmHWM), so that the next reading covers what follows.
inline void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The agent's resident size a moment after a run has ended (what it keeps between runs).
inline long ResidentAfterRun(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return StatusKb(pid, "VmRSS");
}

struct AgentRun {
  double seconds = -1;  // from the command to the agent's end of the run
  std::string result;   // BACKUP_START_LOG Result, RESTORE_START_LOG Result
  long peakKb = -1;     // the agent's peak resident size during the run
  double cpu = -1;      // the agent's CPU seconds during the run (all its threads)
};

namespace detail {
// Starts a backup with `start` and waits until a run numbered after the newest one has its result
// and the agent shows no backup running.
template <typename Start>
AgentRun TimedBackup(steward_rig::AgentRig& rig, Start start) {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service, SQLite::OpenMode::ReadOnly);
  const int64_t before = std::strtoll(db.QueryScalar("select ifnull(max(Seq),0) from BACKUP_START_LOG").c_str(),
                                      nullptr, 10);
  CBridgeway bridge;
  const pid_t pid = rig.AgentPid();
  ResetPeak(pid);
  AgentRun run;
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = AgentClock::now();
  start(bridge);
  while (Since(t0) < 3600) {
    if (bridge.IsBackUping() < 0) {
      run.result =
          db.QueryScalar("select Result from BACKUP_START_LOG where Seq>? order by Seq desc limit 1", {before});
      if (!run.result.empty()) break;  // ended (-1: failed)
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.seconds = Since(t0);
  run.cpu = CpuSeconds(pid) - cpu0;
  run.peakKb = StatusKb(pid, "VmHWM");
  return run;
}
}  // namespace detail

// A backup of the details as the console starts it (command 1: a whole backup).
inline AgentRun ConsoleBackup(steward_rig::AgentRig& rig, const std::vector<int>& details) {
  std::vector<VoBackUp::BackUpList> list;
  for (int d : details) list.push_back({d, 0});
  return detail::TimedBackup(rig, [&](CBridgeway& bridge) { bridge.StartBackUp(list, 2); });
}

// The scheduled run of the rig's jobs (due at every tick: an incremental after the first full
// archive): the server's time set to `serverTime`, the agent's clock stepped past the schedule timer.
inline AgentRun ScheduledBackup(steward_rig::AgentRig& rig, const std::string& serverTime) {
  rig.Server().SetServerTime(serverTime);
  return detail::TimedBackup(rig, [&](CBridgeway&) { rig.AdvanceAgentClock(120000); });
}

// A restore of the run detail `seq` and the archives it needs (command 3), until the agent shows
// no restore running.
inline AgentRun ConsoleRestore(steward_rig::AgentRig& rig, int64_t seq) {
  CBridgeway bridge;
  const pid_t pid = rig.AgentPid();
  ResetPeak(pid);
  AgentRun run;
  const auto t0 = AgentClock::now();
  bridge.StartRestore({static_cast<uint32_t>(seq)});
  while (bridge.IsRestoreing() >= 0 && Since(t0) < 3600) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.seconds = Since(t0);
  run.peakKb = StatusKb(pid, "VmHWM");
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service, SQLite::OpenMode::ReadOnly);
  run.result = db.QueryScalar("select Result from RESTORE_START_LOG order by Seq desc limit 1");
  return run;
}

// The password the agent gives the account's archives.
inline std::string ArchivePassword(const steward_rig::AgentRig& rig) {
  return plat::ToLowerAscii(rig.Options().user) +
         plat::Setting(steward::kArchivePasswordSuffixSetting, steward::kArchivePasswordSuffixDefault);
}

// The account's container on the rig's blob service.
inline Target CloudTarget(steward_rig::AgentRig& rig) {
  return {rig.Azurite()->Endpoint(), rig.Azurite()->Account(), rig.Azurite()->Key(),
          "d-" + plat::ToLowerAscii(rig.Options().user)};
}

struct Totals {
  uint64_t files = 0, bytes = 0;
};
inline Totals Count(const fs::path& root) {
  Totals t;
  std::error_code ec;
  if (!fs::exists(root, ec)) return t;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      ++t.files;
      t.bytes += e.file_size();
    }
  return t;
}

// A file of `size` bytes: text-like (compresses as office documents do) or incompressible.
inline void WriteMixedFile(const fs::path& p, int64_t size, uint32_t seed, bool text) {
  static const char* words[] = {"장부 ", "ledger ", "2026 ", "합계 ", "balance ", "회사 ", "invoice\r\n", "0001 "};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(static_cast<size_t>(size) + 16);
  if (text) {
    while (static_cast<int64_t>(s.size()) < size) s += words[rng() % 8];
  } else {
    while (static_cast<int64_t>(s.size()) < size) {
      uint64_t v = rng();
      s.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  s.resize(static_cast<size_t>(size));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace bench
