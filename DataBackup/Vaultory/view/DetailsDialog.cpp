#include "DataBackup/Vaultory/view/DetailsDialog.h"

#include <wx/sizer.h>
#include <wx/webview.h>

#include "DataBackup/Vaultory/model/DetailsModel.h"
#include "platform/process.h"

namespace vaultory {

namespace {
std::function<bool(const std::string&)> g_opener;
bool g_webDisabled = false;
}  // namespace

void CDlgIE::SetBrowserOpener(std::function<bool(const std::string&)> opener) { g_opener = std::move(opener); }
void CDlgIE::SetWebViewDisabled(bool disabled) { g_webDisabled = disabled; }

CDlgIE::CDlgIE(wxWindow* parent, const std::string& userId)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(kDetailsTitle), wxDefaultPosition, wxSize(776, 637),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      address_(DetailsAddress(userId)) {
  if (!g_webDisabled && wxWebView::IsBackendAvailable(wxWebViewBackendDefault)) {
    web_ = wxWebView::New(this, 1050, wxString::FromUTF8(address_));
  }
  if (web_ != nullptr) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(web_, 1, wxEXPAND);
    SetSizer(sizer);
  }
}

void ShowDetails(wxWindow* parent, const std::string& userId) {
  CDlgIE dialog(parent, userId);
  if (dialog.Embedded()) {
    dialog.ShowModal();
    return;
  }
  if (g_opener) g_opener(dialog.Address());
  else plat::OpenWithDesktop(dialog.Address());
}

}  // namespace vaultory
