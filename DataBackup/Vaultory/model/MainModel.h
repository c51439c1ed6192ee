#pragma once
// The main dialog without a display: tab switching, the backup page brought forward, the agent's
// messages routed to the pages, the caption, and what happens before the console ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "DataBackup/Vaultory/model/Pages.h"

namespace vaultory {

enum Command : int {
  kTabHome = 2001,
  kTabJobs = 2002,
  kTabRestore = 2003,
  kTabRecords = 2004,  // no button, no page
  kTabCharts = 2005,
  kTabSettings = 2006,
  kCaptionMinimise = 3001,
  kCaptionClose = 3002,
};

// Agent messages to the console.
enum AgentMessage : uint32_t {
  WM_BACKUP_END = 8024,
  WM_MANUAL_BACKUP_FAIL = 8025,
  WM_BACKUP_CANCEL = 8026,
  WM_RESTORE_END = 8027,
  WM_RESTORE_FAIL = 8028,
  WM_RESTORE_CANCEL = 8029,
  WM_SCHEDULE_BACKUP_START = 8030,
  WM_SELECT_BACKUP = 8031,
  WM_RESTORE_PROGRESS = 4027,
};

inline constexpr const char* kConsoleClass = "Vaultory20120201";
inline constexpr const char* kConsoleTitle = "Vaultory";
inline constexpr const char* kConsoleMutex = "Vaultory_MUTEX";
inline constexpr const char* kAgentMutex = "CStewardMutax";

// Set by closing the main dialog and by the backup page's cancel; the backup progress thread
// stops polling when it finds it set.
extern std::atomic<int> g_backupStop;

// "Vaultory - v1.0201 [ name ]" from the name and the installed version; "Vaultory" without both.
std::string CaptionText(const std::string& name, const std::string& version);

struct RestoreProgress {
  int position = 0;
  std::optional<std::string> text;  // nullopt: unchanged
  bool hide = false;
};
RestoreProgress RestoreProgressFor(int percent);

struct MainPages {
  HomePageApi* home = nullptr;
  BackupPageApi* backup = nullptr;
  JobManagerPageApi* jobs = nullptr;
  RestorePageApi* restore = nullptr;
  ConsolePage* charts = nullptr;
  ConsolePage* settings = nullptr;
};

class MainModel {
 public:
  // isBackingUp: the agent's answer (negative when no backup runs).
  MainModel(MainPages pages, std::function<int()> isBackingUp);

  int CurrentPage() const { return currentPage_; }
  bool BackupPageInFront() const { return backupPageInFront_ == 1; }
  int SelectedTab() const { return selectedTab_; }
  // The page shown now (nullptr before the first tab).
  ConsolePage* Visible() const { return visible_; }

  // A running backup found at start: the backup page follows it.
  void PickUpRunningBackup(const std::function<void()>& rebuildSchLog);
  void OnTabSelect(int id);
  void ShowBackupPage(int mode);
  // The backup page's cancel: unsaved job edits saved, the home page in front (not refreshed).
  void LeaveBackupPage();
  // 8024-8031; false for messages the console ignores.
  bool OnAgentMessage(uint32_t msg, uint64_t wParam);
  void OnRestoreProgress(int percent);
  // The close button: unsaved job edits are saved, whatever page is in front (the console then ends).
  void OnCloseButton();
  // Before the console ends (close button, WM_CLOSE, WM_QUIT): the stop flag is set; unsaved edits
  // of the pages are dropped, the settings' included.
  void BeforeEnd();

 private:
  void ShowOnly(ConsolePage* page);
  void SaveJobsWhenLeaving();
  MainPages pages_;
  std::function<int()> isBackingUp_;
  int currentPage_ = 0;
  int backupPageInFront_ = 0;
  int selectedTab_ = 0;
  ConsolePage* visible_ = nullptr;
};

}  // namespace vaultory
