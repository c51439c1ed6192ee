#pragma once
// One call that joins the engine's run control to the run's steps: the archive, upload and
// end-of-run steps go to the workers, the steps call back into the control (job and run-log
// synchronisation, pending schedules), and the control's cancel reaches the end-of-run pieces
// (quota, result messages, automatic power-off, snapshot upload).
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunSteps.h"

namespace steward {

// Hooks already set in `hooks` are kept; the rest are filled with the engine's own members.
void WireRun(BackupEngine& engine, RunHooks hooks);

}  // namespace steward
