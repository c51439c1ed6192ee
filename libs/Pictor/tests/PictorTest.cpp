// Pictures of the skin without a display: decoding into premultiplied pixels, blending with its
// byte arithmetic and clipping, the cache, the skinned frame, and the generated skin itself.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "libs/Pictor/Pictor.h"

namespace pictor {
namespace {

std::filesystem::path BuiltSkin() { return std::filesystem::path(VAULTORY_BINARY_DIR) / "bin" / "skin"; }

std::vector<uint8_t> EncodePng(int w, int h, uint32_t format, const std::vector<uint8_t>& pixels) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(PictorDecode, RgbaBecomesPremultipliedWithStoredAlpha) {
  auto bytes = EncodePng(3, 1, PNG_FORMAT_RGBA, {255, 0, 0, 255, 0, 255, 0, 128, 10, 20, 30, 0});
  auto image = DecodePngFromMemory(bytes);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 3);
  ASSERT_EQ(image->height, 1);
  const std::vector<uint8_t> expected = {255, 0, 0, 0, 0, 128, 0, 127, 0, 0, 0, 255};
  EXPECT_EQ(image->pixels, expected);
}

TEST(PictorDecode, OtherLayoutsAndBrokenFilesGiveNoImage) {
  EXPECT_FALSE(DecodePngFromMemory(EncodePng(2, 1, PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6})));
  EXPECT_FALSE(DecodePngFromMemory(EncodePng(2, 1, PNG_FORMAT_GA, {1, 2, 3, 4})));
  auto good = EncodePng(2, 2, PNG_FORMAT_RGBA, std::vector<uint8_t>(16, 200));
  EXPECT_FALSE(DecodePngFromMemory(std::span<const uint8_t>(good.data(), good.size() / 2)));
  EXPECT_FALSE(DecodePngFromMemory(std::vector<uint8_t>{'n', 'o', 't', ' ', 'p', 'n', 'g'}));
  EXPECT_FALSE(DecodePngFromMemory({}));
  EXPECT_FALSE(DecodePngFile("/nonexistent/1.png"));
}

TEST(PictorBlend, ByteArithmeticAndClipping) {
  DecodedImage image;
  image.width = 2, image.height = 2;
  // (0,0) half-transparent green, (1,0) opaque red, (0,1) transparent, (1,1) opaque blue.
  image.pixels = {0, 128, 0, 127, 255, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0};
  Canvas c(2, 2, {255, 255, 255});
  AlphaBlit(c, 0, 0, 2, 2, image, 0, 0);
  EXPECT_EQ(c.At(0, 0), (Rgb{126, 254, 126}));
  EXPECT_EQ(c.At(1, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(c.At(0, 1), (Rgb{254, 254, 254}));
  EXPECT_EQ(c.At(1, 1), (Rgb{0, 0, 255}));

  // Partly off the canvas: only what lies on it is drawn.
  Canvas d(2, 2, {255, 255, 255});
  AlphaBlit(d, -1, -1, 2, 2, image, 0, 0);
  EXPECT_EQ(d.At(0, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(d.At(1, 1), (Rgb{255, 255, 255}));
  // Wider than the image from a source offset: clipped to the image.
  Canvas e(4, 4, {255, 255, 255});
  AlphaBlit(e, 0, 0, 10, 10, image, 1, 1);
  EXPECT_EQ(e.At(0, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(e.At(1, 0), (Rgb{255, 255, 255}));
  // Offsets outside the image draw nothing.
  Canvas f(2, 2, {9, 9, 9});
  AlphaBlit(f, 0, 0, 2, 2, image, 2, 0);
  AlphaBlit(f, 0, 0, 2, 2, image, -1, 0);
  EXPECT_EQ(f.At(0, 0), (Rgb{9, 9, 9}));
  // A stretch covers the whole target.
  Canvas g(4, 2, {255, 255, 255});
  StretchBlit(g, 0, 0, 4, 2, image);
  EXPECT_EQ(g.At(2, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(g.At(3, 1), (Rgb{0, 0, 255}));
}

TEST(PictorSkin, EveryManifestPictureIsBuiltAtItsSize) {
  std::ifstream manifest(std::string(VAULTORY_SOURCE_DIR) + "/DataBackup/Vaultory/skin/manifest.txt");
  ASSERT_TRUE(manifest) << "no manifest";
  int count = 0;
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int id, w, h;
    ASSERT_TRUE(fields >> id >> w >> h) << line;
    auto image = DecodePngFile(BuiltSkin() / (std::to_string(id) + ".png"));
    ASSERT_TRUE(image) << id;
    EXPECT_EQ(image->width, w) << id;
    EXPECT_EQ(image->height, h) << id;
    ++count;
  }
  EXPECT_GE(count, 29);
  // The sizes the console relies on: tabs 476 × 43, caption buttons 100 × 24, pages 604 × 411.
  SetSkinDir(BuiltSkin());
  CPngCache cache;
  for (unsigned id : {138u, 139u, 141u, 142u, 171u}) {
    ASSERT_TRUE(cache.Load(id));
    EXPECT_EQ(cache.Get(id)->width, 476);
    EXPECT_EQ(cache.Get(id)->height, 43);
  }
  EXPECT_FALSE(cache.Load(140));  // the unused tab has no picture
  EXPECT_EQ(cache.Get(140), nullptr);
  SetSkinDir({});
}

TEST(PictorSkin, FrameAndStripsLandAtTheirPlaces) {
  SetSkinDir(BuiltSkin());
  CPngCache cache;
  ASSERT_TRUE(LoadFramePieces(cache));
  Canvas c(624, 504, {0, 0, 0});
  PaintSkinFrame(c, cache);
  const Rgb border{60, 90, 120};
  EXPECT_EQ(c.At(0, 100), border);             // left edge
  EXPECT_EQ(c.At(623, 100), border);           // right edge
  EXPECT_EQ(c.At(300, 503), border);           // bottom edge
  EXPECT_EQ(c.At(300, 0), (Rgb{214, 229, 243}));  // caption band, top row
  EXPECT_EQ(c.At(300, 250), (Rgb{255, 255, 255}));  // client area
  EXPECT_EQ(c.At(0, 0), (Rgb{0, 0, 0}));       // transparent corner shows what was under it
  Rgb band = c.At(300, 29);
  EXPECT_LT(band.r, 214);                      // the band darkens downwards

  // A strip shows the quarter of its state: the selected tab is white, the normal one is not.
  ASSERT_TRUE(cache.Load(139));
  Canvas normal(119, 43), selected(119, 43);
  cache.DrawStateStrip(normal, 139, 0);
  cache.DrawStateStrip(selected, 139, 2);
  EXPECT_EQ(selected.At(60, 30), (Rgb{255, 255, 255}));
  EXPECT_NE(normal.At(60, 30), (Rgb{255, 255, 255}));
  SetSkinDir({});
}

}  // namespace
}  // namespace pictor
