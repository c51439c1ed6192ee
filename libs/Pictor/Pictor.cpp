/*
 * Decodes PNG files into pixel buffers prepared for blending, keeps them by picture number and
 * composes them on RGB canvases that need no display. Loading and drawing are separate steps: the
 * cache's drawing calls never touch the disk, and a picture that was not loaded first is skipped
 * without an error. Canvas reads and writes check their own bounds, so drawing may run past the
 * edges. The skin folder is the one piece of process-wide state and sits behind a mutex.
 */
#include "libs/Pictor/Pictor.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace pictor {

std::unique_ptr<DecodedImage> DecodePngFromMemory(std::span<const uint8_t> bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (bytes.empty() || !png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return nullptr;
  // Until it is overwritten below to request 8-bit RGBA output, format describes the file itself,
  // so this test has to come first.
  const bool rgba = (png.format & PNG_FORMAT_FLAG_COLOR) && (png.format & PNG_FORMAT_FLAG_ALPHA);
  if (!rgba || png.width == 0 || png.height == 0 || png.width > 16384 || png.height > 16384) {
    png_image_free(&png);
    return nullptr;
  }
  png.format = PNG_FORMAT_RGBA;
  auto image = std::make_unique<DecodedImage>();
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return nullptr;
  }
  for (size_t i = 0; i + 3 < image->pixels.size(); i += 4) {
    // Alpha is read before its byte is overwritten. A green of 255 at alpha 128 becomes 255 * 128
    // / 255 = 128, with 127 stored.
    unsigned a = image->pixels[i + 3];
    for (int c = 0; c < 3; ++c) image->pixels[i + c] = static_cast<uint8_t>(image->pixels[i + c] * a / 255);
    image->pixels[i + 3] = static_cast<uint8_t>(255 - a);
  }
  return image;
}

std::unique_ptr<DecodedImage> DecodePngFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodePngFromMemory(bytes);
}

Canvas::Canvas(int width, int height, Rgb fill) : width_(std::max(0, width)), height_(std::max(0, height)) {
  rgb_.resize(static_cast<size_t>(width_) * height_ * 3);
  Fill(0, 0, width_, height_, fill);
}

Rgb Canvas::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const uint8_t* p = &rgb_[(static_cast<size_t>(y) * width_ + x) * 3];
  return {p[0], p[1], p[2]};
}

