#include "common/Heartbeat.h"

#include <cstring>

namespace vo {

std::unique_ptr<plat::SharedBlock> CreateHeartbeat(std::string_view name) {
  return plat::SharedBlock::Create(name, sizeof(HeartbeatRecord));
}

int ReadHeartbeat(std::string_view name, HeartbeatRecord* out) {
  if (out == nullptr) return 0;
  *out = HeartbeatRecord{};
  auto block = plat::SharedBlock::Open(name, sizeof(HeartbeatRecord));
  if (!block) return 0;
  std::memcpy(out, block->Data(), sizeof(HeartbeatRecord));
  return 1;
}

int WriteHeartbeat(std::string_view name, const HeartbeatRecord& record) {
  auto block = plat::SharedBlock::Open(name, sizeof(HeartbeatRecord));
  if (!block) return 0;
  std::memcpy(block->Data(), &record, sizeof(HeartbeatRecord));
  return 1;
}

}  // namespace vo
