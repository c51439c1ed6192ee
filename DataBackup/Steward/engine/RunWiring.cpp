/*
 * Fills the gaps in the caller's hooks first, then gives copies of the completed set to the
 * workers' steps and to the callbacks of the engine's control, so changing the caller's object
 * afterwards reaches neither.
 */
#include "DataBackup/Steward/engine/RunWiring.h"

namespace steward {

void WireRun(BackupEngine& engine, RunHooks hooks) {
  if (!hooks.checkJobTableSync) hooks.checkJobTableSync = [](BackupEngine& e) { e.CheckJobTableSync(); };
  if (!hooks.checkBackUpLogTableSync)
    hooks.checkBackUpLogTableSync = [](BackupEngine& e) { e.CheckBackUpLogTableSync(); };
  if (!hooks.isSchBackUpToday) hooks.isSchBackUpToday = [](BackupEngine& e) { return e.IsSchBackUpToday(); };
  engine.SetSteps(MakeRunSteps(hooks));
  engine.m_hooks.checkWindowsAutoExit = [hooks](BackupEngine& e) { CheckWindowsAutoExit(e, hooks); };
  engine.m_hooks.checkOverBackupSize = [](BackupEngine& e, int32_t runSeq) { CheckOverBackupSize(e, runSeq); };
  engine.m_hooks.showPopUpResult = [hooks](BackupEngine& e, int32_t runKind, int32_t runSeq) {
    ShowPopUpResult(e, runKind, runSeq, hooks);
  };
  engine.m_hooks.uploadSyncTable = [hooks](BackupEngine& e) {
    // This hook gets no default above; left unset, the upload is skipped.
    if (hooks.uploadSyncTable) hooks.uploadSyncTable(*e.m_pSession);
  };
}

}  // namespace steward
