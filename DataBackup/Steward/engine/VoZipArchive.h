#pragma once
// The shared progress block "VoZipArchive": 160 bytes, little-endian, that the agent writes and
// the console reads. Inside the agent every change is a whole-block read-modify-write under one
// process-wide lock, so that two threads' cycles never interleave.
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/ProgressBlock.h"  // the layout: VoBackUp::MapInfo and its slots

namespace steward {

inline constexpr const char* kProgressBlockName = VoBackUp::kProgressBlockName;
inline constexpr size_t kProgressBlockSize = 160;

// Slot owners.
inline constexpr int kArchiveSlots = 3;   // 0..2: archive workers by position
inline constexpr int kUploadSlot = 3;
inline constexpr int kExtractSlot = 4;
inline constexpr int kDownloadSlot = 5;

// Byte form of the record (little-endian, as the console reads it).
void EncodeMapInfo(const VoBackUp::MapInfo& info, uint8_t out[kProgressBlockSize]);
VoBackUp::MapInfo DecodeMapInfo(const uint8_t in[kProgressBlockSize]);

// Creates the block for the life of the process (idempotent; a block left by a dead agent is
// reset to zeros, a block that a live agent holds is kept as it is). True when this process or
// another live one holds it afterwards; `error` gets the errno of a block that could not be made
// (ENOSPC: no room for it), and a later call tries again.
bool CreateProgressBlock(std::string_view name = kProgressBlockName, int* error = nullptr);
// Drops this process's own block (tests of a restarted agent).
void ReleaseProgressBlockForTest();

// 1 written, 0 the block does not exist.
int32_t WriteProgressBlock(std::string_view name, const VoBackUp::MapInfo& info);
// 1 read, 0 not available (the record is then all zero).
int32_t ReadProgressBlock(std::string_view name, VoBackUp::MapInfo& info);

// One whole-block read-modify-write under the agent's block lock: `change` sees the current
// record and edits it; nothing happens (false) when the block does not exist.
bool ModifyProgressBlock(const std::function<void(VoBackUp::MapInfo&)>& change,
                         std::string_view name = kProgressBlockName);

// Empties the upload slot (its key stays): a run or an upload starting never shows the last
// upload's figures.
void ClearUploadSlot(VoBackUp::MapInfo& info);
// The same as one read-modify-write of the block.
void ResetUploadSlot();

// Percent of done over total for a progress slot: 0 when total is 0 (never NaN), clamped to 0..100.
double ProgressPercent(double done, double total);

}  // namespace steward
