#include "DataBackup/Vaultory/view/DetailsDialog.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/webview.h>

#include "DataBackup/Vaultory/model/DetailsModel.h"
#include "platform/process.h"

namespace vaultory {

namespace {
const wxSize kSize(776, 637);
std::function<bool(const std::string&)> g_opener;
bool g_webDisabled = false;
}  // namespace

void CDlgIE::SetBrowserOpener(std::function<bool(const std::string&)> opener) { g_opener = std::move(opener); }
void CDlgIE::SetWebViewDisabled(bool disabled) { g_webDisabled = disabled; }

CDlgIE::CDlgIE(wxWindow* parent, const std::string& userId)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(kDetailsTitle), wxDefaultPosition, kSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      address_(DetailsAddress(userId)) {
  if (!g_webDisabled && wxWebView::IsBackendAvailable(wxWebViewBackendDefault)) {
    web_ = wxWebView::New(this, 1050, wxString::FromUTF8(address_));
  }
  if (web_ != nullptr) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(web_, 1, wxEXPAND);
    SetSizer(sizer);
    // A page that does not come says so in the window: the engine leaves it blank while a host
    // does not answer, and its own page for a failure is a bare line.
    web_->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& e) {
      if (e.GetInt() == wxWEBVIEW_NAV_ERR_USER_CANCELLED) return;
      // After the engine's own handling of the failure.
      CallAfter([this, reason = e.GetString().utf8_string()] { ShowFailure(reason); });
    });
    // The host has answered once the page is committed: a slow page is left to come.
    web_->Bind(wxEVT_WEBVIEW_NAVIGATED, [this](wxWebViewEvent&) { limit_.Stop(); });
    web_->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent&) { limit_.Stop(); });
    limit_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      web_->Stop();
      ShowFailure(kDetailsNoAnswer);
    });
    limit_.StartOnce(DetailsTimeoutMs());
  }
  // The web view holds the keyboard; Esc closes the window from there too.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE && !e.HasAnyModifiers()) Close();
    else e.Skip();
  });
  // Centred on the console, by the size it was made with (a window manager may report less until
  // it has framed the window). The manager may place a new window where it likes, at once or a
  // moment after it is shown: each move until the window stands centred puts it back (a few
  // times at most, and never once it has stood there, so that the user can move it).
  auto centre = [this, parent] {
    const wxRect area = wxDisplay(this).GetClientArea();
    const wxRect around = parent != nullptr ? parent->GetScreenRect() : area;
    const wxSize size = kSize;
    Move(std::max(area.x, around.x + (around.width - size.x) / 2),
         std::max(area.y, around.y + (around.height - size.y) / 2));
  };
  centre();
  auto settle = [this, centre] {
    if (placed_ || placings_ >= 5 || !IsShown()) return;
    ++placings_;
    const wxPoint before = GetPosition();
    centre();
    placed_ = GetPosition() == before;
  };
  Bind(wxEVT_SHOW, [this, settle](wxShowEvent& e) {
    if (e.IsShown()) CallAfter(settle);
    e.Skip();
  });
  Bind(wxEVT_MOVE, [this, settle](wxMoveEvent& e) {
    CallAfter(settle);
    e.Skip();
  });
}

void CDlgIE::ShowFailure(const std::string& reason) {
  if (failure_ != nullptr) return;
  limit_.Stop();
  failure_ = new wxPanel(this);
  failure_->SetBackgroundColour(*wxWHITE);
  auto* lines = new wxBoxSizer(wxVERTICAL);
  auto line = [&](const std::string& text, bool heading) {
    auto* label = new wxStaticText(failure_, wxID_ANY, wxString());
    label->SetLabelText(wxString::FromUTF8(text));
    label->SetForegroundColour(heading ? wxColour(37, 52, 65) : wxColour(32, 32, 32));
    wxFont font = label->GetFont();
    font.SetPointSize(heading ? 14 : 11);
    if (heading) font.SetWeight(wxFONTWEIGHT_BOLD);
    label->SetFont(font);
    label->Wrap(720);
    lines->AddSpacer(heading ? 24 : 10);
    lines->Add(label, 0, wxLEFT | wxRIGHT, 24);
  };
  line(kDetailsFailed, true);
  line(kDetailsFailedHint, false);
  if (!reason.empty()) line("원인: " + reason, false);
  line("주소: " + address_, false);
  failure_->SetSizer(lines);
  web_->Hide();
  GetSizer()->Add(failure_, 1, wxEXPAND);
  Layout();
  failure_->SetFocus();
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
