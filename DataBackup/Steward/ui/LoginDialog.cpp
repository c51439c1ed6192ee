/*
 * Checks the login fields, reads the server's reply and repeats the dialog until a login succeeds
 * or the user cancels. A reply that is not empty and does not begin with "#" counts as success;
 * its level digits are then read into the result.
 */
#include "DataBackup/Steward/ui/LoginDialog.h"

#include <cctype>

namespace steward::ui {
namespace {
// The casts keep UTF-8 bytes above 127 from reaching isspace as negative values. A string of
// blanks gives an empty one.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

LoginDialogModel::LoginDialogModel(std::string id) : userId(std::move(id)) {}

LoginDialogModel::Check LoginDialogModel::Submit() {
  userId = Trim(userId);
  if (userId.empty()) return {false, "아이디를 입력하세요.", Field::User};
  password = Trim(password);
  if (password.empty()) return {false, "패스워드를 입력하세요.", Field::Password};
  return {true, {}, Field::None};
}

std::string LoginFailureText(const std::string& reply) {
  // A reply shorter than four characters matches no code and gets the general text.
  std::string code = reply.substr(0, 4);
  if (code == "#100") return "아이디가 존재하지 않습니다(대소문자 확인하세요).";
  if (code == "#000" || code == "#230") return "서비스 연결에 실패 했습니다 잠시후 다시 연결하세요.";
  if (code == "#110") return "잘못된 비밀번호 입니다.";
  if (code == "#120") return "백업 서비스 등록되지 않았습니다.";
  return "로그인 실패 했습니다 잠시후 다시 연결하세요.";
}

int LoginLevel(const std::string& reply) {
  int level = 0;
  // For "1206" the level goes 0, 2, 20. A non-digit stops it, so "12x" gives 2.
  for (size_t i = 1; i < 3 && i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])); ++i)
    level = level * 10 + (reply[i] - '0');
  return level;
}

std::optional<LoginResult> RunLoginDialog(LoginPrompt& prompt, LoginService& service, plat::ui::Ui& ui,
                                          const std::string& userId) {
  std::string id = userId;
  for (;;) {
    // Each round gets a new model: only the ID carries over, while the password is empty and both
    // check boxes are on again.
    LoginDialogModel model(id);
    auto answer = prompt.PromptLogin(
        model, [&service](const LoginDialogModel& m) { return service.Login(m.userId, m.password); });
    if (!answer) return std::nullopt;
    std::string reply = *answer;
    if (!reply.empty() && reply[0] != '#') {
      return LoginResult{model.userId, model.password, model.saveId, model.autoLogin, reply, LoginLevel(reply)};
    }
    if (reply.empty()) reply = "#000";
    ui.ShowMessageBox("Vaultory", LoginFailureText(reply), plat::ui::Buttons::Ok);
    id = model.userId;
  }
}

}  // namespace steward::ui
