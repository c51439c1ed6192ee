/*
 * Decodes command payloads made of little-endian 32-bit words into vectors. Both parsers have
 * Count check the length first, so the unchecked indexing in U32 stays inside the payload.
 */
#include "DataBackup/Steward/host/CopyData.h"

namespace steward {

namespace {

uint32_t U32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 | uint32_t{d[at + 3]} << 24;
}

// The count at the start, when it is not negative and `itemSize`-byte items after `head` bytes fit.
std::optional<size_t> Count(std::span<const uint8_t> d, size_t head, size_t itemSize) {
  if (d.size() < head) return std::nullopt;
  uint32_t raw = U32(d, 0);
  if (raw > 0x7fffffffu) return std::nullopt;  // a negative int32
  size_t n = raw;
  // Dividing the room left avoids a product that could overflow a 32-bit size_t. With 24 bytes,
  // head 8 and itemSize 8, n may be at most 2.
  if (n > (d.size() - head) / itemSize) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::vector<ManualBackUpItem>> ParseBackupList(std::span<const uint8_t> data) {
  auto n = Count(data, 8, 8);
  if (!n) return std::nullopt;
  std::vector<ManualBackUpItem> out(*n);
  for (size_t i = 0; i < *n; ++i) {
    // Bytes 4 to 7 of the head are skipped; item 1 has its JobDetailSeq at 16 and its permanent at
    // 20.
    out[i].JobDetailSeq = static_cast<int32_t>(U32(data, 8 + 8 * i));
    out[i].permanent = static_cast<int32_t>(U32(data, 12 + 8 * i));
  }
  return out;
}

std::optional<std::vector<uint32_t>> ParseRestoreList(std::span<const uint8_t> data) {
  auto n = Count(data, 4, 4);
  if (!n) return std::nullopt;
  std::vector<uint32_t> out(*n);
  for (size_t i = 0; i < *n; ++i) out[i] = U32(data, 4 + 4 * i);
  return out;
}

}  // namespace steward
