/*
 * Shows the stored settings in controls and writes them back through model_. Form and SetForm are
 * the two directions between the controls and a SettingsForm; the check for unsaved changes and
 * Save both go through Form. After a successful save the form is filled again from the model, a
 * note is painted, and a separate thread tells the agent. The restore folder is held twice, as the
 * stored path and as the text on view, and only the stored path is saved.
 */
#include "DataBackup/Vaultory/view/SettingsPage.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dc.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

#include "DataBackup/Vaultory/model/Folders.h"
#include "DataBackup/Vaultory/view/FolderPicker.h"
#include "DataBackup/Vaultory/view/ForeverDialog.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "platform/ui.h"
#include "platform/winpath.h"

namespace vaultory {

namespace {

wxString U(const char* s) { return wxString::FromUTF8(s); }

}  // namespace

CDlgSetting::CDlgSetting(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<void()> afterForever)
    : pictor::CSubDlgBase(parent), db_(db), model_(db), afterForever_(std::move(afterForever)) {
  model_.Load();
  kind = new wxChoice(this, 1021, wxPoint(130, 40), wxSize(120, -1));
  kind->Append(U("타이머(분)"));
  kind->Append(U("일간"));
  // Each field with its up-down and its unit after it, laid out by the controls' own widths.
  int x = 262;
  hour = new wxTextCtrl(this, 1008, {}, wxPoint(x, 40), wxSize(44, -1));
  x += 46;
  auto* hourSpin = new wxSpinButton(this, 1026, wxPoint(x, 40), wxSize(-1, hour->GetSize().y), wxSP_VERTICAL);
  x += hourSpin->GetSize().x + 6;
  // Kept for PaintPage, which draws the unit text there. With a spin button 16 wide, x goes 262,
  // 308, 330, and the minute field starts at 360.
  hourUnitX_ = x;
  x += 30;
  minute = new wxTextCtrl(this, 1010, {}, wxPoint(x, 40), wxSize(44, -1));
  x += 46;
  auto* minuteSpin = new wxSpinButton(this, 1027, wxPoint(x, 40), wxSize(-1, minute->GetSize().y), wxSP_VERTICAL);
  minuteUnitX_ = x + minuteSpin->GetSize().x + 6;
  hourSpin->SetRange(0, 23);
  minuteSpin->SetRange(0, 59);
  // Links a field and its arrows both ways. A typed number moves the arrows' position only when it
  // lies in their range: 75 typed as minutes stays in the field for Save to judge, and the arrows
  // keep their old position.
  auto bindSpin = [](wxSpinButton* spin, wxTextCtrl* text) {
    spin->Bind(wxEVT_SPIN, [spin, text](wxSpinEvent& e) { text->SetValue(wxString::Format("%d", e.GetPosition())); });
    text->Bind(wxEVT_TEXT, [spin, text](wxCommandEvent& e) {
      long v;
      if (text->GetValue().ToLong(&v) && v >= spin->GetMin() && v <= spin->GetMax()) spin->SetValue(static_cast<int>(v));
      e.Skip();
    });
  };
  bindSpin(hourSpin, hour);
  bindSpin(minuteSpin, minute);
  autoQuit = new wxCheckBox(this, 1014, U(" 스케쥴 백업 작업 후 시스템 종료"), wxPoint(30, 130));
  cpuLow = new wxCheckBox(this, 1015, U(" CPU 점유율 낮춤 (백업시 시스템이 느려지는 경우 사용합니다.)"), wxPoint(30, 160));
  remote = new wxCheckBox(this, 1016, U(" 백업 원격제어 사용"), wxPoint(30, 190));
  // Hidden, but still filled by SetForm and read by Form, so the stored value survives a save.
  remote->Hide();
  restoreDir = new wxTextCtrl(this, 1047, {}, wxPoint(130, 222), wxSize(360, -1), wxTE_READONLY);
  auto* choose = new pictor::CImageButton(this, 1029, wxPoint(498, 224), 167, U("선택"));
  auto* save = pictor::CImageButton::UseCaptionStrip(this, 1019, wxPoint(370, 350), U("변경내용저장"));
  auto* forever = pictor::CImageButton::UseCaptionStrip(this, 1020, wxPoint(480, 350), U("영구백업설정"));
  for (auto* b : {choose, save, forever}) Backdrop(b);
  // Needs every control above to exist and the model to be loaded.
  SetForm(model_.Saved());

  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    switch (e.GetId()) {
      case 1019: Save(); break;
      case 1020: {
        CDlgForever dialog(this, db_);
        dialog.ShowModal();
        // Runs however the dialog was closed, since its result is not looked at.
        if (afterForever_) afterForever_();
        break;
      }
      case 1029: ChooseFolder(); break;
      default: break;
    }
  });
  // Runs on the notifier thread, so it makes its own bridge and touches nothing of the page.
  changeConfig = [] {
    CBridgeway bridge;
    bridge.ChangeConfig();
  };
}

