#pragma once
// Two one-time upkeep steps the agent runs after every successful login, in this order, before
// its timers start. Both run on the UI thread with connections of their own.
namespace steward {

class BackupEngine;

// Moves the file history of incremental backups out of BackupService.db3 into
// BackupFileHistory.db3 once per installation (MoveFileHistory); a database error is reported
// (place 36) and the whole move is tried again after the next login.
void Check_BACKUP_FILE_HISTORY(BackupEngine& engine);

// The display mirror driver of the remote-support server has no counterpart here: nothing is
// installed; the step is only marked done in Update.ini ("VNC" "Mirror" = 3), as it is on every
// system that needs no driver.
void CheckMirrorDriver();

}  // namespace steward
