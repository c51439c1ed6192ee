#pragma once
// The console's main dialog: the skinned frame, the tab bar, the pages, and the agent's messages
// received on the bus as the window of class "Vaultory20120201".
//
// Pages are made in CreatePages (settings first: its record holds the user ID the home page and
// the job management page need); each implements its interface of model/Pages.h.
#include <wx/frame.h>

#include <functional>
#include <memory>
#include <string>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/MainModel.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/Pictor/wx/PictorWx.h"
#include "platform/loop.h"

namespace vaultory {

class CDlgHome;
class CDlgSetting;
class CDlgBackup;
class CDlgBackupManager;
class CDlgRestore;
class CChartDlg;

struct ConsoleOptions {
  // The usage answer for a user ID; called off the loop thread. Empty: the backup server.
  std::function<std::string(const std::string&)> usageSource;
  // Diagnostic lines (start, raise, end); empty: none.
  std::function<void(const std::string&)> log;
};

class CVaultoryDlg : public wxFrame {
 public:
  CVaultoryDlg(plat::Loop& loop, ConsoleOptions options = {});
  ~CVaultoryDlg() override;

  MainModel& Model() { return *model_; }
  VaultorySync::CVaultorySync& Db() { return db_; }
  CDlgHome* Home() const { return home_; }
  CDlgSetting* Settings() const { return settings_; }
  CDlgBackup* Backup() const { return backup_; }
  CDlgBackupManager* Jobs() const { return jobs_; }
  CDlgRestore* Restore() const { return restore_; }
  CChartDlg* Charts() const { return charts_; }
  wxWindow* PageWindow(int tab) const;
  pictor::CImageButton* TabButton(int tab) const;
  const std::string& Caption() const { return caption_; }
  bool AgentWindowUp() const;

  void OnTabSelect(int id);
  void ShowBackupPage(int mode);
  // WM_QUIT from the agent: the console ends; unsaved edits are dropped.
  void EndFromQuit();

 private:
  void CreatePages();
  void CreateAgentWindow();
  void RebuildFrame();
  void OnPaint(wxPaintEvent&);
  void OnClose(wxCloseEvent& event);
  void Note(const std::string& line) const;

  VaultorySync::CVaultorySync db_;
  plat::Loop& loop_;
  ConsoleOptions options_;
  CBridgeway bridge_;
  CDlgHome* home_ = nullptr;
  CDlgSetting* settings_ = nullptr;
  CDlgBackup* backup_ = nullptr;
  CDlgBackupManager* jobs_ = nullptr;
  CDlgRestore* restore_ = nullptr;
  CChartDlg* charts_ = nullptr;
  std::map<int, pictor::CImageButton*> tabs_;
  pictor::CPngCache cache_;
  pictor::Canvas frame_;
  wxBitmap icon_;
  std::string caption_ = "Vaultory";
  std::unique_ptr<MainModel> model_;
  std::unique_ptr<plat::Window> agentWindow_;
  pictor::CaptionDrag drag_{this};
  bool ended_ = false;
};

}  // namespace vaultory
