#pragma once
// A page of the console whose own class is not here yet: it stands in the tab bar's place with
// the page background. Its page operations do nothing. The real page replaces it in
// CVaultoryDlg::CreatePages, implementing the same interface.
#include <string>

#include "DataBackup/Vaultory/model/Pages.h"
#include "libs/Pictor/wx/PictorWx.h"

namespace vaultory {

class PendingPage : public pictor::CSubDlgBase, public BackupPageApi, public RestorePageApi, public JobManagerPageApi {
 public:
  PendingPage(wxWindow* parent, std::string title);
  void ShowPage(bool show) override { Show(show); }
  const std::string& Title() const { return title_; }

 protected:
  void PaintPage(wxDC& dc) override;

 private:
  std::string title_;
};

}  // namespace vaultory