CDlgSetting::~CDlgSetting() {
  if (notifier_.joinable()) notifier_.join();
}

SettingsForm CDlgSetting::Form() const {
  SettingsForm f;
  f.daily = kind->GetSelection() == 1;
  f.hour = hour->GetValue().utf8_string();
  f.minute = minute->GetValue().utf8_string();
  f.autoQuit = autoQuit->GetValue();
  f.cpuLow = cpuLow->GetValue();
  f.remote = remote->GetValue();
  // Taken from the stored path, not from the field: the field holds the display form, which could
  // look like an unsaved change and would be saved in place of the real path.
  f.restoreDir = restoreDirStored_;
  return f;
}

void CDlgSetting::SetForm(const SettingsForm& f) {
  kind->SetSelection(f.daily ? 1 : 0);
  hour->ChangeValue(wxString::FromUTF8(f.hour));
  minute->ChangeValue(wxString::FromUTF8(f.minute));
  autoQuit->SetValue(f.autoQuit);
  cpuLow->SetValue(f.cpuLow);
  remote->SetValue(f.remote);
  restoreDirStored_ = f.restoreDir;
  restoreDir->ChangeValue(wxString::FromUTF8(ShownFolder(f.restoreDir)));
}

bool CDlgSetting::HasUnsavedChanges() const { return model_.Differs(Form()); }

void CDlgSetting::ShowPage(bool show) {
  // The saved note lasts until the page is next shown.
  if (show && !status_.empty()) {
    status_.clear();
    Refresh();
  }
  Show(show);
}

// On failure the controls keep what the user entered, so it can be corrected and saved again.
// Rejected input gives a warning; any other failure gives an error.
bool CDlgSetting::Save() {
  std::string message;
  auto result = model_.Save(Form(), &message);
  if (result != SettingsModel::SaveResult::Saved) {
    plat::ui::DefaultUi().ShowMessageBox(kSettingsTitle, message, plat::ui::Buttons::Ok,
                                         result == SettingsModel::SaveResult::Invalid ? plat::ui::Icon::Warning
                                                                                     : plat::ui::Icon::Error);
    return false;
  }
  // Filling the form from the model makes the controls match what was saved, so HasUnsavedChanges
  // starts from the same values.
  SetForm(model_.Saved());
  status_ = kSettingsSaved;
  Refresh();
  // The agent is told off the loop thread: a busy agent never holds the console up.
  if (notifier_.joinable()) notifier_.join();
  // The thread gets its own copy of the function, so replacing changeConfig later does not affect
  // a call in progress. An empty function starts no thread.
  if (changeConfig) notifier_ = std::jthread([fn = changeConfig] { fn(); });
  return true;
}

void CDlgSetting::ChooseFolder() {
  auto chosen = ChooseWindowsFolder(this, "백업할 디렉토리를 선택하세요.", restoreDirStored_);
  if (!chosen) return;
  // Changes the form only; the folder reaches the configuration with the next Save.
  restoreDirStored_ = *chosen;
  restoreDir->ChangeValue(wxString::FromUTF8(ShownFolder(*chosen)));
}

// The labels are painted rather than made as controls, so moving a field means moving its text
// here too. Only the two units follow the measured positions.
void CDlgSetting::PaintPage(wxDC& dc) {
  dc.SetFont(pictor::CaptionFont());
  dc.SetTextForeground(wxColour(40, 70, 110));
  dc.DrawText(U("* 기본 시간"), 30, 46);
  dc.DrawText(U("복원 경로"), 30, 228);
  dc.SetFont(pictor::PageFont());
  dc.SetTextForeground(wxColour(30, 30, 30));
  dc.DrawText(U("시"), hourUnitX_, 46);
  dc.DrawText(U("분"), minuteUnitX_, 46);
  dc.SetTextForeground(wxColour(110, 110, 110));
  dc.DrawText(U("(작업 추가시 기본으로 사용하는 시간입니다. 시스템 종료와는 관련이 없습니다.)"), 30, 80);
  if (!status_.empty()) {
    dc.SetTextForeground(wxColour(30, 120, 50));
    dc.DrawText(wxString::FromUTF8(status_), 30, 358);
  }
}

}  // namespace vaultory
