/*
 * Turns the backup history into chart bars and maps the shutdown dialog's controls to choices,
 * button captions and log texts. The bars are built once in the constructor; the rest is worked
 * out on demand. Choose only reports a choice and says whether the dialog closes, and leaves the
 * acting to its caller.
 */
#include "DataBackup/Steward/ui/SystemOffDialog.h"

#include <algorithm>

#include "common/BackupSize.h"

namespace steward::ui {

SystemOffDialogModel::SystemOffDialogModel(std::string latestBackupText, std::vector<DailyBackupSize> days)
    : latest_(std::move(latestBackupText)) {
  // The list comes newest first, so cutting its tail drops the oldest days; walking it backwards
  // then puts the oldest bar first.
  if (days.size() > kMaxDays) days.resize(kMaxDays);
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    bars_.push_back(Bar{DayLabel(it->day), vo::BackupSizeMegabytes(it->bytes),
                        it->result == 1 ? kSucceeded : kFailed});
  }
}

std::string SystemOffDialogModel::Headline() const { return latest_ + " 백업 하였습니다."; }

std::string SystemOffDialogModel::DayLabel(const std::string& day) {
  // "20240305" gives "03-05"; a text that ends too early gives empty parts instead of making
  // substr throw, so "2024" becomes "-".
  auto part = [&day](size_t pos) { return pos < day.size() ? day.substr(pos, 2) : std::string(); };
  return part(4) + "-" + part(6);
}

std::optional<SystemOffChoice> SystemOffDialogModel::ChoiceOfControl(int id) {
  switch (id) {
    case kIdBackupThenShutdown: return SystemOffChoice::BackupThenShutdown;
    case kIdShutDown: return SystemOffChoice::ShutDown;
    case kIdRestart: return SystemOffChoice::Restart;
    case kIdCancel:
    // The title band's close button counts as Cancel, so it is logged like one.
    case kIdClose: return SystemOffChoice::Cancel;
    default: return std::nullopt;
  }
}

std::string SystemOffDialogModel::ButtonText(SystemOffChoice c) {
  switch (c) {
    case SystemOffChoice::BackupThenShutdown: return "백업후 종료";
    case SystemOffChoice::ShutDown: return "컴퓨터 끄기";
    case SystemOffChoice::Restart: return "다시시작";
    case SystemOffChoice::Cancel: return "취소";
  }
  return {};
}

std::string SystemOffDialogModel::EventText(SystemOffChoice c) {
  switch (c) {
    case SystemOffChoice::BackupThenShutdown: return "백업후 종료 동작";
    case SystemOffChoice::ShutDown: return "원도우 종료 동작";
    case SystemOffChoice::Restart: return "원도우 다시시작";
    case SystemOffChoice::Cancel: return "종료 취소 동작";
  }
  return {};
}

bool SystemOffDialogModel::Choose(SystemOffChoice c, SystemOffEvents& events) {
  // Written before the log is sent, so that this choice can go out with it.
  events.WriteBackupLog(1, EventText(c), 0);
  events.SendBackupLogs();
  return c != SystemOffChoice::Restart;
}

}  // namespace steward::ui
