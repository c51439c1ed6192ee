// The payloads of the copy-data commands the agent's window takes (the backup list of commands 1
// and 8, the restore list of command 3). The first byte chooses the list. A list taken must fit
// the payload and read the same once the console's encoding writes it again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "DataBackup/Steward/host/CopyData.h"
#include "libs/Bridgeway/Bridgeway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> payload(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto list = steward::ParseBackupList(payload);
    if (!list) return 0;
    if (8 + 8 * list->size() > payload.size()) abort();
    std::vector<VoBackUp::BackUpList> items;
    for (const auto& i : *list) items.push_back({i.JobDetailSeq, i.permanent});
    auto again = steward::ParseBackupList(CBridgeway::EncodeBackupList(items));
    if (!again || again->size() != list->size()) abort();
    for (size_t i = 0; i < list->size(); ++i)
      if ((*again)[i].JobDetailSeq != (*list)[i].JobDetailSeq || (*again)[i].permanent != (*list)[i].permanent) abort();
  } else {
    auto seqs = steward::ParseRestoreList(payload);
    if (!seqs) return 0;
    if (4 + 4 * seqs->size() > payload.size()) abort();
    auto again = steward::ParseRestoreList(CBridgeway::EncodeRestoreList(*seqs));
    if (!again || *again != *seqs) abort();
  }
  return 0;
}
