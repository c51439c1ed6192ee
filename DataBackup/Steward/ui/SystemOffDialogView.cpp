/*
 * Builds the shutdown dialog from its model and sends mouse and keyboard choices through one
 * method, Choose. The constructor lays out texts, buttons and chart; OpenSystemOffDialog creates
 * the dialog, puts it on top and returns without waiting, so the answer arrives later through the
 * onChoice callback. The dialog keeps a reference to the events object, which must therefore
 * outlive it, even while it is hidden.
 */
#include "DataBackup/Steward/ui/SystemOffDialogView.h"

#include <wx/stattext.h>

#include "DataBackup/Steward/ui/StewardArt.h"
#include "common/U_Static.h"
#include "platform/wx/ui_wx.h"

namespace steward::ui {
namespace {
// Dialog units of the template to pixels (the fixed system font: 8 x 15).
wxRect Dlu(int x, int y, int cx, int cy) { return wxRect(x * 2, y * 15 / 8, cx * 2, cy * 15 / 8); }
}  // namespace

CSystemOffDlg::CSystemOffDlg(wxWindow* parent, SystemOffDialogModel model, SystemOffEvents& events,
                             std::function<void(SystemOffChoice)> onChoice)
    : SkinDialog(parent, wxSize(kWidth, kHeight)),
      model_(std::move(model)),
      events_(events),
      onChoice_(std::move(onChoice)) {
  using M = SystemOffDialogModel;
  // Whole-number division rounds down: this gives x 22, y 48 (from 48.75), width 598 and height
  // 24. Texts come from model_, because the model parameter has been moved from by now.
  wxRect r = Dlu(11, 26, 299, 13);
  headline_ = new U_Static(this, M::kIdHeadline, wxString::FromUTF8(model_.Headline()), r.GetPosition(), r.GetSize());
  headline_->Style().textColour = M::kTextColour;
  headline_->Style().transparent = true;
  headline_->SetFont("굴림", 16, true);
  r = Dlu(11, 42, 299, 13);
  auto* note = new U_Static(this, M::kIdNote, wxString::FromUTF8(M::kNote), r.GetPosition(), r.GetSize());
  note->Style().textColour = M::kTextColour;
  note->Style().transparent = true;
  note->SetFont("굴림", 13, true);
  r = Dlu(7, 145, 303, 13);
  auto* caption = new wxStaticText(this, M::kIdCaption, wxString::FromUTF8(M::kCaption), r.GetPosition(), r.GetSize());
  caption->SetFont(art::PointFont("굴림", 9));
  caption->SetBackgroundColour(*wxWHITE);

  struct B {
    int id, x;
    SystemOffChoice c;
  } buttons[] = {{M::kIdBackupThenShutdown, 22, SystemOffChoice::BackupThenShutdown},
                 {M::kIdShutDown, 96, SystemOffChoice::ShutDown},
                 {M::kIdRestart, 168, SystemOffChoice::Restart},
                 {M::kIdCancel, 241, SystemOffChoice::Cancel}};
  for (const auto& b : buttons) {
    wxRect br = Dlu(b.x, 164, 63, 14);
    // Not stored, since the parent window owns and deletes its children; Button finds them again
    // by id.
    new SkinButton(this, b.id, wxString::FromUTF8(M::ButtonText(b.c)), br.GetPosition(), br.GetSize());
  }
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    // Button events travel up from the children, so this one handler serves the four buttons and
    // the close button. Ids without a choice are ignored.
    if (auto c = SystemOffDialogModel::ChoiceOfControl(e.GetId())) Choose(*c);
  });
  // Enter anywhere in the dialog backs up and then powers off.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    // The hook sees keys before the focused control does, so Enter means backup and shutdown even
    // with the focus on Cancel. Other keys are skipped on, or Tab and space would no longer reach
    // the buttons.
    if (e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER) {
      Choose(SystemOffChoice::BackupThenShutdown);
    } else if (e.GetKeyCode() == WXK_ESCAPE) {
      Choose(SystemOffChoice::Cancel);
    } else {
      e.Skip();
    }
  });

  // The chart fills the space between the texts and its caption.
  const int chartBottom = std::min(kHeight - 90, caption->GetPosition().y - 2);
  chart_ = new CBarChart;
  // The caption's top is 145 units, or 271 pixels, so the chart ends at 269 rather than 278 and is
  // 159 pixels high.
  if (!chart_->Create(wxRect(3, 110, kWidth - 6, chartBottom - 110), wxString(), this, M::kIdChart)) {
    chart_->RemoveAll();
  }
  chart_->Model().SetBackground(vo::RGB(255, 255, 255));
  chart_->Model().SetGrid(false);
  chart_->Model().SetTooltips(true);
  // The bars go in as the model orders them, oldest day first, and one Redraw follows the whole
  // set.
  for (const Bar& b : model_.Bars()) chart_->AddBar(b.label, b.value, b.colour, false);
  chart_->Redraw();
}

wxWindow* CSystemOffDlg::Button(SystemOffChoice c) {
  using M = SystemOffDialogModel;
  switch (c) {
    case SystemOffChoice::BackupThenShutdown: return FindWindow(M::kIdBackupThenShutdown);
    case SystemOffChoice::ShutDown: return FindWindow(M::kIdShutDown);
    case SystemOffChoice::Restart: return FindWindow(M::kIdRestart);
    case SystemOffChoice::Cancel: return FindWindow(M::kIdCancel);
  }
  return nullptr;
}

void CSystemOffDlg::Choose(SystemOffChoice c) {
  // The event is logged and sent before the owner hears of the choice, because the owner may power
  // the machine off at once. Hide comes after the callback, so the callback must not delete the
  // dialog directly.
  bool closes = SystemOffDialogModel::Choose(c, events_);
  if (onChoice_) onChoice_(c);
  if (closes) Hide();
}

CSystemOffDlg* OpenSystemOffDialog(wxWindow* parent, const std::string& latestBackupText,
                                   std::vector<DailyBackupSize> days, SystemOffEvents& events,
                                   std::function<void(SystemOffChoice)> onChoice) {
  return OpenSystemOffDialog(parent, SystemOffDialogModel(latestBackupText, std::move(days)), events,
                             std::move(onChoice));
}

CSystemOffDlg* OpenSystemOffDialog(wxWindow* parent, SystemOffDialogModel model, SystemOffEvents& events,
                                   std::function<void(SystemOffChoice)> onChoice) {
  auto* dlg = new CSystemOffDlg(parent, std::move(model), events, std::move(onChoice));
  // SkinDialog's constructor takes no style, so the topmost flag is added here, before the window
  // is first shown.
  dlg->SetWindowStyleFlag(dlg->GetWindowStyleFlag() | wxSTAY_ON_TOP);
  dlg->CentreOnScreen();
  // Over a login dialog or a box of the agent the question takes the mouse and the keyboard.
  plat::wx::TakeInputFromModal(dlg);
  dlg->Show();
  dlg->Raise();
  return dlg;
}

}  // namespace steward::ui
