#pragma once
// The restore page without a display: the successful backups of a date range as rows, the kind
// filter, ticking with the master rule, the restore list, the rows following the agent's restore
// slots (download 5, extraction 4), and the cancel flag.
#include <map>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/ProgressRows.h"

namespace vaultory {

struct KindEntry {
  std::string text;
  int kind;  // item data: -1 every kind
};
// "전체" (-1), then the named kinds among `kinds` in their order; other kinds get no entry.
std::vector<KindEntry> KindEntries(const std::vector<int>& kinds);
// The entry to select after the entries were rebuilt: the one of the same kind, else 0.
int EntryOfKind(const std::vector<KindEntry>& entries, int kind);

struct HistoryQuery {
  int from = 0, to = 0;  // yyyyMMdd
  std::string search;    // trimmed
  int kind = -1;
};
HistoryQuery MakeQuery(int fromY, int fromM, int fromD, int toY, int toM, int toD, const std::string& search,
                       int kind);

// The cell texts of a history row (columns 0-7; 3 is the job name beside the check box).
std::string RestoreCell(const VaultorySync::JobHistory& row, int index, int column);

class RestoreModel {
 public:
  void Query(VaultorySync::CVaultorySync& db, const HistoryQuery& q);
  void SetRows(std::vector<VaultorySync::JobHistory> rows);
  int Count() const { return static_cast<int>(rows_.size()); }
  const VaultorySync::JobHistory& Row(int i) const { return rows_[i]; }
  const RowState& State(int i) const { return states_[i]; }
  // Bumped by every query: a poll of an older generation is dropped.
  int Generation() const { return generation_; }

  void Toggle(int row);
  void TickRows(const std::vector<int>& rows);
  // Button 1015: true when it then reads "전체취소" (the master rule applied).
  bool TickAll();
  bool AllTicked() const { return allTicked_; }

  std::vector<uint32_t> StartList();
  std::vector<int> Apply(const VoBackUp::MapInfo& info, int focused, int* follow);
  void Finish(int result);

  // The cancel flag: set only while a restore runs, cleared by a start and by the end.
  void SetRunning(bool running) { running_ = running; }
  bool Running() const { return running_; }
  // The cancel button: true when a running restore is to be stopped.
  bool Cancel();
  bool CancelRequested() const { return cancel_; }

 private:
  std::vector<VaultorySync::JobHistory> rows_;
  std::vector<RowState> states_;
  std::map<int, int> rowOfKey_;
  bool allTicked_ = false;
  bool running_ = false, cancel_ = false;
  int generation_ = 0;
  SlotMemory download_, extract_;
};

inline constexpr ResultTexts kRestoreResults{"복원완료", "복원실패", "복원취소"};

}  // namespace vaultory
