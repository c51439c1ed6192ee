/*
 * Turns the jobs and their details into rows, keeps a tick and a status for each, and carries a
 * backup run from the list of ticked rows to the final texts. Fill comes first, because the other
 * methods work on its rows and on the map from detail number to row. StartList then clears the
 * traces of the last run, Apply moves the rows with each poll, and Finish settles them. rows_ and
 * states_ run in parallel, so one index must always mean the same row in both.
 */
#include "DataBackup/Vaultory/model/BackupModel.h"

#include <algorithm>

namespace vaultory {

namespace {
const SlotRule kArchive{"압축중", nullptr, 0, 0, "압축완료"};
const SlotRule kUpload{"전송중", "전송완료", 100, 50, nullptr};
}  // namespace

void BackupModel::Fill(const std::vector<VaultorySync::Job>& jobs,
                       const VaultorySync::CVaultorySync::DetailMap& details) {
  rows_.clear();
  states_.clear();
  rowOfKey_.clear();
  allTicked_ = false;
  manualRun_ = false;
  notes_.clear();
  archive_ = upload_ = {};
  for (const VaultorySync::Job& job : jobs) {
    // A job without an entry in the details map gets no row.
    auto d = details.find(job.Seq);
    if (d == details.end()) continue;
    for (const VaultorySync::JobDetail& jd : d->second) {
      BackupRow row;
      row.JobSeq = job.Seq;
      row.type = job.Type;
      row.master = jd.Master;
      row.jobName = job.JobName;
      if (job.Type == 0 || job.Type == 1) {
        row.key = jd.Seq;
        row.code = jd.Master != 0 ? "[필수]" : jd.CompCode == "AGT" ? "세무대리" : jd.CompCode;
        row.name = jd.CompName;
      } else if (job.Type == 3 || job.Type == 4) {
        row.key = jd.Seq;
        row.code = jd.CompCode;
        row.name = jd.CompName;
      } else {
        // These types leave code and name empty, which is why NoteOf falls back on the job name.
        row.key = d->second.front().Seq;
      }
      rowOfKey_[row.key] = static_cast<int>(rows_.size());
      rows_.push_back(row);
      RowState state;
      state.checked = jd.UseYN != 0;
      states_.push_back(state);
    }
  }
}

int BackupModel::RowOfKey(int key) const {
  auto it = rowOfKey_.find(key);
  return it == rowOfKey_.end() ? -1 : it->second;
}

// Any mode other than 0 and 2 reaches the last two branches, where a type 0 row that is not a
// master keeps its tick.
void BackupModel::SelectRowsByMode(int mode) {
  mode_ = mode;
  for (int i = 0; i < Count(); ++i) {
    if (mode == 0) states_[i].checked = true;
    else if (mode == 2) states_[i].checked = false;
    else if (rows_[i].type != 0) states_[i].checked = false;
    else if (rows_[i].master != 0) states_[i].checked = true;
  }
}

void BackupModel::MarkRunning(const std::vector<int>& detailSeqs) {
  for (int i = 0; i < Count(); ++i)
    states_[i].checked = std::find(detailSeqs.begin(), detailSeqs.end(), rows_[i].key) != detailSeqs.end();
}

bool BackupModel::Toggle(int row, bool polling) {
  if (polling || row < 0 || row >= Count()) return false;
  states_[row].checked = !states_[row].checked;
  return true;
}

// The flag is flipped, not worked out from the rows: after ticking every row by hand, the first
// call still ticks all.
bool BackupModel::TickAll() {
  allTicked_ = !allTicked_;
  for (RowState& s : states_) s.checked = allTicked_;
  return allTicked_;
}

void BackupModel::TickRows(const std::vector<int>& rows) {
  for (int r : rows)
    if (r >= 0 && r < Count()) states_[r].checked = true;
}

std::vector<VoBackUp::BackUpList> BackupModel::StartList(bool permanent) {
  std::vector<VoBackUp::BackUpList> list;
  archive_ = upload_ = {};
  notes_.clear();
  for (int i = 0; i < Count(); ++i) {
    states_[i].status.clear();
    states_[i].progress = 0;
    states_[i].settled = false;
    if (states_[i].checked) list.push_back({rows_[i].key, permanent ? 1 : 0});
  }
  // Finish needs to know whether this page started the run; an empty list starts none.
  manualRun_ = !list.empty();
  return list;
}

std::vector<int> BackupModel::Apply(const VoBackUp::MapInfo& info, int focused, int* follow) {
  std::vector<int> changed;
  *follow = -1;
  for (int slot = 0; slot < 3; ++slot) {
    const VoBackUp::ProgressSlot& s = info.slots[slot];
    if (s.state != 1) continue;
    SlotEffect e = ApplySlot(states_, rowOfKey_, s.JobDetailSeq, s.percent, kArchive, archive_);
    // A detail number without a row here is passed over.
    if (e.row < 0) continue;
    changed.insert(changed.end(), e.changed.begin(), e.changed.end());
    // A later slot replaces the choice of an earlier one, and the upload is handled last, so its
    // row wins.
    if (focused != e.row && e.sameAsLast) *follow = e.row;
  }
  const VoBackUp::ProgressSlot& up = info.slots[3];
  if (up.state == 1) {
    SlotEffect e = ApplySlot(states_, rowOfKey_, up.JobDetailSeq, up.percent, kUpload, upload_);
    if (e.row >= 0) {
      changed.insert(changed.end(), e.changed.begin(), e.changed.end());
      if (focused != e.row) *follow = e.row;
    }
  }
  return changed;
}

std::string BackupModel::NoteOf(int row) const {
  if (row < 0 || row >= Count() || states_[row].status != kBackupResults.failed) return {};
  auto it = notes_.find(rows_[row].key);
  if (it == notes_.end()) return {};
  const BackupRow& r = rows_[row];
  const std::string& name = r.name.empty() ? r.jobName : r.name;
  return name.empty() ? it->second : name + ": " + it->second;
}

// A non-zero result, or a run without detail results, gives one result to all rows. Otherwise each
// row is looked up by its key. With rows 10 and 11 and results {10: 0}, row 10 gets 0; row 11 gets
// -1 if this page started the run, and no result if it did not.
void BackupModel::Finish(int result, const std::map<int, int>& runResults) {
  if (result != 0 || runResults.empty()) {
    SettleRows(states_, result, kBackupResults);
    return;
  }
  SettleRows(
      states_, 0, kBackupResults,
      [&](int row) -> std::optional<int> {
        auto it = runResults.find(rows_[row].key);
        if (it != runResults.end()) return it->second;
        if (manualRun_) return -1;
        return std::nullopt;
      },
      !manualRun_);
}

}  // namespace vaultory
