#pragma once
// CVoLoginDlg: the login dialog's window over LoginDialogModel. LoginDialogView is the prompt that
// RunLoginDialog shows: modal, with the ID and password fields, the two check boxes, the login and
// cancel buttons and the close button; a refused check shows its box through plat::ui.
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "DataBackup/Steward/ui/LoginDialog.h"
#include "DataBackup/Steward/ui/SkinFrame.h"

namespace steward::ui {

class CVoLoginDlg : public SkinDialog {
 public:
  static constexpr int kWidth = 528, kHeight = 356;  // 264 x 190 dialog units

  CVoLoginDlg(wxWindow* parent, LoginDialogModel& model, plat::ui::Ui& ui);
  ~CVoLoginDlg() override;
  // The login button or Enter: checks the fields; when they pass, logs in through the given call
  // (on a thread of its own, the dialog up with a busy sign meanwhile) and ends with wxID_OK once
  // it answers, or ends with wxID_OK at once without one.
  void Submit();
  void SetLoginCall(LoginPrompt::LoginCall call) { login_ = std::move(call); }
  // The reply of the login call once the dialog has ended with wxID_OK.
  const std::optional<std::string>& Reply() const { return reply_; }
  bool Connecting() const { return connecting_; }
  wxTextCtrl* UserField() { return user_; }
  wxTextCtrl* PasswordField() { return password_; }
  SkinCheckBox* SaveIdBox() { return saveId_; }
  SkinCheckBox* AutoLoginBox() { return autoLogin_; }
  wxWindow* LoginButton() { return FindWindow(LoginDialogModel::kIdLogin); }
  wxWindow* CancelButton() { return FindWindow(LoginDialogModel::kIdCancel); }

 private:
  void OnPaintBody(wxPaintEvent&);
  void Connect();
  void SetBusy(bool busy);
  LoginPrompt::LoginCall login_;
  std::optional<std::string> reply_;
  bool connecting_ = false;
  struct Call {
    std::atomic<bool> done{false};
    std::string reply;
  };
  std::shared_ptr<Call> call_;
  std::jthread worker_;
  wxTimer poll_;
  wxWindow* busySign_ = nullptr;
  wxWindow* busyText_ = nullptr;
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
  std::optional<std::string> PromptLogin(LoginDialogModel& model, const LoginCall& login) override;
  // Called with each dialog once it is up (tests drive it from here).
  void OnShown(std::function<void(CVoLoginDlg&)> f) { onShown_ = std::move(f); }

 private:
  plat::ui::Ui& ui_;
  wxWindow* parent_;
  std::function<void(CVoLoginDlg&)> onShown_;
  bool Show(CVoLoginDlg& dlg);
};

}  // namespace steward::ui
