/*
 * Creates, reads and writes one fixed-size record in a named shared block, moving the record whole
 * each time.
 */
#include "common/Heartbeat.h"

namespace vo {

std::unique_ptr<plat::SharedBlock> CreateHeartbeat(std::string_view name, int* error) {
  return plat::SharedBlock::Create(name, sizeof(HeartbeatRecord), nullptr, error);
}

int ReadHeartbeat(std::string_view name, HeartbeatRecord* out) {
  // A null `out` gets the same 0 as an absent block.
  if (out == nullptr) return 0;
  *out = HeartbeatRecord{};
  return plat::ReadWholeBlock(name, out, sizeof(HeartbeatRecord));
}

int WriteHeartbeat(std::string_view name, const HeartbeatRecord& record) {
  return plat::WriteWholeBlock(name, &record, sizeof(HeartbeatRecord));
}

}  // namespace vo
