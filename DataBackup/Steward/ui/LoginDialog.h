#pragma once
// CVoLoginDlg's display-free side: the fields and checks of the login dialog, and the round of
// showing it, logging in through a LoginService and showing it again after a refusal until the
// user logs in or cancels. LoginDialogView is its window.
#include <functional>
#include <optional>
#include <string>

#include "platform/ui.h"

namespace steward::ui {

class LoginDialogModel {
 public:
  static constexpr int kIdUser = 1012, kIdPassword = 1013, kIdLogin = 1014, kIdCancel = 1017, kIdSaveId = 1015,
                       kIdAutoLogin = 1016, kIdClose = 102;
  enum class Field { None, User, Password };
  struct Check {
    bool ok = false;
    std::string message;       // the box to show when not ok
    Field focus = Field::None; // where the focus goes then
  };

  explicit LoginDialogModel(std::string userId = {});

  std::string userId;
  std::string password;
  bool saveId = true;
  bool autoLogin = true;

  // The login button or Enter: both fields trimmed, neither may be empty.
  Check Submit();
};

// Performs the login (the agent's session; a test's client of the fixture server).
class LoginService {
 public:
  virtual ~LoginService() = default;
  // The server's reply; it begins with "#" when the login is refused. The dialog's window calls it
  // on a thread of its own while it shows that it connects (the GUI thread goes on meanwhile).
  virtual std::string Login(const std::string& userId, const std::string& password) = 0;
};

// Shows the dialog modally; true when it ended with the login button (the model then holds the
// checked fields), false for cancel or the close button.
class LoginPrompt {
 public:
  using LoginCall = std::function<std::string(const LoginDialogModel& model)>;
  virtual ~LoginPrompt() = default;
  virtual bool Prompt(LoginDialogModel& model) = 0;
  // Shows the dialog and logs in with what was entered: the server's reply, nullopt when the
  // dialog was cancelled. Here the dialog ends before the call; a window may keep itself up with
  // a busy sign while it runs.
  virtual std::optional<std::string> PromptLogin(LoginDialogModel& model, const LoginCall& login) {
    if (!Prompt(model)) return std::nullopt;
    return login(model);
  }
};

struct LoginResult {
  std::string userId, password;
  bool saveId = true, autoLogin = true;
  std::string reply;
  int loginLevel = 0;  // the 2nd and 3rd characters of the reply
};

// The text shown for a refused login, by the reply's first four characters.
std::string LoginFailureText(const std::string& reply);
// The login level in a reply ("1206..." gives 20; 0 when there are no digits).
int LoginLevel(const std::string& reply);

// Shows the dialog with userId filled in, logs in with what is entered, shows the failure text in a
// box titled "Vaultory" and the dialog again (with the entered ID) until the login succeeds or the
// user cancels (nullopt).
std::optional<LoginResult> RunLoginDialog(LoginPrompt& prompt, LoginService& service, plat::ui::Ui& ui,
                                          const std::string& userId);

}  // namespace steward::ui
