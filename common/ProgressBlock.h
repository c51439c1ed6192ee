#pragma once
// The 160-byte progress block "VoZipArchive": the agent publishes its backup and restore state
// in it, the console only reads it. One definition of the layout for both sides.
//
//   offset 0   int32 backup state (0 none, 1 scheduled/mode/web run, 2 manual or immediate run)
//   offset 4   int32 restore state (0 none, 1 restoring)
//   offset 8   int32 run Seq of the running backup (0 while none is numbered)
//   offset 12  int32 restore key
//   offset 16  6 slots of 24 bytes: state, JobSeq, JobDetailSeq, key (int32 each), percent (double)
// Slots 0-2 archive workers, 3 upload, 4 restore extraction, 5 restore download. Little-endian.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/shm.h"

namespace VoBackUp {

inline constexpr const char* kProgressBlockName = "VoZipArchive";
inline constexpr int kSlotCount = 6;

struct ProgressSlot {
  int32_t state = 0;  // 1 working, 0 free
  int32_t JobSeq = 0;
  int32_t JobDetailSeq = 0;
  int32_t key = 0;
  double percent = 0.0;
};
static_assert(sizeof(ProgressSlot) == 24, "a progress slot is 24 bytes");

struct MapInfo {
  int32_t backupState = 0;
  int32_t restoreState = 0;
  int32_t runSeq = 0;
  int32_t restoreKey = 0;
  ProgressSlot slots[kSlotCount];
};
static_assert(sizeof(MapInfo) == 160, "the progress block is 160 bytes");
static_assert(offsetof(MapInfo, slots) == 16, "slots start at offset 16");

// One job detail of a manual backup as the console passes it to the agent (8 bytes).
struct BackUpList {
  int32_t JobDetailSeq = 0;
  int32_t permanent = 0;  // low 16 bits become the run detail's ForeverYN
};
static_assert(sizeof(BackUpList) == 8, "a backup list item is 8 bytes");

// Creates the block zero-filled (the agent, once for its life); a stale block is reset.
// nullptr when a live agent already holds it or on failure.
std::unique_ptr<plat::SharedBlock> CreateProgressBlock(std::string_view name = kProgressBlockName);
// Whole-block copies. 1 done; 0 when the block is absent (a read then leaves the record zero).
int ReadProgressBlock(std::string_view name, MapInfo* out);
int WriteProgressBlock(std::string_view name, const MapInfo& record);

}  // namespace VoBackUp
