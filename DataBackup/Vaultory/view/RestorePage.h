#pragma once
// The restore page (tab 2003): the successful backups of a date range, ticked and restored
// through the agent, the rows following its restore slots every 100 ms.
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/Pages.h"
#include "DataBackup/Vaultory/model/RestoreModel.h"
#include "DataBackup/Vaultory/view/ListNote.h"
#include "DataBackup/Vaultory/view/Polling.h"
#include "DataBackup/Vaultory/view/QuickList.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/Pictor/wx/PictorWx.h"

class wxChoice;
class wxDatePickerCtrl;
class wxTextCtrl;

namespace vaultory {

// A progress bar that shows its window text over the fill (range 1 to 100).
class CTextProgressCtrl : public wxWindow {
 public:
  CTextProgressCtrl(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size);
  void SetPos(int position);
  int Pos() const { return position_; }
  void SetText(const std::string& text);
  const std::string& Text() const { return text_; }

 private:
  void OnPaint(wxPaintEvent&);
  int position_ = 0;
  std::string text_;
};

class CDlgRestore : public pictor::CSubDlgBase, public RestorePageApi {
 public:
  CDlgRestore(wxWindow* parent, VaultorySync::CVaultorySync& db);
  ~CDlgRestore() override;

  void ShowPage(bool show) override;
  void ShowRestoreResult(int failed) override;
  void SetRestoreProgress(int position, const std::string* text, bool hide) override;

  void Query();
  void TickAll();
  void OnStartRestore();
  void OnStopRestore();
  // Rebuilds the kind entries from the job table, keeping the chosen kind.
  void ReloadKinds();

  RestoreModel& Model() { return model_; }
  CQuickList* List() const { return list_; }
  CTextProgressCtrl* Bar() const { return bar_; }
  // The note under the list ("" when none).
  const std::string& Status() const { return note_->Text(); }
  bool Polling() const { return model_.Running(); }
  const std::vector<KindEntry>& Kinds() const { return kinds_; }

  wxDatePickerCtrl *from = nullptr, *to = nullptr;
  wxTextCtrl* search = nullptr;
  wxChoice* kind = nullptr;
  pictor::CImageButton *tickAll = nullptr, *start = nullptr, *stop = nullptr;
  std::chrono::milliseconds interval{100};

 protected:
  void PaintPage(wxDC& dc) override;

 private:
  void ApplyProgress(const VoBackUp::MapInfo& info);
  void EndPolling(int result);
  void SetIdle(bool idle);
  void SetStatus(const std::string& text);
  // A start that failed leaves no phase text of an earlier restore on the bar.
  void EndFailed();

  VaultorySync::CVaultorySync& db_;
  RestoreModel model_;
  std::vector<KindEntry> kinds_;
  CQuickList* list_ = nullptr;
  CTextProgressCtrl* bar_ = nullptr;
  ListNote* note_ = nullptr;
  CBridgeway bridge_;
  PollThread poll_;
  std::jthread stopper_;
  int generation_ = 0;
};

}  // namespace vaultory
