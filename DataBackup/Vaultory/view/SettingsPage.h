#pragma once
// The settings page: the default schedule, shutdown, priority, remote control and the restore
// folder, saved into the configuration table; it also opens the permanent-backup dialog.
#include <functional>
#include <memory>
#include <thread>

#include "DataBackup/Vaultory/model/Pages.h"
#include "DataBackup/Vaultory/model/SettingsModel.h"
#include "libs/Pictor/wx/PictorWx.h"

class wxChoice;
class wxTextCtrl;
class wxCheckBox;
class wxSpinButton;

namespace vaultory {

class CDlgSetting : public pictor::CSubDlgBase, public virtual ConsolePage {
 public:
  // afterForever: what runs when the permanent-backup dialog closes (the home page's refresh).
  CDlgSetting(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<void()> afterForever);
  ~CDlgSetting() override;

  void ShowPage(bool show) override;
  bool HasUnsavedChanges() const override;
  void SaveChanges() override { Save(); }

  const SettingsModel& Model() const { return model_; }
  SettingsForm Form() const;
  void SetForm(const SettingsForm& form);
  // Command 1019: true when saved.
  bool Save();
  // Tells the agent (off the loop thread).
  std::function<void()> changeConfig;
  // The note after a save, beside the buttons (empty: none).
  const std::string& Status() const { return status_; }

  wxChoice* kind = nullptr;
  wxTextCtrl *hour = nullptr, *minute = nullptr, *restoreDir = nullptr;
  wxCheckBox *autoQuit = nullptr, *cpuLow = nullptr, *remote = nullptr;

 protected:
  void PaintPage(wxDC& dc) override;

 private:
  void ChooseFolder();
  VaultorySync::CVaultorySync& db_;
  SettingsModel model_;
  std::function<void()> afterForever_;
  std::jthread notifier_;
  int hourUnitX_ = 336, minuteUnitX_ = 434;
  std::string status_;
  std::string restoreDirStored_;  // Windows form; the field shows it as this system names it
};

}  // namespace vaultory
