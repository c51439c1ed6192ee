#pragma once
// The backup page without a display: the rows of every company, folder or database the jobs
// back up, selection by mode, the backup list, and the rows following the agent's progress
// block (archive slots 0-2, upload slot 3).
#include <map>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/ProgressRows.h"

namespace vaultory {

struct BackupRow {
  int key = 0;  // job-detail Seq
  int JobSeq = 0;
  int type = 0;
  int master = 0;
  std::string jobName, code, name;
};

class BackupModel {
 public:
  void Fill(const std::vector<VaultorySync::Job>& jobs, const VaultorySync::CVaultorySync::DetailMap& details);
  int Count() const { return static_cast<int>(rows_.size()); }
  const BackupRow& Row(int i) const { return rows_[i]; }
  const RowState& State(int i) const { return states_[i]; }
  int RowOfKey(int key) const;

  // 0 every row; 1 the Ledgera rows (masters ticked, companies as they are); 2 none.
  void SelectRowsByMode(int mode);
  int Mode() const { return mode_; }
  // Ticks exactly the rows of the running run.
  void MarkRunning(const std::vector<int>& detailSeqs);
  // A click on a row's check box; refused while polling.
  bool Toggle(int row, bool polling);
  // Button 1015: true when it then reads "전체취소".
  bool TickAll();
  bool AllTicked() const { return allTicked_; }
  void TickRows(const std::vector<int>& rows);

  // The start: every row's status emptied; the ticked rows as the backup list.
  std::vector<VoBackUp::BackUpList> StartList(bool permanent);
  // One poll of the block; returns the rows changed and sets *follow to the row to select (-1 none).
  std::vector<int> Apply(const VoBackUp::MapInfo& info, int focused, int* follow);
  // Final texts: 1 failed, 2 cancelled, 0 polling ended: each row its own result from the run's
  // detail results when there are any (a row sent by this page's start but missing from the run
  // failed; after a run the agent started, rows outside it keep their texts).
  void Finish(int result, const std::map<int, int>& runResults = {});
  // The agent's notes of the run's details (key -> why it failed); a failed row shows its note.
  void SetNotes(std::map<int, std::string> notes) { notes_ = std::move(notes); }
  // The note of a row that failed ("" when none): "job: note".
  std::string NoteOf(int row) const;

 private:
  std::vector<BackupRow> rows_;
  std::vector<RowState> states_;
  std::map<int, int> rowOfKey_;
  int mode_ = 0;
  bool allTicked_ = false;
  bool manualRun_ = false;
  SlotMemory archive_, upload_;
  std::map<int, std::string> notes_;
};

inline constexpr ResultTexts kBackupResults{"백업완료", "백업실패", "백업취소"};
inline constexpr const char* kNothingTicked = "백업할 항목을 선택하세요.";

}  // namespace vaultory
