#include "common/ProgressBlock.h"

#include <cstring>

namespace VoBackUp {

std::unique_ptr<plat::SharedBlock> CreateProgressBlock(std::string_view name) {
  return plat::SharedBlock::Create(name, sizeof(MapInfo));
}

int ReadProgressBlock(std::string_view name, MapInfo* out) {
  if (out == nullptr) return 0;
  *out = MapInfo{};
  auto block = plat::SharedBlock::Open(name, sizeof(MapInfo));
  if (!block) return 0;
  std::memcpy(out, block->Data(), sizeof(MapInfo));
  return 1;
}

int WriteProgressBlock(std::string_view name, const MapInfo& record) {
  auto block = plat::SharedBlock::Open(name, sizeof(MapInfo));
  if (!block) return 0;
  std::memcpy(block->Data(), &record, sizeof(MapInfo));
  return 1;
}

}  // namespace VoBackUp
