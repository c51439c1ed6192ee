/*
 * Creates the shared progress record and copies it in and out by name, whole each time.
 */
#include "common/ProgressBlock.h"

namespace VoBackUp {

std::unique_ptr<plat::SharedBlock> CreateProgressBlock(std::string_view name) {
  return plat::SharedBlock::Create(name, sizeof(MapInfo));
}

int ReadProgressBlock(std::string_view name, MapInfo* out) {
  // A null record gets the same 0 as an absent block.
  if (out == nullptr) return 0;
  *out = MapInfo{};
  return plat::ReadWholeBlock(name, out, sizeof(MapInfo));
}

int WriteProgressBlock(std::string_view name, const MapInfo& record) {
  return plat::WriteWholeBlock(name, &record, sizeof(MapInfo));
}

}  // namespace VoBackUp
