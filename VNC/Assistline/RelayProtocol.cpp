/*
 * Builds and reads the relay's byte frames without touching a socket. CreatePackage lays out a
 * package, and IdRequestFrame is one fixed use of it. On the way in, ReadFrame finds where the
 * next frame ends, ParsePackage turns that frame into a code and items, and SupportIdOf takes the
 * number out of the first item. Nothing is kept between calls, so the caller owns the stream
 * buffer and drops the consumed bytes itself.
 */
#include "VNC/Assistline/RelayProtocol.h"

#include <charconv>
#include <cstring>

namespace assistline::relay {

namespace {

void PutI32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must have made sure that at + 4 bytes are there. The widening
// to uint32_t before the shifts keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t GetU32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

std::vector<uint8_t> CreatePackage(int32_t code, const std::vector<PackageItem>& items) {
  // Starts at 4 for the code field, then each item adds its 4-byte header and its text. One empty
  // item gives 8.
  size_t length = 4;
  for (const auto& item : items) {
    if (item.text.size() > 0xFFFF) return {};
    length += 4 + item.text.size();
  }
  if (length > static_cast<size_t>(kMaxPayload)) return {};
  std::vector<uint8_t> frame;
  frame.reserve(9 + length);
  // The size field counts the type byte and the 4-byte L besides the payload, hence + 5: a payload
  // of 8 gives size 13 and 17 bytes on the wire.
  PutI32(frame, static_cast<uint32_t>(length + 5));
  frame.push_back(kFramePackage);
  PutI32(frame, static_cast<uint32_t>(length));
  PutI32(frame, static_cast<uint32_t>(code));
  for (const auto& item : items) {
    PutI32(frame, static_cast<uint32_t>(item.text.size()) << 16 | item.type);
    frame.insert(frame.end(), item.text.begin(), item.text.end());
  }
  return frame;
}

std::vector<uint8_t> IdRequestFrame() { return CreatePackage(kPkgIdRequest, {{static_cast<uint16_t>(kPkgIdRequest), ""}}); }

FrameRead ReadFrame(std::span<const uint8_t> stream) {
  FrameRead r;
  if (stream.size() < 4) return r;
  int32_t size = static_cast<int32_t>(GetU32(stream, 0));
  if (size < 1 || size > kMaxFrameSize) {
    r.status = FrameRead::Status::Bad;
    r.why = "frame size " + std::to_string(size) + " out of 1..2044";
    return r;
  }
  if (stream.size() < 4 + static_cast<size_t>(size)) return r;
  r.status = FrameRead::Status::Frame;
  r.consumed = 4 + static_cast<size_t>(size);
  r.type = stream[4];
  return r;
}

std::optional<Package> ParsePackage(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return std::nullopt;
  int32_t size = static_cast<int32_t>(GetU32(frame, 0));
  if (size < 1 || size > kMaxFrameSize || frame.size() < 4 + static_cast<size_t>(size)) return std::nullopt;
  // 9 is the smallest package: 1 type byte, 4 for L and 4 for the code.
  if (frame[4] != kFramePackage || size < 9) return std::nullopt;
  int32_t length = static_cast<int32_t>(GetU32(frame, 5));
  // The payload must lie inside the frame that was received.
  if (length < 4 || length > size - 5) return std::nullopt;
  auto payload = frame.subspan(9, static_cast<size_t>(length));
  Package p;
  p.code = static_cast<int32_t>(GetU32(payload, 0));
  size_t at = 4;
  // With "12345" L is 13: the header at 4 lies below 9 and is read, then at becomes 13 and the
  // loop ends. A lone empty item gives L = 8, and 4 > 4 stops it at once.
  while (length - 4 > 4 && at < static_cast<size_t>(length - 4)) {
    if (at + 4 > payload.size()) return std::nullopt;
    uint32_t header = GetU32(payload, at);
    size_t textLength = header >> 16;
    if (at + 4 + textLength > payload.size()) return std::nullopt;  // claims more than was received
    PackageItem item;
    item.type = static_cast<uint16_t>(header & 0xFFFF);
    item.text.assign(reinterpret_cast<const char*>(payload.data() + at + 4), textLength);
    p.items.push_back(std::move(item));
    at += 4 + textLength;
  }
  return p;
}

std::optional<int> SupportIdOf(const Package& reply) {
  if (reply.code != kPkgIdRequest || reply.items.empty()) return std::nullopt;
  const std::string& t = reply.items.front().text;
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  const char* begin = t.data() + i;
  const char* end = t.data() + t.size();
  if (begin < end && *begin == '+') ++begin;
  int id = 0;
  auto [ptr, ec] = std::from_chars(begin, end, id);
  // from_chars reports both a text without digits and a number too large for int through ec, so
  // 99999999999 yields no ID instead of a clipped one.
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return id;
}

}  // namespace assistline::relay
