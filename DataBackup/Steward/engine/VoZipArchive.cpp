/*
 * Turns a progress record into fixed little-endian bytes and back, and moves those bytes in and
 * out of a named shared block. Reads and writes open the block by name on every call, so they act
 * on whichever block exists at that moment; the creation path alone keeps a handle, in OwnBlock.
 * Two mutexes divide the work: g_ownMu covers that handle, BlockLock covers the bytes. The
 * Unlocked helpers expect their caller to hold BlockLock, which lets ModifyProgressBlock span a
 * read and a write with one acquisition.
 */
#include "DataBackup/Steward/engine/VoZipArchive.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/FileLog.h"
#include "platform/shm.h"

namespace steward {
namespace {

// Shifting an unsigned copy keeps negative values well defined and the byte order independent of
// the machine: -2 is stored as FE FF FF FF.
void PutI32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t GetI32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(u);
}
void PutF64(uint8_t* p, double d) {
  uint64_t u;
  // memcpy takes the bit pattern without breaking the aliasing rules; GetF64 reverses it, so a
  // double survives the round trip bit for bit.
  std::memcpy(&u, &d, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
double GetF64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// The mutex is not recursive, so a change callback must not call the block functions below: it
// already runs with this lock held.
std::mutex& BlockLock() {
  static std::mutex m;
  return m;
}

// The agent's own block, held for the life of the process.
std::mutex g_ownMu;
std::unique_ptr<plat::SharedBlock>& OwnBlock() {
  static std::unique_ptr<plat::SharedBlock> block;
  return block;
}

int32_t ReadUnlocked(std::string_view name, VoBackUp::MapInfo& info) {
  info = VoBackUp::MapInfo{};
  auto block = plat::SharedBlock::Open(name, kProgressBlockSize);
  if (!block) return 0;
  uint8_t bytes[kProgressBlockSize];
  std::memcpy(bytes, block->Data(), kProgressBlockSize);
  info = DecodeMapInfo(bytes);
  return 1;
}

int32_t WriteUnlocked(std::string_view name, const VoBackUp::MapInfo& info) {
  auto block = plat::SharedBlock::Open(name, kProgressBlockSize);
  if (!block) return 0;
  uint8_t bytes[kProgressBlockSize];
  EncodeMapInfo(info, bytes);
  std::memcpy(block->Data(), bytes, kProgressBlockSize);
  return 1;
}

}  // namespace

void EncodeMapInfo(const VoBackUp::MapInfo& info, uint8_t out[kProgressBlockSize]) {
  std::memset(out, 0, kProgressBlockSize);
  PutI32(out + 0, info.backupState);
  PutI32(out + 4, info.restoreState);
  PutI32(out + 8, info.runSeq);
  PutI32(out + 12, info.restoreKey);
  for (int i = 0; i < 6; ++i) {
    // Slots follow the 16 header bytes at 24 bytes each: slot 3 starts at 16 + 72 = 88, and slot 5
    // ends at exactly 160. DecodeMapInfo must keep the same offsets.
    uint8_t* s = out + 16 + 24 * i;
    const auto& slot = info.slots[i];
    PutI32(s + 0, slot.state);
    PutI32(s + 4, slot.JobSeq);
    PutI32(s + 8, slot.JobDetailSeq);
    PutI32(s + 12, slot.key);
    PutF64(s + 16, slot.percent);
  }
}

VoBackUp::MapInfo DecodeMapInfo(const uint8_t in[kProgressBlockSize]) {
  VoBackUp::MapInfo info;
  info.backupState = GetI32(in + 0);
  info.restoreState = GetI32(in + 4);
  info.runSeq = GetI32(in + 8);
  info.restoreKey = GetI32(in + 12);
  for (int i = 0; i < 6; ++i) {
    const uint8_t* s = in + 16 + 24 * i;
    auto& slot = info.slots[i];
    slot.state = GetI32(s + 0);
    slot.JobSeq = GetI32(s + 4);
    slot.JobDetailSeq = GetI32(s + 8);
    slot.key = GetI32(s + 12);
    slot.percent = GetF64(s + 16);
  }
  return info;
}

bool CreateProgressBlock(std::string_view name, int* error) {
  std::lock_guard<std::mutex> lock(g_ownMu);
  if (error != nullptr) *error = 0;
  // A handle already held ends the call whatever name is passed, so a process keeps at most one
  // block.
  if (OwnBlock()) return true;
  plat::SharedBlock::CreateResult result;
  int err = 0;
  auto block = plat::SharedBlock::Create(name, kProgressBlockSize, &result, &err);
  if (block) {
    // A block left by a dead agent comes back zeroed from Create; say so in the log.
    OwnBlock() = std::move(block);
    return true;
  }
  if (result == plat::SharedBlock::CreateResult::AlreadyExists) return true;  // a live agent holds it
  if (error != nullptr) *error = err;
  return false;
}

void ReleaseProgressBlockForTest() {
  std::lock_guard<std::mutex> lock(g_ownMu);
  OwnBlock().reset();
}

int32_t WriteProgressBlock(std::string_view name, const VoBackUp::MapInfo& info) {
  std::lock_guard<std::mutex> lock(BlockLock());
  return WriteUnlocked(name, info);
}

int32_t ReadProgressBlock(std::string_view name, VoBackUp::MapInfo& info) {
  std::lock_guard<std::mutex> lock(BlockLock());
  return ReadUnlocked(name, info);
}

bool ModifyProgressBlock(const std::function<void(VoBackUp::MapInfo&)>& change, std::string_view name) {
  std::lock_guard<std::mutex> lock(BlockLock());
  VoBackUp::MapInfo info;
  if (!ReadUnlocked(name, info)) return false;
  change(info);
  return WriteUnlocked(name, info) == 1;
}

void ClearUploadSlot(VoBackUp::MapInfo& info) {
  auto& slot = info.slots[kUploadSlot];
  slot.state = 0;
  slot.JobSeq = 0;
  slot.JobDetailSeq = 0;
  slot.percent = 0.0;
}

// A missing block is no error here; the false that comes back is dropped.
void ResetUploadSlot() { ModifyProgressBlock(ClearUploadSlot); }

double ProgressPercent(double done, double total) {
  // An infinite or NaN operand gives 0 as well. Otherwise 50 of 200 gives 25, and 300 of 200 gives
  // 150, cut to 100 below.
  if (!(total > 0) || !std::isfinite(total) || !std::isfinite(done)) return 0.0;
  double p = done * 100.0 / total;
  if (p < 0) return 0.0;
  if (p > 100) return 100.0;
  return p;
}

}  // namespace steward
