#include "DataBackup/Vaultory/view/DetailsDialog.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include "DataBackup/Vaultory/model/DetailsModel.h"
#include "platform/process.h"
#include "platform/wx/toolkit.h"

namespace vaultory {

namespace {
const wxSize kSize(776, 637);
// Moves back at most; more would be a fight with a manager that keeps the window elsewhere.
constexpr int kMaxMoves = 20;

// The toolkit's calls for a top-level window's frame and its events. wx's own record of where a
// top-level window stands can miss the window manager's moves; the X server's answer does not.
struct Toolkit {
  struct Rect {
    int x, y, width, height;
  };
  void* (*widgetWindow)(void*) = nullptr;
  void (*frameExtents)(void*, Rect*) = nullptr;
  void (*windowMove)(void*, int, int) = nullptr;
  unsigned long (*connect)(void*, const char*, void (*)(), void*, void*, int) = nullptr;
  Toolkit() {
    plat::wx::ToolkitCall(connect, "g_signal_connect_data");
    plat::wx::ToolkitCall(widgetWindow, "gtk_widget_get_window");
    plat::wx::ToolkitCall(frameExtents, "gdk_window_get_frame_extents");
    plat::wx::ToolkitCall(windowMove, "gtk_window_move");
  }
  bool Ok() const {
    return widgetWindow != nullptr && frameExtents != nullptr && windowMove != nullptr && connect != nullptr;
  }
};
const Toolkit& Gtk() {
  static const Toolkit gtk;
  return gtk;
}

// A top-level window's place on the screen, its frame included.
wxRect OuterRect(const wxWindow* w) {
  const wxWindow* top = wxGetTopLevelParent(const_cast<wxWindow*>(w));
  if (Gtk().Ok() && top != nullptr && top->GetHandle() != nullptr) {
    if (void* window = Gtk().widgetWindow(top->GetHandle())) {
      Toolkit::Rect r{};
      Gtk().frameExtents(window, &r);
      return {r.x, r.y, r.width, r.height};
    }
  }
  return top != nullptr ? top->GetScreenRect() : w->GetScreenRect();
}

// Puts the frame's top-left corner at `to`, whatever the toolkit believes the window's place is
// (it skips a move to where it thinks the window already stands).
void MoveOuter(wxWindow* w, const wxPoint& to) {
  if (Gtk().Ok() && w->GetHandle() != nullptr && Gtk().widgetWindow(w->GetHandle()) != nullptr)
    Gtk().windowMove(w->GetHandle(), to.x, to.y);
  else
    w->Move(to);
}

// The reason shown when the engine ends a load without a page and without an error.
constexpr const char* kNotLoaded = "페이지를 불러오지 못했습니다.";

// The engine's empty page (what it commits in place of an address it will not load).
bool IsEmptyPage(const wxString& url) { return url.empty() || url.StartsWith("about:"); }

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
    // does not answer, its own page for a failure is a bare line, and an address it will not
    // load at all (a port it blocks) ends in an empty page without an error.
    web_->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& e) {
      // A cancel is not the end: another load may follow; the time limit or the end of the
      // engine's loading tells.
      if (e.GetInt() == wxWEBVIEW_NAV_ERR_USER_CANCELLED) return;
      failed_ = true;  // what the engine commits next is its page for the failure
      // After the engine's own handling of the failure.
      CallAfter([this, reason = e.GetString().utf8_string()] { ShowFailure(reason); });
    });
    // The host has answered once a page of its own is committed: a slow page is left to come.
    web_->Bind(wxEVT_WEBVIEW_NAVIGATED, [this](wxWebViewEvent& e) {
      if (failed_ || IsEmptyPage(e.GetURL())) return;
      pageCame_ = true;
      limit_.Stop();
    });
    // Loading ended with no page committed: the engine will show nothing. After an error's own
    // handler, which tells the reason.
    web_->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent&) {
      CallAfter([this] {
        if (!pageCame_) ShowFailure(kNotLoaded);
      });
    });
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
  // it has framed the window). The manager may place a new window where it likes when it maps it
  // (a corner, or over its parent): every move puts it back until the user drags it.
  MoveOuter(this, Wanted());
  // Every configure and map the window gets (the toolkit's own move events leave out a move to
  // where it believes the window stands).
  if (Gtk().Ok() && GetHandle() != nullptr) {
    using Handler = int (*)(void*, void*, CDlgIE*);
    const Handler onEvent = [](void*, void*, CDlgIE* self) {
      self->CallAfter([self] { self->Recentre(); });
      return 0;
    };
    for (const char* signal : {"configure-event", "map-event"})
      Gtk().connect(GetHandle(), signal, reinterpret_cast<void (*)()>(onEvent), this, nullptr, 0);
  }
  Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
    if (e.IsShown()) CallAfter([this] { Recentre(); });
    e.Skip();
  });
  Bind(wxEVT_MOVE, [this](wxMoveEvent& e) {
    CallAfter([this] { Recentre(); });
    e.Skip();
  });
}

wxPoint CDlgIE::Wanted() const {
  const wxRect area = wxDisplay(this).GetClientArea();
  const wxRect around = GetParent() != nullptr ? OuterRect(GetParent()) : area;
  return {std::max(area.x, around.x + (around.width - kSize.x) / 2),
          std::max(area.y, around.y + (around.height - kSize.y) / 2)};
}

void CDlgIE::Recentre() {
  if (userPlaced_ || moves_ >= kMaxMoves || !IsShown()) return;
  const wxMouseState mouse = wxGetMouseState();
  const wxPoint at = OuterRect(this).GetTopLeft();
  const wxPoint wanted = Wanted();
  if (at == wanted) return;
  // A move while a button is held is the user's drag: the window stays where it is put.
  if (mouse.LeftIsDown() || mouse.MiddleIsDown() || mouse.RightIsDown()) {
    userPlaced_ = true;
    return;
  }
  ++moves_;
  MoveOuter(this, wanted);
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
