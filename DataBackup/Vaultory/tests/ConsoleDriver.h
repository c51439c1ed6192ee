#pragma once
// The console driven through its pages under a display, as a user would: the job editor, the
// backup page's start and the rows that follow the agent, the restore page, the settings' restore
// folder and the charts. It opens the console in this process on the machine root of the caller
// (VAULTORY_ROOT set, the job database installed) beside whatever agent window "Steward" runs
// there. Folders are chosen through the picker's seam (never the GTK dialog); message boxes go to
// a recording UI. Every step returns a gtest assertion result that says what went wrong.
//
//   ConsoleDriver console;                       // after the agent has logged in
//   ASSERT_TRUE(console.Open());
//   ASSERT_TRUE(console.AddFolderJob("문서", folder, "editor"));
//   ASSERT_TRUE(console.SaveJobs());
//   ASSERT_TRUE(console.StartBackup({"문서"}));
//   ASSERT_TRUE(console.WaitBackupEnd(60s));
//   console.BackupTrace(row) ...                 // what the row showed meanwhile
//   ASSERT_TRUE(console.SetRestoreFolder(target));
//   ASSERT_TRUE(console.QueryRestore());
//   ASSERT_TRUE(console.StartRestore({"문서"}));
//   ASSERT_TRUE(console.WaitRestoreEnd(60s));
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/view/VaultoryDlg.h"
#include "platform/loop.h"
#include "platform/ui.h"
#include "platform/wx/bridge.h"
#include <wx/gdicmn.h>

class wxTimer;

namespace vaultory {
class CDlgAddJob;
class CDlgBackup;
class CDlgBackupManager;
class CDlgRestore;
class CChartDlg;
class CDlgSetting;
}  // namespace vaultory

namespace consoletest {

// One sighting of a row while a run was followed: its status and progress cell.
struct RowSight {
  std::string status;
  double progress = 0;
  bool operator==(const RowSight&) const = default;
};
// "status progress%" per sighting, for messages.
std::string Describe(const std::vector<RowSight>& trace);

class ConsoleDriver {
 public:
  // options: those of the console (the usage answer comes from the backup server by default).
  explicit ConsoleDriver(vaultory::ConsoleOptions options = {});
  ~ConsoleDriver();
  ConsoleDriver(const ConsoleDriver&) = delete;
  ConsoleDriver& operator=(const ConsoleDriver&) = delete;

  // Opens the console with the skin beside this program and waits until it is on screen.
  testing::AssertionResult Open();
  vaultory::CVaultoryDlg& Console() { return *dlg_; }
  plat::ui::RecordingUi& Ui() { return ui_; }
  // Clicks a tab button (vaultory::kTabJobs, ...).
  void ShowTab(int tab);
  // The console repainted and saved as <artefacts>/<name>.png; empty when it could not be saved.
  std::filesystem::path Shot(const std::string& name);
  // Where a list cell lies in a console screenshot.
  static wxRect CellOnShot(wxWindow* list, const wxRect& cell);

  // ---- job management page
  // The editor ("추  가"): the name typed, the kind left at Folder, the folder chosen with the
  // picker's button (the seam answers `folder`), then "확인". The new job is the focused row.
  // editorShot: a name for a screenshot of the filled editor (empty: none).
  testing::AssertionResult AddFolderJob(const std::string& name, const std::filesystem::path& folder,
                                        const std::string& editorShot = {});
  // "변경내용저장": the page's jobs into the job database.
  testing::AssertionResult SaveJobs();

  // ---- settings page
  // The restore folder chosen through the picker, then "변경내용저장".
  testing::AssertionResult SetRestoreFolder(const std::filesystem::path& folder);

  // ---- backup page
  // The home page's "선택백업" (no row ticked), the rows of the named jobs ticked with the mouse,
  // then "백업시작". Rows are followed from here on (BackupTrace).
  testing::AssertionResult StartBackup(const std::vector<std::string>& jobNames);
  // Runs the loop until the page no longer follows the run.
  testing::AssertionResult WaitBackupEnd(std::chrono::milliseconds limit);
  // The first backup row of a job (-1 none).
  int BackupRowOf(const std::string& jobName) const;
  // Every change a row showed since the start, in order.
  const std::vector<RowSight>& BackupTrace(int row) const;

  // ---- restore page
  // Today's backups (the pickers' default range) queried with "조회".
  testing::AssertionResult QueryRestore();
  // The rows of the named jobs ticked with the mouse (each name's rows of the newest run), then
  // "복원시작". Rows are followed from here on (RestoreTrace).
  testing::AssertionResult StartRestore(const std::vector<std::string>& jobNames);
  testing::AssertionResult WaitRestoreEnd(std::chrono::milliseconds limit);
  int RestoreRowOf(const std::string& jobName) const;
  const std::vector<RowSight>& RestoreTrace(int row) const;

  // ---- charts page
  // Shown, and its data read at least once.
  testing::AssertionResult ShowCharts(std::chrono::milliseconds limit = std::chrono::seconds(10));

  vaultory::CDlgBackupManager* Jobs() const;
  vaultory::CDlgBackup* Backup() const;
  vaultory::CDlgRestore* Restore() const;
  vaultory::CChartDlg* Charts() const;
  vaultory::CDlgSetting* Settings() const;

 private:
  void Sample();
  void Follow(bool backup, bool restore);

  plat::ui::RecordingUi ui_;
  plat::Loop loop_;
  plat::wx::LoopBridge bridge_{loop_};
  vaultory::ConsoleOptions options_;
  vaultory::CVaultoryDlg* dlg_ = nullptr;
  std::unique_ptr<wxTimer> sampler_;
  bool followBackup_ = false, followRestore_ = false;
  std::vector<std::vector<RowSight>> backupTrace_, restoreTrace_;
};

}  // namespace consoletest
