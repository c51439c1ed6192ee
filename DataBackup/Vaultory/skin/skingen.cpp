// Draws the console's pictures listed in the manifest and writes them as RGBA PNG files:
//   skingen <manifest> <output folder>
// Each picture is drawn from its kind; four-state strips hold normal, hover, pressed/selected and
// disabled side by side. Captions are not in the pictures: the console draws them.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Four bytes with no padding between them, in the order PNG_FORMAT_RGBA expects, so main can hand
// the pixel vector to libpng as it is. Reordering the members would swap the colours in the
// written files.
struct Px {
  uint8_t r, g, b, a;
};

// Pixels lie row after row from the top left and start fully transparent, so whatever a drawing
// leaves untouched stays see-through in the PNG.
struct Pic {
  int w, h;
  std::vector<Px> px;
  Pic(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_, Px{0, 0, 0, 0}) {}
  // No bounds check: the caller keeps x and y inside. In a picture 10 wide, (3, 2) is element 23.
  Px& at(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
  // Points outside the picture are dropped, which lets shapes run over the border without checks
  // of their own.
  void set(int x, int y, Px c) {
    if (x >= 0 && y >= 0 && x < w && y < h) at(x, y) = c;
  }
  void fill(int x0, int y0, int ww, int hh, Px c) {
    for (int y = y0; y < y0 + hh; ++y)
      for (int x = x0; x < x0 + ww; ++x) set(x, y, c);
  }
};

// Blends all four channels, alpha too; t must stay within 0 to 1 or a channel could leave the byte
// range. The bytes are widened to int before the subtraction, so a falling channel works: 214 to
// 176 at t = 0.5 gives 195.
Px Mix(Px a, Px b, double t) {
  auto m = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

// Dividing by h - 1 makes the last row exactly the bottom colour. A single row takes the top
// colour, which also avoids a division by zero.
void VGradient(Pic& p, int x0, int y0, int w, int h, Px top, Px bottom) {
  for (int y = 0; y < h; ++y) p.fill(x0, y0 + y, w, 1, Mix(top, bottom, h > 1 ? double(y) / (h - 1) : 0));
}

// A rounded box with a one-pixel border; corners of radius r are left transparent outside.
void RoundBox(Pic& p, int x0, int y0, int w, int h, int r, Px top, Px bottom, Px border, bool roundBottom = true) {
  for (int y = 0; y < h; ++y) {
    Px fill = Mix(top, bottom, h > 1 ? double(y) / (h - 1) : 0);
    for (int x = 0; x < w; ++x) {
      // Steps into the corner, 0 on the straight part. With r = 5, columns 0 to 4 give 5 down to
      // 1, and the right side mirrors this, the last column giving 5.
      int cx = x < r ? r - x : (x >= w - r ? x - (w - r - 1) : 0);
      // Without roundBottom the lower rows give 0, so the sides run straight down to the last row.
      int cy = y < r ? r - y : (roundBottom && y >= h - r ? y - (h - r - 1) : 0);
      double d = std::sqrt(double(cx * cx + cy * cy));
      // Skipped pixels keep what was drawn before, so a box laid over a page shows the page at its
      // corners. With r = 5, the offset (4, 4) is 5.66 away and is skipped, while (4, 3) is 5 away
      // and becomes border.
      if (cx > 0 && cy > 0 && d > r + 0.5) continue;
      bool edge = x == 0 || y == 0 || x == w - 1 || (roundBottom && y == h - 1) || (cx > 0 && cy > 0 && d > r - 0.6);
      p.set(x0 + x, y0 + y, edge ? border : fill);
    }
  }
}

void Disc(Pic& p, double cx, double cy, double r, Px c) {
  // The bounds reach one pixel past the radius to take in the soft rim; distances are measured
  // from pixel centres, hence the 0.5.
  for (int y = int(cy - r - 1); y <= int(cy + r + 1); ++y)
    for (int x = int(cx - r - 1); x <= int(cx + r + 1); ++x) {
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Between r and r + 1 the colour is mixed over the pixel already there: at r + 0.25 it
      // counts for 0.75. The read is clamped because at() has no bounds check, and set() then
      // drops the points outside.
      if (d <= r) p.set(x, y, c);
      else if (d <= r + 1) p.set(x, y, Mix(p.at(std::clamp(x, 0, p.w - 1), std::clamp(y, 0, p.h - 1)), c, r + 1 - d));
    }
}

// Stamps discs less than half a pixel apart, which gives the line round ends. The added 1 keeps
// steps above zero, so a line of no length still draws one dot without dividing by zero.
void Line(Pic& p, double x0, double y0, double x1, double y1, double width, Px c) {
  int steps = int(std::hypot(x1 - x0, y1 - y0) * 2) + 1;
  for (int i = 0; i <= steps; ++i) {
    double t = double(i) / steps;
    Disc(p, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width / 2, c);
  }
}

const Px kWhite{255, 255, 255, 255}, kBorder{60, 90, 120, 255}, kNone{0, 0, 0, 0};
const Px kBandTop{214, 229, 243, 255}, kBandBottom{176, 201, 226, 255};

// Four states of a strip: normal, hover, pressed/selected, disabled.
struct StateColours {
  Px top, bottom, border;
};
// The order is the state number that the drawing loops use: they test s for 2 (selected) and 3
// (disabled), so entries cannot be moved alone.
const StateColours kStates[4] = {
    {{236, 242, 248, 255}, {205, 219, 234, 255}, {140, 165, 190, 255}},
    {{250, 252, 255, 255}, {222, 235, 248, 255}, {90, 140, 195, 255}},
    {{255, 255, 255, 255}, {255, 255, 255, 255}, {60, 110, 170, 255}},
    {{236, 236, 236, 255}, {222, 222, 222, 255}, {190, 190, 190, 255}},
};

void Tab(Pic& p) {
  // Whole-number division: a width that is no multiple of 4 leaves the spare columns at the right
  // transparent, 2 of them for a width of 402.
  int q = p.w / 4;
  for (int s = 0; s < 4; ++s) {
    // Three rows stay clear above the tab, and its bottom is open. The unselected tabs get a
    // closing line in the last row; the selected one has none, so its white runs on to the lower
    // edge.
    RoundBox(p, s * q, 3, q, p.h - 3, 5, kStates[s].top, kStates[s].bottom, kStates[s].border, false);
    if (s == 2) p.fill(s * q + 3, 3, q - 6, 3, Px{40, 120, 200, 255});  // the selected tab's mark
    else p.fill(s * q, p.h - 1, q, 1, Px{60, 110, 170, 255});
  }
}

void Strip(Pic& p, int radius) {
  int q = p.w / 4;
  for (int s = 0; s < 4; ++s) {
    StateColours c = kStates[s];
    // The shared selected colours are plain white, made for tabs. A button gets a gradient that is
    // darker at the top instead, the reverse of its other states, so that it looks pressed in.
    if (s == 2) c = {{200, 220, 242, 255}, {226, 238, 250, 255}, {60, 110, 170, 255}};
    RoundBox(p, s * q, 0, q, p.h, radius, c.top, c.bottom, c.border);
  }
}

void CaptionButton(Pic& p, bool close) {
  int q = p.w / 4;
  const Px glyph[4] = {{60, 80, 100, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {170, 170, 170, 255}};
  const Px back[4] = {kNone, close ? Px{220, 80, 70, 255} : Px{110, 150, 200, 255},
                      close ? Px{180, 50, 45, 255} : Px{70, 110, 160, 255}, kNone};
  for (int s = 0; s < 4; ++s) {
    // An alpha of 0 stands for no background: the normal and disabled states stay transparent
    // around the glyph.
    if (back[s].a != 0) RoundBox(p, s * q + 2, 2, q - 4, p.h - 4, 4, back[s], back[s], back[s]);
    double cx = s * q + q / 2.0, cy = p.h / 2.0;
    if (close) {
      Line(p, cx - 5, cy - 5, cx + 5, cy + 5, 2, glyph[s]);
      Line(p, cx - 5, cy + 5, cx + 5, cy - 5, 2, glyph[s]);
    } else {
      Line(p, cx - 6, cy + 4, cx + 6, cy + 4, 2, glyph[s]);
    }
  }
}

// A quick button: a rounded card with a pictogram in the upper part; the caption goes below.
void Quick(Pic& p, int kind) {
  // The kind indexes the accent colours, so it must be 0, 1 or 2; Draw passes just these.
  int q = p.w / 4;
  const Px accent[3] = {{40, 120, 200, 255}, {30, 150, 110, 255}, {230, 140, 30, 255}};
  for (int s = 0; s < 4; ++s) {
    StateColours c = kStates[s];
    if (s == 2) c = {{214, 230, 247, 255}, {236, 244, 252, 255}, {60, 110, 170, 255}};
    RoundBox(p, s * q, 0, q, p.h, 8, c.top, c.bottom, c.border);
    Px a = s == 3 ? Px{180, 180, 180, 255} : accent[kind];
    // The centre height is fixed, not taken from the picture: the disc covers about rows 14 to 66,
    // and the caption has the space below.
    double cx = s * q + q / 2.0, cy = 40;
    Disc(p, cx, cy, 26, a);
    Px w = kWhite;
    if (kind == 0) {  // stacked disks: everything
      // Boxes 8 high at steps of 10 leave gaps of 2 pixels, through which the accent colour
      // separates the disks.
      for (int i = 0; i < 3; ++i) RoundBox(p, int(cx - 13), int(cy - 14 + i * 10), 26, 8, 3, w, w, w);
    } else if (kind == 1) {  // a ledger: a page with lines
      RoundBox(p, int(cx - 11), int(cy - 15), 22, 30, 2, w, w, w);
      for (int i = 0; i < 4; ++i) p.fill(int(cx - 7), int(cy - 9 + i * 6), 14, 2, a);
    } else {  // a tick: the user's choice
      Line(p, cx - 11, cy, cx - 3, cy + 9, 5, w);
      Line(p, cx - 3, cy + 9, cx + 12, cy - 10, 5, w);
    }
  }
}

void Page(Pic& p) { p.fill(0, 0, p.w, p.h, kWhite); }

void Home(Pic& p) {
  // The white goes first because the rounded boxes leave their outer corners untouched.
  Page(p);
  // Panel behind the four summary rows, with a label box before each text.
  RoundBox(p, 16, 160, 572, 150, 6, Px{248, 251, 254, 255}, Px{242, 247, 252, 255}, Px{200, 215, 230, 255});
  const int rows[4] = {174, 210, 244, 279};
  for (int y : rows) RoundBox(p, 28, y, 128, 24, 4, Px{224, 236, 248, 255}, Px{208, 224, 242, 255}, Px{150, 180, 210, 255});
  // The empty usage bar at (21, 370), 561 × 20.
  RoundBox(p, 21, 370, 561, 20, 4, Px{232, 236, 240, 255}, Px{246, 248, 250, 255}, Px{170, 185, 200, 255});
}

void Tabbar(Pic& p) {
  VGradient(p, 0, 0, p.w, p.h, Px{246, 249, 252, 255}, Px{226, 235, 245, 255});
  p.fill(0, p.h - 1, p.w, 1, Px{60, 110, 170, 255});
}

void Icon(Pic& p) {
  RoundBox(p, 0, 0, p.w, p.h, 7, Px{70, 140, 215, 255}, Px{30, 90, 160, 255}, Px{25, 70, 130, 255});
  // The smaller blue disc over the white one leaves a ring about 3 pixels wide.
  Disc(p, p.w / 2.0, p.h / 2.0, 9, kWhite);
  Disc(p, p.w / 2.0, p.h / 2.0, 6, Px{40, 110, 185, 255});
  Line(p, p.w / 2.0, p.h / 2.0, p.w / 2.0 + 5, p.h / 2.0 - 5, 2.5, kWhite);
}

// Expects a fresh, transparent picture. False means an unknown kind, with nothing drawn.
bool Draw(const std::string& kind, Pic& p) {
  if (kind == "tab") Tab(p);
  else if (kind == "page") Page(p);
  else if (kind == "home") Home(p);
  else if (kind == "tabbar") Tabbar(p);
  else if (kind == "icon") Icon(p);
  else if (kind == "caption") VGradient(p, 0, 0, p.w, p.h, kBandTop, kBandBottom);
  else if (kind == "corner-tl" || kind == "corner-tr") {
    VGradient(p, 0, 0, p.w, p.h, kBandTop, kBandBottom);
    int edge = kind == "corner-tl" ? 0 : p.w - 1;
    p.fill(edge, 0, 1, p.h, kBorder);
    p.fill(0, 0, p.w, 1, kBorder);
    // Cleared last, since both border fills run through this pixel and would paint it again.
    p.set(edge, 0, kNone);
  } else if (kind == "edge-left" || kind == "edge-right") {
    p.fill(0, 0, p.w, p.h, kWhite);
    p.fill(kind == "edge-left" ? 0 : p.w - 1, 0, 1, p.h, kBorder);
  } else if (kind == "edge-bottom") {
    p.fill(0, 0, p.w, p.h, kWhite);
    p.fill(0, p.h - 1, p.w, 1, kBorder);
  } else if (kind == "corner-bl" || kind == "corner-br") {
    p.fill(0, 0, p.w, p.h, kWhite);
    int edge = kind == "corner-bl" ? 0 : p.w - 1;
    p.fill(edge, 0, 1, p.h, kBorder);
    p.fill(0, p.h - 1, p.w, 1, kBorder);
    p.set(edge, p.h - 1, kNone);
  } else if (kind == "close" || kind == "minimise") CaptionButton(p, kind == "close");
  else if (kind == "strip") Strip(p, 5);
  else if (kind == "small") Strip(p, 4);
  else if (kind == "quick-all") Quick(p, 0);
  else if (kind == "quick-ledgera") Quick(p, 1);
  else if (kind == "quick-choice") Quick(p, 2);
  else if (kind == "bar-blue") VGradient(p, 0, 0, p.w, p.h, Px{110, 180, 250, 255}, Px{30, 110, 210, 255});
  else if (kind == "bar-orange") VGradient(p, 0, 0, p.w, p.h, Px{255, 200, 110, 255}, Px{235, 130, 20, 255});
  else if (kind == "cap-blue-l" || kind == "cap-blue-r" || kind == "cap-orange-l") {
    bool blue = kind != "cap-orange-l";
    VGradient(p, 0, 0, p.w, p.h, blue ? Px{110, 180, 250, 255} : Px{255, 200, 110, 255},
              blue ? Px{30, 110, 210, 255} : Px{235, 130, 20, 255});
    // A cap uses its bar's gradient so that the two join without a seam; clearing the two outer
    // corner pixels rounds its end.
    int x = kind == "cap-blue-r" ? p.w - 1 : 0;
    p.set(x, 0, kNone);
    p.set(x, p.h - 1, kNone);
  } else return false;
  return true;
}

}  // namespace

// Returns 2 for a wrong call, 1 at the first failure and 0 when the whole manifest is done.
// Pictures written before a failure stay in the folder.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: skingen <manifest> <output folder>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "skingen: cannot read %s\n", argv[1]);
    return 1;
  }
  std::filesystem::path out = argv[2];
  std::filesystem::create_directories(out);
  int written = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int id = 0, w = 0, h = 0;
    std::string kind;
    // A line such as "12 400 24 strip" makes 12.png, 400 by 24. Sizes below 1 are refused here
    // because a negative one would turn into a huge pixel count in Pic.
    if (!(fields >> id >> w >> h >> kind) || w < 1 || h < 1) {
      std::fprintf(stderr, "skingen: bad manifest line: %s\n", line.c_str());
      return 1;
    }
    Pic p(w, h);
    if (!Draw(kind, p)) {
      std::fprintf(stderr, "skingen: unknown kind %s\n", kind.c_str());
      return 1;
    }
    png_image png;
    // libpng's simplified interface needs the structure zeroed and its version set before the
    // call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = w;
    png.height = h;
    png.format = PNG_FORMAT_RGBA;
    auto file = out / (std::to_string(id) + ".png");
    // The row stride of 0 tells libpng that rows follow each other without gaps, as they do in
    // Pic. A result of 0 is a failure, with the reason in png.message.
    if (!png_image_write_to_file(&png, file.c_str(), 0, p.px.data(), 0, nullptr)) {
      std::fprintf(stderr, "skingen: cannot write %s: %s\n", file.c_str(), png.message);
      return 1;
    }
    ++written;
  }
  std::printf("skingen: %d pictures in %s\n", written, out.c_str());
  return 0;
}
