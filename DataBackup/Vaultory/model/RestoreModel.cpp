/*
 * Holds the restore list and carries its rows from query to final result. SetRows replaces the
 * rows and all state tied to them, ticking picks what StartList hands out, Apply moves rows along
 * with the agent's slots, and Finish settles them. rows_ and states_ run in parallel by index, and
 * rowOfKey_ leads from a history Seq to that index.
 */
#include "DataBackup/Vaultory/model/RestoreModel.h"

#include <set>

#include "platform/text.h"

namespace vaultory {

namespace {
// Download fills 0 to 50 and extraction 50 to 100, so a row left by the download slot rests at 50
// until extraction reaches it.
const SlotRule kDownload{"전송중", "전송완료", 50, 0, nullptr};
const SlotRule kExtract{"압축해제중", "압축해제완료", 100, 50, nullptr};

// A start past the end gives an empty string instead of the exception substr would throw, so short
// time texts are harmless.
std::string Slice(const std::string& s, size_t from, size_t n) { return s.size() > from ? s.substr(from, n) : ""; }

std::string Trim(const std::string& s) {
  const char* space = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(space);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}
}  // namespace

std::vector<KindEntry> KindEntries(const std::vector<int>& kinds) {
  static const char* names[] = {"Ledgera", "Quillbook", "Folder", "Folder(Sub)"};
  std::vector<KindEntry> out{{"전체", -1}};
  for (int k : kinds)
    if (k >= 0 && k <= 3) out.push_back({names[k], k});
  return out;
}

int EntryOfKind(const std::vector<KindEntry>& entries, int kind) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].kind == kind) return static_cast<int>(i);
  // Falls back to the first entry, which KindEntries makes the one for all kinds.
  return 0;
}

HistoryQuery MakeQuery(int fromY, int fromM, int fromD, int toY, int toM, int toD, const std::string& search,
                       int kind) {
  // Packs each date into one number: 2024, 3, 5 becomes 20240305.
  return {fromY * 10000 + fromM * 100 + fromD, toY * 10000 + toM * 100 + toD, Trim(search), kind};
}

std::string RestoreCell(const VaultorySync::JobHistory& row, int index, int column) {
  const std::string& t = row.Time;
  switch (column) {
    case 0: return plat::Format("%d", index + 1);
    case 1: return plat::Format("%s-%s-%s", Slice(t, 0, 4), Slice(t, 4, 2), Slice(t, 6, 2));
    case 2: return plat::Format("%s:%s:%s", Slice(t, 8, 2), Slice(t, 10, 2), Slice(t, 12, 2));
    case 3: return row.JobName;
    case 4: return row.Master != 0 ? "[필수]" : row.CompCode;
    case 5: return row.CompName;
    default: return {};
  }
}

void RestoreModel::Query(VaultorySync::CVaultorySync& db, const HistoryQuery& q) {
  std::vector<VaultorySync::JobHistory> rows;
  db.LoadJobHistory(q.from, q.to, q.search, q.kind, false, rows);
  SetRows(std::move(rows));
}

void RestoreModel::SetRows(std::vector<VaultorySync::JobHistory> rows) {
  // Raised before the rows change, so results fetched for the old list can be told apart.
  ++generation_;
  rows_ = std::move(rows);
  states_.assign(rows_.size(), RowState{});
  rowOfKey_.clear();
  download_ = extract_ = {};
  allTicked_ = false;
  // If two rows shared a Seq, the later one would receive the progress.
  for (int i = 0; i < Count(); ++i) rowOfKey_[rows_[i].Seq] = i;
}

void RestoreModel::Toggle(int row) {
  if (row >= 0 && row < Count()) states_[row].checked = !states_[row].checked;
}

void RestoreModel::TickRows(const std::vector<int>& rows) {
  for (int r : rows)
    if (r >= 0 && r < Count()) states_[r].checked = true;
}

bool RestoreModel::TickAll() {
  allTicked_ = !allTicked_;
  for (RowState& s : states_) s.checked = allTicked_;
  if (!allTicked_) return false;
  // Master rows stay ticked only if their run also has an ordinary row. Run and job are packed
  // into one key, StartSeq 12 and JobSeq 7 giving 1200007, which stays unique while JobSeq is
  // below 100000.
  std::set<long long> runs;
  for (int i = 0; i < Count(); ++i)
    if (states_[i].checked && rows_[i].Master == 0) runs.insert(rows_[i].StartSeq * 100000LL + rows_[i].JobSeq);
  for (int i = 0; i < Count(); ++i)
    if (rows_[i].Master != 0) states_[i].checked = runs.count(rows_[i].StartSeq * 100000LL + rows_[i].JobSeq) != 0;
  return true;
}

// Progress is reset on unticked rows too, and the slot memories are cleared so that the first
// sighting does not mark a row from the previous run as done.
std::vector<uint32_t> RestoreModel::StartList() {
  std::vector<uint32_t> list;
  download_ = extract_ = {};
  cancel_ = false;
  for (int i = 0; i < Count(); ++i) {
    states_[i].status.clear();
    states_[i].progress = 0;
    states_[i].settled = false;
    if (states_[i].checked) list.push_back(static_cast<uint32_t>(rows_[i].Seq));
  }
  return list;
}

std::vector<int> RestoreModel::Apply(const VoBackUp::MapInfo& info, int focused, int* follow) {
  std::vector<int> changed;
  *follow = -1;
  const struct {
    int slot;
    const SlotRule& rule;
    SlotMemory& memory;
  } order[] = {{5, kDownload, download_}, {4, kExtract, extract_}};
  // Download is applied before extraction, so when both slots are on unfocused rows, follow ends
  // up with the extraction row.
  for (const auto& o : order) {
    const VoBackUp::ProgressSlot& s = info.slots[o.slot];
    if (s.state != 1) continue;
    SlotEffect e = ApplySlot(states_, rowOfKey_, s.key, s.percent, o.rule, o.memory);
    if (e.row < 0) continue;
    changed.insert(changed.end(), e.changed.begin(), e.changed.end());
    if (focused != e.row) *follow = e.row;
  }
  return changed;
}

void RestoreModel::Finish(int result) {
  // No per-row results are passed, so the ticked rows not yet settled share this one result.
  SettleRows(states_, result, kRestoreResults);
  running_ = false;
  cancel_ = false;
}

bool RestoreModel::Cancel() {
  if (!running_) return false;
  // Only raises the request; the restore counts as running until Finish or SetRunning says
  // otherwise.
  cancel_ = true;
  return true;
}

}  // namespace vaultory
