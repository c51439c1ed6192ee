#pragma once
// CVoLoginDlg: the login dialog's window over LoginDialogModel. LoginDialogView is the prompt that
// RunLoginDialog shows: modal, with the ID and password fields, the two check boxes, the login and
// cancel buttons and the close button; a refused check shows its box through plat::ui.
#include <wx/textctrl.h>

#include <functional>

#include "DataBackup/Steward/ui/LoginDialog.h"
#include "DataBackup/Steward/ui/SkinFrame.h"

namespace steward::ui {

class CVoLoginDlg : public SkinDialog {
 public:
  static constexpr int kWidth = 528, kHeight = 356;  // 264 x 190 dialog units

  CVoLoginDlg(wxWindow* parent, LoginDialogModel& model, plat::ui::Ui& ui);
  // The login button or Enter: checks the fields and ends with wxID_OK when they pass.
  void Submit();
  wxTextCtrl* UserField() { return user_; }
  wxTextCtrl* PasswordField() { return password_; }
  SkinCheckBox* SaveIdBox() { return saveId_; }
  SkinCheckBox* AutoLoginBox() { return autoLogin_; }
  wxWindow* LoginButton() { return FindWindow(LoginDialogModel::kIdLogin); }

 private:
  void OnPaintBody(wxPaintEvent&);
  LoginDialogModel& model_;
  plat::ui::Ui& ui_;
  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  SkinCheckBox* saveId_ = nullptr;
  SkinCheckBox* autoLogin_ = nullptr;
};

class LoginDialogView final : public LoginPrompt {
 public:
  explicit LoginDialogView(plat::ui::Ui& ui, wxWindow* parent = nullptr) : ui_(ui), parent_(parent) {}
  bool Prompt(LoginDialogModel& model) override;
  // Called with each dialog once it is up (tests drive it from here).
  void OnShown(std::function<void(CVoLoginDlg&)> f) { onShown_ = std::move(f); }

 private:
  plat::ui::Ui& ui_;
  wxWindow* parent_;
  std::function<void(CVoLoginDlg&)> onShown_;
};

}  // namespace steward::ui
