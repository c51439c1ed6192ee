#pragma once
// The home page: the summary of the job database, the server usage bar, the quick buttons and the
// details button.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/HomeModel.h"
#include "DataBackup/Vaultory/model/Pages.h"
#include "libs/Pictor/wx/PictorWx.h"

namespace vaultory {

class CDlgHome : public pictor::CSubDlgBase, public HomePageApi {
 public:
  // usageSource answers the usage request for a user ID (called off the loop thread);
  // userId gives the settings page's user ID; showBackupPage runs the main dialog's operation.
  CDlgHome(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<std::string()> userId,
           std::function<std::string(const std::string&)> usageSource, std::function<void(int)> showBackupPage);
  ~CDlgHome() override;

  void ShowPage(bool show) override { Show(show); }
  void Refresh(int server) override;
  void SetSelectionMode(int mode) override { selectionMode_ = mode; }
  int SelectionMode() const override { return selectionMode_; }
  void DisableQuickButtons();

  // For tests: the texts of 1043-1048 and whether a usage request is running.
  const std::string& Text(int control) const { return texts_[control - 1043]; }
  bool UsageBusy() const { return busy_; }
  // Called on the loop thread with the server's answer; false when it shows nothing (the bar and
  // its texts keep what they show).
  bool ApplyUsage(const std::string& answer);

 protected:
  void ComposeBackground(pictor::Canvas& canvas) override;
  void PaintPage(wxDC& dc) override;

 private:
  VaultorySync::CVaultorySync& db_;
  std::function<std::string()> userId_;
  std::function<std::string(const std::string&)> usageSource_;
  int selectionMode_ = 0;
  std::string texts_[6];
  std::string localTotal_, localPermanent_;
  double permanentFraction_ = 0, ordinaryFraction_ = 0;
  std::atomic<bool> busy_{false};
  std::jthread worker_;
  pictor::CImageButton* quick_[3] = {};
};

}  // namespace vaultory
