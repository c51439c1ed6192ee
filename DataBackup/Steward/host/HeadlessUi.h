#pragma once
// The agent without a display: boxes are answered from a script (then the unattended answer:
// Ok, or No for a question), every box and popup is noted in a record file, and the login
// dialog takes its entries from an answers file, one "ID<TAB>password" line per showing (then it
// is cancelled).
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "DataBackup/Steward/ui/LoginDialog.h"
#include "platform/ui.h"

namespace steward {

// The record file: one line a note, its line breaks shown as "\n"; nothing when the path is empty.
class UiRecordFile {
 public:
  explicit UiRecordFile(std::filesystem::path path) : path_(std::move(path)) {}
  void Note(std::string_view text);

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

class HeadlessUi final : public plat::ui::Ui {
 public:
  // answers: "yes,no,ok,cancel" in order; record: the file of notes ("" for none).
  HeadlessUi(std::string_view answers, std::filesystem::path record);
  plat::ui::Answer ShowMessageBox(std::string_view title, std::string_view text, plat::ui::Buttons buttons,
                                  plat::ui::Icon icon = plat::ui::Icon::None,
                                  std::optional<plat::ui::Answer> defaultButton = std::nullopt) override;
  std::unique_ptr<plat::ui::TrayIcon> CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) override;
  std::unique_ptr<plat::ui::PopupHost> CreatePopupHost() override;
  plat::ui::ScreenArea Screen() const override;
  // One line "<text>" in the record.
  void Note(std::string_view text) { record_.Note(text); }

 private:
  plat::ui::RecordingUi inner_;
  UiRecordFile record_;
};

class HeadlessLoginPrompt final : public ui::LoginPrompt {
 public:
  HeadlessLoginPrompt(std::filesystem::path answers, HeadlessUi* ui) : answers_(std::move(answers)), ui_(ui) {}
  bool Prompt(ui::LoginDialogModel& model) override;

 private:
  std::filesystem::path answers_;
  HeadlessUi* ui_;
  size_t used_ = 0;
};

}  // namespace steward
