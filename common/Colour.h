#pragma once
// A colour as the programs' drawing code states it: RGB(r, g, b).
#include <cstdint>
#include <cstdlib>

namespace vo {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

constexpr Rgb RGB(int r, int g, int b) { return Rgb{uint8_t(r), uint8_t(g), uint8_t(b)}; }

}  // namespace vo
