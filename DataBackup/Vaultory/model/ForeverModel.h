#pragma once
// The permanent-backup dialog without a display: the rows, their cells, ticks, and taking the
// permanent mark off the ticked runs.
#include <map>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"

namespace vaultory {

inline constexpr const char* kForeverTitle = "영구백업 제거";
inline constexpr const char* kForeverNoSelection = "영구백업 옵션을 제거할 백업을 선택하시길 바랍니다.";
inline constexpr const char* kForeverConfirm =
    "선택된 백업의 영구백업 옵션을 제거합니다. 영구백업 옵션을 제거하면\n다시 영구백업으로 되돌릴 수는 없습니다.\n\n"
    "영구백업 옵션을 제거하시겠습니까?";
inline constexpr const char* kForeverDone = "영구백업 옵션을 제거하였습니다.";
inline constexpr const char* kForeverFailed = "영구백업 옵션을 제거하지 못했습니다. 데이타베이스를 확인하세요.";
inline constexpr const char* kTickAll = "전체선택";
inline constexpr const char* kUntickAll = "전체취소";

// "1234567" → "1,234,567"; a leading minus is kept.
std::string GroupThousands(double value);

struct ForeverColumn {
  const char* header;
  int width;
  int align;  // -1 left, 0 centre, 1 right
};
extern const ForeverColumn kForeverColumns[7];

class ForeverModel {
 public:
  explicit ForeverModel(VaultorySync::CVaultorySync& db) : db_(db) {}
  void Load();
  const std::vector<VaultorySync::JobHistory>& Rows() const { return rows_; }
  std::string Cell(size_t row, int column) const;
  bool Shaded(size_t row) const { return rows_[row].RowGroup == 0; }  // RGB(235, 255, 235)

  void Toggle(size_t row);
  // A click on a row outside its check box ticks every selected row.
  void TickRows(const std::vector<size_t>& rows);
  // The tick-all button: returns its new text.
  std::string TickAll(const std::string& buttonText);
  std::vector<int> TickedSeqs() const;

  enum class RemoveResult { NothingTicked, Removed, Failed };
  // Takes the mark off every ticked run in one transaction, each with its own write stamp.
  RemoveResult Remove();

 private:
  VaultorySync::CVaultorySync& db_;
  std::vector<VaultorySync::JobHistory> rows_;
  std::map<int, size_t> bySeq_;
};

}  // namespace vaultory
