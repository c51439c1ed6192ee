#pragma once
// Rows that follow the agent's progress block: the backup and restore pages' shared rules. A
// slot's key finds its row; the row shows the slot's work and percent, and the row the slot
// worked on before it is marked done. Each row ends with its own result.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ProgressBlock.h"

namespace vaultory {

struct RowState {
  bool checked = false;
  std::string status;
  double progress = 0.0;  // 0 to 100
  bool settled = false;   // has its final result for this run
};

// The progress cell's text: "%d%%" of the whole percent, empty at 0.
std::string ProgressCellText(double progress);

struct SlotRule {
  const char* working;       // status while the slot works on the row
  const char* earlierDone;   // status of the row the slot left (nullptr: none)
  double earlierProgress;    // its progress then
  double base;               // progress = base + percent × 0.5
  const char* doneAt100;     // status when the percent is exactly 100 (nullptr: none)
};

// The row a slot worked on last (-1 none) and the focused row, shared by the pages.
struct SlotMemory {
  int last = -1;
};

// Applies one working slot to the rows (key → row through rowOfKey).
struct SlotEffect {
  int row = -1;             // the slot's row (-1: no row for its key)
  bool sameAsLast = false;  // the slot was on this row at the previous sighting too
  std::vector<int> changed;
};
SlotEffect ApplySlot(std::vector<RowState>& states, const std::map<int, int>& rowOfKey, int key, double percent,
                           const SlotRule& rule, SlotMemory& memory);

// What the backup and restore pages say under the list when a start finds no agent.
inline constexpr const char* kAgentNotRunning =
    "Steward 에이전트가 실행되고 있지 않아 시작할 수 없습니다. 에이전트를 다시 시작하세요.";

// Final texts: 0 done, 1 failed, else cancelled.
struct ResultTexts {
  const char* done;
  const char* failed;
  const char* cancelled;
};
// Each ticked row not yet settled takes `result` (or, when ownResult gives one for the row, its
// own: 1 done, -2 cancelled, else failed; rows it gives none for stay as they are when
// skipUnknown). Settled rows keep their result until the next start.
void SettleRows(std::vector<RowState>& states, int result, const ResultTexts& texts,
                const std::function<std::optional<int>(int row)>& ownResult = {}, bool skipUnknown = false);

}  // namespace vaultory
