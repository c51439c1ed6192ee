/*
 * Shows the login dialog and runs the login call without blocking the GUI. Submit copies the
 * controls into the model and checks them; if a call was set, Connect runs it on a worker thread
 * while a timer on the GUI thread polls for the answer. Worker and dialog share just the Call
 * object, and the answer ends the modal loop with wxID_OK. While connecting_ is set, the buttons
 * and nearly all keys are ignored, so the dialog stays up until the call is done.
 */
#include "DataBackup/Steward/ui/LoginDialogView.h"

#include <wx/activityindicator.h>
#include <wx/dcbuffer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "DataBackup/Steward/ui/StewardArt.h"
#include "platform/wx/ui_wx.h"

namespace steward::ui {
namespace {

// The dialog's artwork under the title band: a banner with the mark and the service's name.
void DrawBanner(wxDC& dc, const wxRect& r) {
  dc.GradientFillLinear(r, wxColour(46, 108, 181), wxColour(24, 58, 104), wxDOWN);
  // Built at the first paint and kept for later ones.
  static wxBitmap mark(art::AppIcon(48));
  dc.DrawBitmap(mark, r.x + 24, r.y + (r.height - 48) / 2, true);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetTextForeground(*wxWHITE);
  dc.SetFont(art::PointFont("Tahoma", 18, true));
  dc.DrawText("Vaultory", r.x + 88, r.y + 22);
  dc.SetTextForeground(wxColour(205, 225, 248));
  dc.SetFont(art::PointFont("굴림", 10));
  dc.DrawText(wxString::FromUTF8("데이터 백업 서비스에 로그인하세요"), r.x + 90, r.y + 56);
}

constexpr int kBannerTop = 31, kBannerHeight = 90;

}  // namespace

CVoLoginDlg::CVoLoginDlg(wxWindow* parent, LoginDialogModel& model, plat::ui::Ui& ui)
    : SkinDialog(parent, wxSize(kWidth, kHeight)), model_(model), ui_(ui) {
  using M = LoginDialogModel;
  SetTitle("Vaultory");
  wxFont font = art::PointFont("굴림", 10);
  auto label = [&](const char* text, int y) {
    auto* l = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(text), wxPoint(110, y + 5), wxSize(80, 22));
    l->SetFont(font);
    l->SetBackgroundColour(*wxWHITE);
  };
  label("아이디", 150);
  user_ = new wxTextCtrl(this, M::kIdUser, wxString::FromUTF8(model_.userId), wxPoint(200, 150), wxSize(220, 30));
  label("비밀번호", 192);
  password_ = new wxTextCtrl(this, M::kIdPassword, wxString(), wxPoint(200, 192), wxSize(220, 30), wxTE_PASSWORD);
  user_->SetFont(font);
  password_->SetFont(font);
  saveId_ = new SkinCheckBox(this, M::kIdSaveId, wxString::FromUTF8("아이디 저장"), wxPoint(200, 236));
  autoLogin_ = new SkinCheckBox(this, M::kIdAutoLogin, wxString::FromUTF8("자동 로그인"), wxPoint(310, 236));
  saveId_->SetValue(model_.saveId);
  autoLogin_->SetValue(model_.autoLogin);
  new SkinButton(this, M::kIdLogin, wxString::FromUTF8("로그인"), wxPoint(138, 290), wxSize(120, 34));
  new SkinButton(this, M::kIdCancel, wxString::FromUTF8("취소"), wxPoint(270, 290), wxSize(120, 34));
  // Shown while the login call runs.
  busySign_ = new wxActivityIndicator(this, wxID_ANY, wxPoint(200, 260), wxSize(22, 22));
  auto* busyText = new wxStaticText(this, wxID_ANY, wxString::FromUTF8("로그인 중입니다. 잠시만 기다리세요."),
                                    wxPoint(228, 263), wxSize(240, 20));
  busyText->SetFont(font);
  busyText->SetForegroundColour(wxColour(46, 108, 181));
  busyText->SetBackgroundColour(*wxWHITE);
  busyText_ = busyText;
  busySign_->Hide();
  busyText_->Hide();

  // Bound after the base class's paint handler, so wx calls this one first; as it does not skip
  // the event, the base handler does not run and the frame has to be drawn here as well.
  Bind(wxEVT_PAINT, &CVoLoginDlg::OnPaintBody, this);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (connecting_) return;  // the call cannot be taken back; its answer ends the dialog
    switch (e.GetId()) {
      case LoginDialogModel::kIdLogin: Submit(); break;
      case LoginDialogModel::kIdCancel:
      case LoginDialogModel::kIdClose: EndModal(wxID_CANCEL); break;
      default: e.Skip();
    }
  });
  // Enter submits from the fields and the check boxes, presses a button that has the focus; before
  // the dialog's own handling.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    const int key = e.GetKeyCode();
    if (connecting_) {
      // While connecting only Tab gets through; it falls to the Skip below. Enter and Escape are
      // swallowed, so no second call starts and the dialog does not close under the running one.
      if (key != WXK_TAB) return;
    }
    if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
      // A focused button reacts as if clicked, so Enter on the cancel button cancels instead of
      // submitting.
      if (auto* button = dynamic_cast<SkinButton*>(FindFocus())) {
        button->Press();
      } else {
        Submit();
      }
    } else if (key == WXK_ESCAPE) {
      EndModal(wxID_CANCEL);
    } else {
      e.Skip();
    }
  });
  poll_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // reply may be read only after done is seen true, since the worker writes it just before
    // setting the flag.
    if (!call_ || !call_->done.load()) return;
    poll_.Stop();
    // Setting done is the worker's last step, so this join hardly waits.
    worker_.join();
    reply_ = call_->reply;
    call_.reset();
    // Comes before EndModal so that the controls and the cursor are back to normal when the dialog
    // ends.
    SetBusy(false);
    EndModal(wxID_OK);
  });
  user_->SetFocus();
}

