// Bus frames as they arrive on a window's socket: a stream of frames (copy-data payloads
// included) cut at arbitrary points. Every decoded frame must encode back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/bus.h"

using namespace plat::bus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the size of the reads the stream is cut into.
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> buf;
  size_t at = 0;
  while (at < in.size() || !buf.empty()) {
    if (at < in.size()) {
      size_t n = std::min(chunk, in.size() - at);
      buf.insert(buf.end(), in.begin() + at, in.begin() + at + n);
      at += n;
    }
    DecodeResult d = DecodeFrame(buf);
    if (d.status == DecodeStatus::Bad) return 0;  // the connection is dropped
    if (d.status == DecodeStatus::NeedMore) {
      if (at >= in.size()) return 0;
      continue;
    }
    if (d.consumed < kHeaderSize || d.consumed > buf.size() || d.frame.payload.size() > kMaxPayload) abort();
    std::vector<uint8_t> again = EncodeFrame(d.frame);
    if (again.size() != d.consumed || std::memcmp(again.data(), buf.data(), again.size()) != 0) abort();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.consumed));
  }
  return 0;
}