void Canvas::Set(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* p = &rgb_[(static_cast<size_t>(y) * width_ + x) * 3];
  p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

void Canvas::Fill(int x, int y, int w, int h, Rgb c) {
  for (int yy = std::max(0, y); yy < std::min(height_, y + h); ++yy)
    for (int xx = std::max(0, x); xx < std::min(width_, x + w); ++xx) Set(xx, yy, c);
}

// The result keeps the requested size: positions outside this canvas come out black, and a
// negative width or height gives an empty canvas.
Canvas Canvas::Crop(int x, int y, int w, int h) const {
  Canvas out(w, h);
  for (int yy = 0; yy < h; ++yy)
    for (int xx = 0; xx < w; ++xx) out.Set(xx, yy, At(x + xx, y + yy));
  return out;
}

void Canvas::Paste(const Canvas& other, int x, int y) {
  for (int yy = 0; yy < other.Height(); ++yy)
    for (int xx = 0; xx < other.Width(); ++xx) Set(x + xx, y + yy, other.At(xx, yy));
}

namespace {

// The stored alpha is the share of the canvas that stays. Source (0, 128, 0, 127) over white keeps
// 255 * 127 / 256 = 126, giving (126, 254, 126). A fully transparent pixel still turns 255 into
// 254, because the divisor is 256.
void BlendPixel(Canvas& dc, int x, int y, const uint8_t* src) {
  Rgb d = dc.At(x, y);
  unsigned a = src[3];
  // Byte arithmetic: a carry beyond 255 is dropped, as the picture format expects.
  d.r = static_cast<uint8_t>(d.r * a / 256 + src[0]);
  d.g = static_cast<uint8_t>(d.g * a / 256 + src[1]);
  d.b = static_cast<uint8_t>(d.b * a / 256 + src[2]);
  dc.Set(x, y, d);
}

}  // namespace

void AlphaBlit(Canvas& dc, int x, int y, int w, int h, const DecodedImage& image, int sx, int sy) {
  // A negative source offset draws nothing, while a negative target is clipped pixel by pixel:
  // with x = -1 and sx = 0, source column 1 lands on canvas column 0.
  if (sx < 0 || sy < 0) return;
  w = std::min(w, image.width - sx);
  h = std::min(h, image.height - sy);
  if (w < 1 || h < 1) return;
  for (int row = 0; row < h; ++row) {
    int dy = y + row;
    if (dy < 0 || dy >= dc.Height()) continue;
    for (int col = 0; col < w; ++col) {
      int dx = x + col;
      if (dx < 0 || dx >= dc.Width()) continue;
      BlendPixel(dc, dx, dy, image.Pixel(sx + col, sy + row));
    }
  }
}

void StretchBlit(Canvas& dc, int x, int y, int w, int h, const DecodedImage& image) {
  if (w < 1 || h < 1) return;
  for (int row = 0; row < h; ++row) {
    int dy = y + row;
    if (dy < 0 || dy >= dc.Height()) continue;
    // The 64-bit product avoids overflow, and row < h keeps the result below the image height. Two
    // source rows stretched to four are taken as 0, 0, 1, 1.
    int sy = static_cast<int>(static_cast<int64_t>(row) * image.height / h);
    for (int col = 0; col < w; ++col) {
      int dx = x + col;
      if (dx < 0 || dx >= dc.Width()) continue;
      int sx = static_cast<int>(static_cast<int64_t>(col) * image.width / w);
      BlendPixel(dc, dx, dy, image.Pixel(sx, sy));
    }
  }
}

namespace {
std::mutex g_skinMu;
std::filesystem::path g_skinDir;
}  // namespace

std::filesystem::path SkinDir() {
  std::lock_guard<std::mutex> lock(g_skinMu);
  // A folder given to SetSkinDir wins over the environment. If the link to the program cannot be
  // read, the relative path "skin" remains, which depends on the working directory.
  if (!g_skinDir.empty()) return g_skinDir;
  if (const char* env = std::getenv("VAULTORY_SKIN_DIR"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("skin") : exe.parent_path() / "skin";
}

void SetSkinDir(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(g_skinMu);
  g_skinDir = dir;
}

bool CPngCache::Load(unsigned id) {
  // The key is the id alone, so pictures loaded before a change of skin folder stay until Clear. A
  // failed load stores nothing and is tried again next time.
  if (images_.count(id) != 0) return true;
  auto image = DecodePngFile(SkinDir() / (std::to_string(id) + ".png"));
  if (!image) return false;
  images_[id] = std::move(image);
  return true;
}

const DecodedImage* CPngCache::Get(unsigned id) const {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : it->second.get();
}

void CPngCache::DrawStateStrip(Canvas& dc, unsigned id, int state) const {
  const DecodedImage* image = Get(id);
  if (image == nullptr || state < 0 || state > 3) return;
  int quarter = image->width / 4;
  AlphaBlit(dc, 0, 0, quarter, image->height, *image, quarter * state, 0);
}

void CPngCache::TileVertical(Canvas& dc, int x, int length, unsigned id) const {
  const DecodedImage* image = Get(id);
  if (image == nullptr) return;
  // The last tile is cut to fit: with length 470 and a tile 200 high, tiles start at 30, 230 and
  // 430, the last drawn 70 high. The loop advances only because decoded images are at least 1
  // pixel high.
  for (int y = 30; y < 30 + length; y += image->height)
    AlphaBlit(dc, x, y, image->width, std::min(image->height, 30 + length - y), *image, 0, 0);
}

void CPngCache::TileHorizontal(Canvas& dc, int y, int length) const {
  const DecodedImage* image = Get(skin::kBottom);
  if (image == nullptr) return;
  for (int x = 4; x < 4 + length; x += image->width)
    AlphaBlit(dc, x, y, std::min(image->width, 4 + length - x), image->height, *image, 0, 0);
}

void CPngCache::Draw(Canvas& dc, unsigned id, int x, int y) const {
  if (const DecodedImage* image = Get(id)) AlphaBlit(dc, x, y, image->width, image->height, *image, 0, 0);
}

bool LoadFramePieces(CPngCache& cache) {
  bool ok = true;
  // Load stands left of && so that the remaining pieces are still loaded after one fails.
  for (unsigned id : {skin::kCaptionStrip, skin::kTopLeft, skin::kTopRight, skin::kLeft, skin::kRight, skin::kBottom,
                      skin::kBottomLeft, skin::kBottomRight})
    ok = cache.Load(id) && ok;
  return ok;
}

void PaintSkinFrame(Canvas& dc, const CPngCache& cache) {
  const int w = dc.Width(), h = dc.Height();
  // Later pieces blend over earlier ones, so the order matters. The outermost ring of pixels is
  // not filled, which lets transparent corners keep what the canvas held. At a height of 504 the
  // sides cover y 30 to 499 and the bottom pieces start at 500.
  dc.Fill(1, 1, w - 2, h - 2, {255, 255, 255});
  if (const DecodedImage* strip = cache.Get(skin::kCaptionStrip)) StretchBlit(dc, 4, 0, w - 8, 30, *strip);
  cache.Draw(dc, skin::kTopLeft, 0, 0);
  cache.Draw(dc, skin::kTopRight, w - 4, 0);
  cache.TileVertical(dc, 0, h - 34, skin::kLeft);
  cache.TileVertical(dc, w - 4, h - 34, skin::kRight);
  cache.Draw(dc, skin::kBottomLeft, 0, h - 4);
  cache.TileHorizontal(dc, h - 4, w - 8);
  cache.Draw(dc, skin::kBottomRight, w - 4, h - 4);
}

}  // namespace pictor
