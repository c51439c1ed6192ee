#pragma once
// The relay's support-ID protocol on TCP port 5011 (little-endian):
//   frame   = size i32 (bytes after this field, 1..2044) | type u8 (4 package, 0 text) | body
//   package = L i32 | code i32 | items...        (L = 4 + sum of (4 + text length))
//   item    = header u32 (text length << 16 | type) | text bytes
// The launcher sends code 51 with one empty item of type 51 (17 bytes); the relay answers code 51
// with the ID as decimal text in its first item, "-1" when it is full.
// A stream cannot skip a frame whose size it cannot trust, so such a frame ends the connection;
// every length inside a frame is bounded by the bytes received.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace assistline::relay {

inline constexpr int kIdPort = 5011;
inline constexpr int kRepeaterPort = 5507;
inline constexpr int kViewerProxyPort = 5906;

inline constexpr int32_t kPkgIdRequest = 51;
inline constexpr uint8_t kFramePackage = 4;
inline constexpr uint8_t kFrameText = 0;
inline constexpr int32_t kMaxFrameSize = 2044;  // largest size field a reader accepts
inline constexpr int32_t kMaxPayload = 2038;    // a package is written only when L < 2039

struct PackageItem {
  uint16_t type = 0;
  std::string text;
  bool operator==(const PackageItem&) const = default;
};

struct Package {
  int32_t code = 0;
  std::vector<PackageItem> items;
};

// The frame of a package; empty when the package is too long for one frame (or an item's text
// does not fit its 16-bit length).
std::vector<uint8_t> CreatePackage(int32_t code, const std::vector<PackageItem>& items);
// The support-ID request: 0D 00 00 00 04 08 00 00 00 33 00 00 00 33 00 00 00.
std::vector<uint8_t> IdRequestFrame();

// The package of one whole frame (size field included); nullopt for a frame that is not a
// well-formed package frame. Items follow the reading rule of the protocol: an item is read while
// its header starts below L - 4, so a trailing item with an empty text is not read.
std::optional<Package> ParsePackage(std::span<const uint8_t> frame);

// Splits a received stream into frames.
struct FrameRead {
  enum class Status { NeedMore, Frame, Bad } status = Status::NeedMore;
  size_t consumed = 0;  // bytes of the frame when Frame
  uint8_t type = 0;
  std::string why;      // when Bad
};
FrameRead ReadFrame(std::span<const uint8_t> stream);

// The support ID of a code-51 reply: the leading decimal digits (with sign) of the first item's
// text. nullopt for another code, a reply without an item, or a text without digits.
std::optional<int> SupportIdOf(const Package& reply);

}  // namespace assistline::relay
