/*
 * Runs the agent's user interface from prepared answers and writes what would have been shown to a
 * record file. Message boxes, tray icon, popup host and screen size are delegated to an inner
 * recording Ui, while Note serialises the lines of different threads.
 */
#include "DataBackup/Steward/host/HeadlessUi.h"

#include <fstream>
#include <sstream>

namespace steward {

using plat::ui::Answer;

HeadlessUi::HeadlessUi(std::string_view answers, std::filesystem::path record) : record_(std::move(record)) {
  std::stringstream ss{std::string(answers)};
  for (std::string a; std::getline(ss, a, ',');) {
    // Words are compared exactly, so an unknown one, or one with a space around it, is skipped and
    // queues no answer.
    if (a == "yes") inner_.PushAnswer(Answer::Yes);
    else if (a == "no") inner_.PushAnswer(Answer::No);
    else if (a == "ok") inner_.PushAnswer(Answer::Ok);
    else if (a == "cancel") inner_.PushAnswer(Answer::Cancel);
  }
}

void UiRecordFile::Note(std::string_view text) {
  if (path_.empty()) return;
  std::string line;
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  std::lock_guard lock(mu_);
  // The file is opened for each note and closed at once, so a line is on record as soon as Note
  // returns.
  std::ofstream(path_, std::ios::app) << line << "\n";
}

Answer HeadlessUi::ShowMessageBox(std::string_view title, std::string_view text, plat::ui::Buttons buttons,
                                  plat::ui::Icon icon, std::optional<Answer> defaultButton) {
  Answer a = inner_.ShowMessageBox(title, text, buttons, icon, defaultButton);
  // Indexed by the numeric value of Answer, so the order here must match that enum.
  const char* names[] = {"ok", "cancel", "yes", "no"};
  Note("box " + std::string(text) + " -> " + names[static_cast<int>(a)]);
  return a;
}

std::unique_ptr<plat::ui::TrayIcon> HeadlessUi::CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) {
  return inner_.CreateTrayIcon(iconPath, tooltip);
}

std::unique_ptr<plat::ui::PopupHost> HeadlessUi::CreatePopupHost() { return inner_.CreatePopupHost(); }

plat::ui::ScreenArea HeadlessUi::Screen() const { return inner_.Screen(); }

bool HeadlessLoginPrompt::Prompt(ui::LoginDialogModel& model) {
  std::ifstream in(answers_);
  std::string line;
  size_t n = 0;
  bool found = false;
  while (std::getline(in, line)) {
    // The file is read from the start each time and used_ lines are passed over: with used_ at 2
    // the third line is taken.
    if (n++ == used_) {
      found = true;
      break;
    }
  }
  if (!found) {
    if (ui_) ui_->Note("login-dialog cancelled");
    return false;
  }
  // Counted before the check, so a refused entry is not tried again and the recursion below ends
  // when the lines run out.
  ++used_;
  auto tab = line.find('\t');
  model.userId = line.substr(0, tab);
  model.password = tab == std::string::npos ? std::string() : line.substr(tab + 1);
  auto check = model.Submit();
  if (ui_) ui_->Note("login-dialog entered " + model.userId);
  if (!check.ok) {
    if (ui_) ui_->ShowMessageBox("Vaultory", check.message, plat::ui::Buttons::Ok, plat::ui::Icon::None);
    return Prompt(model);
  }
  return true;
}

}  // namespace steward
