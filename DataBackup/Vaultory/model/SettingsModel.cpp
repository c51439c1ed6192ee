#include "DataBackup/Vaultory/model/SettingsModel.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace vaultory {

namespace {

// A longer text is cut to its first two characters; the two must then be a number. The range
// check stays: the value is the default schedule of new jobs, and an hour past 23 would be stored
// with them and moved to another time by the agent without a word.
std::optional<int> FieldValue(const std::string& text) {
  std::string t = plat::Trim(text).substr(0, 2);
  if (t.empty()) return 0;
  if (t.size() > 2 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoi(t);
}

std::string TwoDigits(const std::string& text) { return plat::Format("%02d", FieldValue(text).value_or(0)); }

}  // namespace

SettingsForm FormFromConfig(const VaultorySync::tagCONFIGINFO& config) {
  SettingsForm form;
  const std::string& s = config.DEFSCHEDULE;
  form.daily = !s.empty() && s[0] == 'D';
  form.hour = s.size() >= 3 ? s.substr(1, 2) : "";
  form.minute = s.size() >= 5 ? s.substr(3, 2) : "";
  form.autoQuit = config.SYSTEMAUTOQUIT == "1";
  form.cpuLow = config.CPUPRIORITYLOWEST == "1";
  form.remote = config.REMOTE == "1";
  form.restoreDir = config.RESTOREDIR;
  return form;
}

std::optional<std::string> CheckForm(const SettingsForm& form) {
  auto hour = FieldValue(form.hour), minute = FieldValue(form.minute);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::string(kScheduleRangeMessage);
  return std::nullopt;
}

std::string DefaultSchedule(const SettingsForm& form) {
  return (form.daily ? "D" : "H") + TwoDigits(form.hour) + TwoDigits(form.minute);
}

void ApplyForm(const SettingsForm& form, VaultorySync::tagCONFIGINFO& config) {
  config.DEFSCHEDULE = DefaultSchedule(form);
  config.SYSTEMAUTOQUIT = form.autoQuit ? "1" : "0";
  config.CPUPRIORITYLOWEST = form.cpuLow ? "1" : "0";
  config.REMOTE = form.remote ? "1" : "0";
  config.RESTOREDIR = form.restoreDir;
}

bool SettingsModel::Differs(const SettingsForm& form) const {
  VaultorySync::tagCONFIGINFO a = config_, b = config_;
  ApplyForm(saved_, a);
  ApplyForm(form, b);
  return a.DEFSCHEDULE != b.DEFSCHEDULE || a.SYSTEMAUTOQUIT != b.SYSTEMAUTOQUIT ||
         a.CPUPRIORITYLOWEST != b.CPUPRIORITYLOWEST || a.REMOTE != b.REMOTE || a.RESTOREDIR != b.RESTOREDIR;
}

void SettingsModel::Load() {
  config_ = {};
  db_.InitConfigTable(&config_);
  saved_ = FormFromConfig(config_);
}

SettingsModel::SaveResult SettingsModel::Save(const SettingsForm& form, std::string* message) {
  if (auto error = CheckForm(form)) {
    if (message) *message = *error;
    return SaveResult::Invalid;
  }
  VaultorySync::tagCONFIGINFO next = config_;
  ApplyForm(form, next);
  if (!db_.SaveConfigTable(&next)) {
    if (message) *message = kSaveFailedMessage;
    return SaveResult::Failed;
  }
  config_ = next;
  saved_ = FormFromConfig(config_);
  return SaveResult::Saved;
}

}  // namespace vaultory
