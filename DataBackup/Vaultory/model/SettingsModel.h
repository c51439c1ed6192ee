#pragma once
// The settings page without a display: the form's values, their checks, and the save into the
// configuration table.
#include <optional>
#include <string>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"

namespace vaultory {

struct SettingsForm {
  bool daily = false;  // entry 1 "일간"; entry 0 "타이머(분)"
  std::string hour;    // text of the hour field
  std::string minute;  // text of the minute field
  bool autoQuit = false;
  bool cpuLow = false;
  bool remote = false;
  std::string restoreDir;
  bool operator==(const SettingsForm&) const = default;
};

inline constexpr const char* kScheduleRangeMessage = "시간은 0~23, 분은 0~59 사이의 숫자로 입력하세요.";
inline constexpr const char* kSettingsTitle = "환경설정";
inline constexpr const char* kSaveFailedMessage = "설정을 저장하지 못했습니다.";
inline constexpr const char* kSettingsSaved = "변경내용을 저장했습니다.";

SettingsForm FormFromConfig(const VaultorySync::tagCONFIGINFO& config);
// nullopt when the hour is 0-23 and the minute 0-59 (empty counts as 0; a longer text counts by
// its first two characters); else the message.
std::optional<std::string> CheckForm(const SettingsForm& form);
// "D" or "H" and the hour and minute, each two digits.
std::string DefaultSchedule(const SettingsForm& form);
void ApplyForm(const SettingsForm& form, VaultorySync::tagCONFIGINFO& config);

// The page's record: loaded once, saved on request.
class SettingsModel {
 public:
  explicit SettingsModel(VaultorySync::CVaultorySync& db) : db_(db) {}
  void Load();
  const VaultorySync::tagCONFIGINFO& Config() const { return config_; }
  const std::string& UserId() const { return config_.ID; }
  const SettingsForm& Saved() const { return saved_; }

  enum class SaveResult { Saved, Invalid, Failed };
  // Checks and writes the form; Invalid and Failed carry the message to show in *message.
  SaveResult Save(const SettingsForm& form, std::string* message);
  // True when saving the form would write other values than the saved ones.
  bool Differs(const SettingsForm& form) const;

 private:
  VaultorySync::CVaultorySync& db_;
  VaultorySync::tagCONFIGINFO config_;
  SettingsForm saved_;
};

}  // namespace vaultory
