/*
 * Turns progress slots and final results into the status and percent of list rows. ApplySlot runs
 * repeatedly during a job, with SlotMemory carrying the slot's last row between calls; SettleRows
 * then closes the ticked rows once.
 */
#include "DataBackup/Vaultory/model/ProgressRows.h"

#include "platform/text.h"

namespace vaultory {

std::string ProgressCellText(double progress) {
  // The fraction is cut off, so 0.9 shows nothing and 99.9 shows 99%.
  int whole = static_cast<int>(progress);
  return whole == 0 ? std::string() : plat::Format("%d%%", whole);
}

SlotEffect ApplySlot(std::vector<RowState>& states, const std::map<int, int>& rowOfKey, int key, double percent,
                     const SlotRule& rule, SlotMemory& memory) {
  SlotEffect e;
  auto it = rowOfKey.find(key);
  // An unknown key or a stale row index returns row -1 and leaves the memory untouched.
  if (it == rowOfKey.end() || it->second < 0 || it->second >= static_cast<int>(states.size())) return e;
  e.row = it->second;
  e.sameAsLast = memory.last == e.row;
  if (rule.earlierDone != nullptr && memory.last >= 0 && memory.last != e.row &&
      memory.last < static_cast<int>(states.size())) {
    states[memory.last].status = rule.earlierDone;
    states[memory.last].progress = rule.earlierProgress;
    e.changed.push_back(memory.last);
  }
  memory.last = e.row;
  RowState& row = states[e.row];
  row.status = rule.doneAt100 != nullptr && percent == 100.0 ? rule.doneAt100 : rule.working;
  // Each slot covers half the bar: base 50 at 40 percent gives 70.
  row.progress = rule.base + percent * 0.5;
  e.changed.push_back(e.row);
  return e;
}

void SettleRows(std::vector<RowState>& states, int result, const ResultTexts& texts,
                const std::function<std::optional<int>(int)>& ownResult, bool skipUnknown) {
  for (size_t i = 0; i < states.size(); ++i) {
    RowState& row = states[i];
    if (!row.checked || row.settled) continue;
    int r = result;
    if (ownResult) {
      std::optional<int> own = ownResult(static_cast<int>(i));
      // Maps the row's own code to the shared scale: 1 becomes 0 (done), -2 becomes 2 (cancelled),
      // others 1 (failed).
      if (own) r = *own == 1 ? 0 : *own == -2 ? 2 : 1;
      else if (skipUnknown) continue;
    }
    row.status = r == 0 ? texts.done : r == 1 ? texts.failed : texts.cancelled;
    row.progress = r == 0 ? 100.0 : 0.0;
    row.settled = true;
  }
}

}  // namespace vaultory
