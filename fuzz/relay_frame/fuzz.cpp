// The remote-support relay's frames as they arrive on the socket: a stream split into frames,
// each read as a package, and the support ID taken from a reply. A package written back from
// what was read must read the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "VNC/Assistline/RelayProtocol.h"

using namespace assistline::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> stream(data, size);
  while (!stream.empty()) {
    FrameRead f = ReadFrame(stream);
    if (f.status != FrameRead::Status::Frame) return 0;
    if (f.consumed == 0 || f.consumed > stream.size()) abort();
    auto frame = stream.first(f.consumed);
    if (auto pkg = ParsePackage(frame)) {
      SupportIdOf(*pkg);
      auto again = CreatePackage(pkg->code, pkg->items);
      if (!again.empty()) {
        auto back = ParsePackage(again);
        if (!back || back->code != pkg->code) abort();
      }
    }
    stream = stream.subspan(f.consumed);
  }
  return 0;
}
