#pragma once
// The backup page: every row the jobs back up, the manual start and cancel, and the rows
// following the agent's progress block every 100 ms. The polling thread only reads the agent;
// the rows change on the loop thread.
#include <functional>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/BackupModel.h"
#include "DataBackup/Vaultory/model/Pages.h"
#include "DataBackup/Vaultory/view/ListNote.h"
#include "DataBackup/Vaultory/view/Polling.h"
#include "DataBackup/Vaultory/view/QuickList.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/Pictor/wx/PictorWx.h"

class wxCheckBox;

namespace vaultory {

class CDlgBackup : public pictor::CSubDlgBase, public BackupPageApi {
 public:
  // leave: the cancel button's way back to the home page (the main dialog's part).
  CDlgBackup(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<void()> leave);
  ~CDlgBackup() override;

  void ShowPage(bool show) override { Show(show); }
  void FillBackUpList() override;
  void SelectRowsByMode(int mode) override;
  void MarkRunningRows() override;
  void StartProgressThread() override;
  void ShowBackUpResult(int failed) override;

  void OnStartBackUp();
  void OnStopBackUp();
  void TickAll();

  BackupModel& Model() { return model_; }
  // A short note under the list: why a request did nothing (empty: none).
  const std::string& Status() const { return note_->Text(); }
  CQuickList* List() const { return list_; }
  bool Polling() const { return running_; }
  pictor::CImageButton *tickAll = nullptr, *start = nullptr, *stop = nullptr;
  wxCheckBox* permanent = nullptr;

  // Poll interval (100 ms).
  std::chrono::milliseconds interval{100};

 private:
  void Poll(std::vector<VoBackUp::BackUpList> list, int mode);
  void SetIdle(bool idle);
  void ApplyProgress(const VoBackUp::MapInfo& info);
  void EndPolling(int result, const std::map<int, int>& runResults, std::map<int, std::string> notes = {});
  void SetStatus(const std::string& text);

  VaultorySync::CVaultorySync& db_;
  std::function<void()> leave_;
  BackupModel model_;
  CQuickList* list_ = nullptr;
  CBridgeway bridge_;
  PollThread poll_;
  std::jthread stopper_;
  bool running_ = false;
  ListNote* note_ = nullptr;
  int generation_ = 0;  // polls of an older thread are dropped
};

}  // namespace vaultory
