#pragma once
// The job management page (tab 2002), the job editor and the company selection.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Relaycall/Records.h"
#include "DataBackup/Vaultory/model/JobManagerModel.h"
#include "DataBackup/Vaultory/model/Pages.h"
#include "DataBackup/Vaultory/view/QuickList.h"
#include "libs/Pictor/wx/PictorWx.h"

class wxCheckBox;
class wxChoice;
class wxSpinButton;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;

namespace vaultory {

// The job editor: one new job with one detail.
class CDlgAddJob : public pictor::CSkinDialog {
 public:
  CDlgAddJob(wxWindow* parent, VaultorySync::CVaultorySync& db);
  NewJobEntries Entries() const;
  // Button 1 ("확인"): the checks; true (and the dialog ended with OK) when they pass.
  bool Confirm();
  void OnKind(int entry);
  // Takes a folder chosen in the picker (Windows form); the field shows it as this system names it.
  void TakeFolder(const std::string& windowsPath);
  // The folder of the path field in its stored (Windows) form.
  std::string StoredPath() const;
  const Job& NewJob() const { return job_; }
  const JobDetail& NewDetail() const { return detail_; }

  wxTextCtrl *name = nullptr, *path = nullptr, *masks = nullptr, *hour = nullptr, *minute = nullptr;
  wxChoice *kind = nullptr, *schedule = nullptr;
  wxCheckBox* scheduleOn = nullptr;

 private:
  void OnPaint(wxPaintEvent& event);
  void SetPath(const std::string& windowsPath);
  std::string pathStored_;
  Job job_;
  JobDetail detail_;
};

// The company selection: which details of a job are backed up.
class CDlgChangeComp : public pictor::CSkinDialog {
 public:
  CDlgChangeComp(wxWindow* parent, const std::vector<JobDetail>& details);
  CompanySelection& Selection() { return selection_; }
  CQuickList* List() const { return list_; }
  void Toggle(int row);
  void TickAll();

 private:
  CompanySelection selection_;
  CQuickList* list_ = nullptr;
  wxStaticText* count_ = nullptr;
  pictor::CImageButton* tickAll_ = nullptr;
};

class CDlgBackupManager : public pictor::CSubDlgBase, public JobManagerPageApi {
 public:
  // userId gives the settings' user ID for the schedule log line.
  CDlgBackupManager(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<std::string()> userId);
  ~CDlgBackupManager() override;

  void ShowPage(bool show) override { Show(show); }
  void LoadJobs() override;
  bool HasUnsavedChanges() const override { return model_.Dirty(); }
  void SaveChanges() override { SaveJobs(); }
  void SaveJobs();

  JobManagerModel& Model() { return model_; }
  CQuickList* List() const { return list_; }
  void ShowJob(int row);
  void SwitchSchedule(bool on);
  void AddJob();
  void DeleteJob();
  void ChangeCompanies();

  // Seams: the editor and the selection run modally (true: OK), the log line goes to the server
  // off the loop thread.
  std::function<bool(CDlgAddJob&)> runAddJob;
  std::function<bool(CDlgChangeComp&)> runChangeComp;
  std::function<void(const std::string& userId, const STR_LOG_INFO& record)> sendLog;

  wxTextCtrl *name = nullptr, *root = nullptr, *masks = nullptr, *hour = nullptr, *minute = nullptr;
  wxChoice *kind = nullptr, *schedule = nullptr;
  wxCheckBox *scheduleOn = nullptr, *forever = nullptr;
  wxStaticText* companies = nullptr;
  pictor::CImageButton *save = nullptr, *change = nullptr;

 protected:
  void PaintPage(wxDC& dc) override;

 private:
  int Row() const { return list_->Focused(); }
  void MarkDirty();
  VaultorySync::CVaultorySync& db_;
  std::function<std::string()> userId_;
  JobManagerModel model_;
  CQuickList* list_ = nullptr;
  wxStaticBox* group_ = nullptr;
  int hourUnitX_ = 0, minuteUnitX_ = 0;
  bool showing_ = false;  // the editor is being filled: its change events are no edits
  std::vector<std::jthread> senders_;
};

}  // namespace vaultory
