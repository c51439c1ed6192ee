/*
 * Holds the permanently kept runs, gives their cell texts and clears the mark on the ticked ones.
 * Load fills rows_, the toggle and tick methods change only the Checked flags in memory, and
 * Remove turns those flags into database updates. Remove leaves rows_ as it was, so the list shows
 * the change only after another Load.
 */
#include "DataBackup/Vaultory/model/ForeverModel.h"

#include "platform/text.h"

namespace vaultory {

// The order must match the case numbers in ForeverModel::Cell.
const ForeverColumn kForeverColumns[7] = {
    {"SEQ", 0, -1},    {"날짜", 80, 0},    {"시간", 70, 0},          {"작업명", 90, -1},
    {"회사코드", 65, 0}, {"회사명", 120, -1}, {"사이즈(Bytes)", 120, 1},
};

std::string GroupThousands(double value) {
  std::string digits = plat::Format("%.f", value);
  std::string sign;
  // The minus is taken off first so that it does not count as a digit when placing commas.
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: for "1234567" at i = 1 (6 left)
    // and i = 4 (3 left). i > 0 prevents a leading comma for "123456".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return sign + out;
}

void ForeverModel::Load() {
  rows_.clear();
  bySeq_.clear();
  db_.LoadJobHistory(20000101, 99991231, "", -1, true, rows_);
  for (size_t i = 0; i < rows_.size(); ++i) bySeq_[rows_[i].Seq] = i;
}

std::string ForeverModel::Cell(size_t row, int column) const {
  const auto& r = rows_.at(row);
  // A time too short for a part gives an empty part instead of making substr throw.
  auto part = [&](size_t at, size_t n) { return r.Time.size() >= at + n ? r.Time.substr(at, n) : std::string(); };
  switch (column) {
    case 0: return plat::Format("%d", static_cast<int>(row + 1));
    case 1: return plat::Format("%s-%s-%s", part(0, 4), part(4, 2), part(6, 2));
    case 2: return plat::Format("%s:%s:%s", part(8, 2), part(10, 2), part(12, 2));
    case 3: return r.JobName;
    case 4: return r.Master != 0 ? "[필수]" : r.CompCode;
    case 5: return r.CompName;
    case 6: return GroupThousands(r.ZipSize);
    default: return {};
  }
}

void ForeverModel::Toggle(size_t row) {
  if (row < rows_.size()) rows_[row].Checked = rows_[row].Checked ? 0 : 1;
}

void ForeverModel::TickRows(const std::vector<size_t>& rows) {
  for (size_t row : rows)
    if (row < rows_.size()) rows_[row].Checked = 1;
}

std::string ForeverModel::TickAll(const std::string& buttonText) {
  // The button's own text is the state: it names the action to do now, and the opposite text is
  // returned for the next press.
  bool tick = buttonText == kTickAll;
  for (auto& r : rows_) r.Checked = tick ? 1 : 0;
  return tick ? kUntickAll : kTickAll;
}

std::vector<int> ForeverModel::TickedSeqs() const {
  std::vector<int> seqs;
  for (const auto& r : rows_)
    if (r.Checked) seqs.push_back(r.Seq);
  return seqs;
}

ForeverModel::RemoveResult ForeverModel::Remove() {
  auto seqs = TickedSeqs();
  if (seqs.empty()) return RemoveResult::NothingTicked;
  std::vector<VaultorySync::SqlStatement> statements;
  for (int seq : seqs) {
    // Each statement binds its own time and Seq; all go to DBExecuteSQL in a single call.
    statements.push_back({"update BACKUP_START_LOG_DETAIL set ForeverYN = 0, LastDt = ? where Seq = ?",
                          {db_.GetLocalTime(), static_cast<int64_t>(seq)}});
  }
  return db_.DBExecuteSQL(statements) ? RemoveResult::Removed : RemoveResult::Failed;
}

}  // namespace vaultory
