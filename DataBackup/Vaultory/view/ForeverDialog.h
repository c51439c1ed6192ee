#pragma once
// The permanent-backup dialog: every permanent backup in a list with check boxes; the ticked
// ones lose their permanent mark.
#include <wx/dialog.h>
#include <wx/listctrl.h>

#include "DataBackup/Vaultory/model/ForeverModel.h"

class wxButton;

namespace vaultory {

class ForeverList : public wxListCtrl {
 public:
  ForeverList(wxWindow* parent, ForeverModel& model);
  wxString OnGetItemText(long item, long column) const override;
  bool OnGetItemIsChecked(long item) const override;
  wxItemAttr* OnGetItemAttr(long item) const override;

 private:
  ForeverModel& model_;
  mutable wxItemAttr shaded_;
};

class CDlgForever : public wxDialog {
 public:
  CDlgForever(wxWindow* parent, VaultorySync::CVaultorySync& db);
  ForeverModel& Model() { return model_; }
  ForeverList* List() const { return list_; }
  // Commands 1015 (tick all) and 1052 (remove).
  void TickAll();
  void Remove();

 private:
  void Reload();
  ForeverModel model_;
  ForeverList* list_ = nullptr;
  wxButton* tickAll_ = nullptr;
};

}  // namespace vaultory
