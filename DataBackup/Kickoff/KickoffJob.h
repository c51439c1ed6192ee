#pragma once
// Kickoff's one job, a second after it starts: close the updater "Uplift" and wait for it to
// end, remove what a killed install left (when no updater runs), move a parked updater (<install>/Update/Uplift) over the installed one, start the agent.
#include <chrono>
#include <filesystem>
#include <string>

namespace kickoff {

struct JobResult {
  bool upliftFound = false;   // a window "Uplift" was there and was asked to close
  bool upliftEnded = true;    // it ended within the wait (true when there was none)
  bool moved = false;         // the parked updater replaced the installed one
  bool agentStarted = false;  // Steward was started
  int leftoversRemoved = 0;   // entries a killed install had left
  std::string error;          // why nothing was done (no install folder)
};

// installFolder: host path (empty: nothing is done). wait: how long to wait for the updater.
JobResult RunJob(const std::filesystem::path& installFolder, std::chrono::milliseconds wait);

}  // namespace kickoff
