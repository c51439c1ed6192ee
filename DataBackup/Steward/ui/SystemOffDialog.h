#pragma once
// CSystemOffDlg's display-free side: the shutdown-intercept dialog's texts, its chart of the last
// nine days and the four choices. The dialog only reports the user's choice; the owner acts on it
// (command 32780, power off, restart).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DataBackup/Steward/ui/BarChart.h"

namespace steward::ui {

// One day of the chart: day text yyyyMMdd, the day's run result (1 success), size in bytes.
struct DailyBackupSize {
  std::string day;
  int result = 0;
  int64_t bytes = 0;
};

enum class SystemOffChoice { BackupThenShutdown, ShutDown, Restart, Cancel };

// What the dialog reports to before the owner acts (the engine's event log).
class SystemOffEvents {
 public:
  virtual ~SystemOffEvents() = default;
  virtual void WriteBackupLog(int type, const std::string& text, int error) = 0;
  virtual void SendBackupLogs() = 0;
};

class SystemOffDialogModel {
 public:
  static constexpr int kIdBackupThenShutdown = 1018, kIdShutDown = 1015, kIdRestart = 1016, kIdCancel = 1017,
                       kIdClose = 102, kIdHeadline = 1019, kIdNote = 1020, kIdCaption = 1021, kIdChart = 1050;
  static constexpr size_t kMaxDays = 9;
  static constexpr const char* kNote = "※ [백업후 종료] 버튼 클릭하시면 백업완료 후 컴퓨터를 자동 종료 합니다.";
  static constexpr const char* kCaption = "[최근 9일 일자별 백업용량]";
  static constexpr vo::Rgb kTextColour = vo::RGB(100, 50, 0);
  static constexpr vo::Rgb kSucceeded = vo::RGB(0, 255, 0), kFailed = vo::RGB(255, 0, 0);

  // days: newest first, as the engine lists them (only the newest nine are shown).
  SystemOffDialogModel(std::string latestBackupText, std::vector<DailyBackupSize> days);

  // "<latest backup text> 백업 하였습니다."
  std::string Headline() const;
  // The chart's bars, oldest day first: "MM-DD", the shown size, green or red.
  const std::vector<Bar>& Bars() const { return bars_; }
  static std::string DayLabel(const std::string& day);

  static std::optional<SystemOffChoice> ChoiceOfControl(int id);
  static std::string ButtonText(SystemOffChoice c);
  static std::string EventText(SystemOffChoice c);
  // Writes the event (type 1, error 0) and sends the log; returns whether the dialog closes
  // (every choice but a restart, which waits for the system to end the session).
  static bool Choose(SystemOffChoice c, SystemOffEvents& events);

 private:
  std::string latest_;
  std::vector<Bar> bars_;
};

}  // namespace steward::ui