CVoLoginDlg::~CVoLoginDlg() {
  poll_.Stop();
  // Balances the wxBeginBusyCursor of SetBusy(true) if the dialog goes while still connecting.
  if (connecting_) wxEndBusyCursor();
  // worker_ joins: the dialog goes only once its call has answered.
}

void CVoLoginDlg::SetBusy(bool busy) {
  // Busy cursor calls nest and must pair up, so a repeated call with the same state must change
  // nothing.
  if (busy == connecting_) return;
  connecting_ = busy;
  for (wxWindow* w : {static_cast<wxWindow*>(user_), static_cast<wxWindow*>(password_),
                      static_cast<wxWindow*>(saveId_), static_cast<wxWindow*>(autoLogin_), LoginButton(),
                      CancelButton(), FindWindow(SkinDialog::kIdClose)})
    if (w != nullptr) w->Enable(!busy);
  saveId_->Show(!busy);
  autoLogin_->Show(!busy);
  busySign_->Show(busy);
  busyText_->Show(busy);
  // The constructor makes busySign_ as a wxActivityIndicator, which is what this cast relies on.
  auto* spinner = static_cast<wxActivityIndicator*>(busySign_);
  if (busy) {
    spinner->Start();
    wxBeginBusyCursor();
  } else {
    spinner->Stop();
    wxEndBusyCursor();
  }
  Refresh();
  // Paints the busy state at once instead of waiting for the event loop.
  Update();
}

void CVoLoginDlg::Connect() {
  SetBusy(true);
  call_ = std::make_shared<Call>();
  // The thread works on copies of the call and the model and touches no window. The login function
  // may itself hold references, as the one from RunLoginDialog does to its service; they stay
  // valid because the dialog joins the thread before it is gone.
  worker_ = std::jthread([call = call_, login = login_, model = model_] {
    std::string reply;
    // An exception that left the thread function would end the whole process.
    try {
      reply = login(model);
    } catch (const std::exception&) {
      reply.clear();  // read as a failed connection
    }
    // The order matters: the timer handler reads reply as soon as done is true.
    call->reply = std::move(reply);
    call->done.store(true);
  });
  poll_.Start(50);
}

void CVoLoginDlg::OnPaintBody(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  art::DrawDialogFrame(dc, GetClientSize());
  // Leaves one pixel free at the left and right for the frame.
  DrawBanner(dc, wxRect(1, kBannerTop, GetClientSize().x - 2, kBannerHeight));
}

void CVoLoginDlg::Submit() {
  model_.userId = user_->GetValue().utf8_string();
  model_.password = password_->GetValue().utf8_string();
  model_.saveId = saveId_->GetValue();
  model_.autoLogin = autoLogin_->GetValue();
  // Trims the model's copy; the text fields keep what was typed.
  auto check = model_.Submit();
  if (!check.ok) {
    ui_.ShowMessageBox("Vaultory", check.message, plat::ui::Buttons::Ok);
    (check.focus == LoginDialogModel::Field::Password ? password_ : user_)->SetFocus();
    return;
  }
  // Empty when the dialog comes from Prompt, which leaves the login to its caller.
  if (login_) {
    Connect();
  } else {
    EndModal(wxID_OK);
  }
}

bool LoginDialogView::Show(CVoLoginDlg& dlg) {
  if (plat::wx::ModalLoopsEnded()) return false;  // the agent is ending
  dlg.CentreOnScreen();
  // ShowModal blocks, so a 1 ms timer calls onShown_ from inside the modal loop, when the dialog
  // is already up.
  wxTimer shown;
  shown.Bind(wxEVT_TIMER, [this, &dlg](wxTimerEvent&) { onShown_(dlg); });
  if (onShown_) shown.StartOnce(1);
  return dlg.ShowModal() == wxID_OK;
}

bool LoginDialogView::Prompt(LoginDialogModel& model) {
  CVoLoginDlg dlg(parent_, model, ui_);
  return Show(dlg);
}

std::optional<std::string> LoginDialogView::PromptLogin(LoginDialogModel& model, const LoginCall& login) {
  CVoLoginDlg dlg(parent_, model, ui_);
  dlg.SetLoginCall(login);
  if (!Show(dlg)) return std::nullopt;
  // A call that threw gives an empty string here, not nullopt. RunLoginDialog thus reports a
  // failed connection and asks again, where nullopt would mean cancelled.
  return dlg.Reply();
}

}  // namespace steward::ui
