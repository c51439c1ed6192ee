#pragma once
// Pictor: the console's pictures without a display. PNG files of the skin are decoded into
// premultiplied images (colour × alpha / 255, and 255 − alpha kept as the "stored alpha"), and
// blended onto an RGB canvas: destination = destination × stored alpha / 256 + image. Frames,
// pages and buttons are composed on a canvas and handed to the view as one bitmap.
//
// Pictures are named by their resource id: <skin folder>/<id>.png.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace pictor {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // rows of width × 4 bytes: r, g, b premultiplied, 255 − alpha
  const uint8_t* Pixel(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// nullptr unless the bytes are a PNG with colour and alpha channels (8 bits each after expansion).
std::unique_ptr<DecodedImage> DecodePngFromMemory(std::span<const uint8_t> bytes);
std::unique_ptr<DecodedImage> DecodePngFile(const std::filesystem::path& file);
inline void FreePngImage(std::unique_ptr<DecodedImage>& image) { image.reset(); }

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A 24-bit drawing surface.
class Canvas {
 public:
  Canvas() = default;
  Canvas(int width, int height, Rgb fill = {255, 255, 255});
  int Width() const { return width_; }
  int Height() const { return height_; }
  Rgb At(int x, int y) const;
  void Set(int x, int y, Rgb c);
  void Fill(int x, int y, int w, int h, Rgb c);
  // The area as a canvas of its own (clipped to this one).
  Canvas Crop(int x, int y, int w, int h) const;
  void Paste(const Canvas& other, int x, int y);
  const std::vector<uint8_t>& Bytes() const { return rgb_; }  // rows of width × r, g, b

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rgb_;
};

// Blends the part (sx, sy, w, h) of the image at (x, y); clipped to the image and the canvas.
void AlphaBlit(Canvas& dc, int x, int y, int w, int h, const DecodedImage& image, int sx, int sy);
// Blends the whole image stretched (nearest pixel) to (x, y, w, h).
void StretchBlit(Canvas& dc, int x, int y, int w, int h, const DecodedImage& image);

// The folder holding <id>.png: VAULTORY_SKIN_DIR, else "skin" beside the running program.
std::filesystem::path SkinDir();
void SetSkinDir(const std::filesystem::path& dir);  // empty: back to the default

class CPngCache {
 public:
  // Decodes <skin>/<id>.png unless cached; false when it is missing or not RGBA.
  bool Load(unsigned id);
  const DecodedImage* Get(unsigned id) const;
  // Quarter `state` (0-3) of a four-state strip at (0, 0).
  void DrawStateStrip(Canvas& dc, unsigned id, int state) const;
  // The picture repeated downwards from y 30 over `length` pixels at x.
  void TileVertical(Canvas& dc, int x, int length, unsigned id) const;
  // Picture 148 repeated rightwards from x 4 over `length` pixels at y.
  void TileHorizontal(Canvas& dc, int y, int length) const;
  void Draw(Canvas& dc, unsigned id, int x, int y) const;
  void Clear() { images_.clear(); }

 private:
  std::map<unsigned, std::unique_ptr<DecodedImage>> images_;
};

// Picture ids of the skinned frame.
namespace skin {
inline constexpr unsigned kCaptionStrip = 151, kTopLeft = 152, kTopRight = 153, kLeft = 146, kRight = 147,
                          kBottom = 148, kBottomLeft = 149, kBottomRight = 150;
inline constexpr unsigned kMinimise = 158, kClose = 156, kPageBackground = 143, kCaptionButtonStrip = 162;
inline constexpr unsigned kAppIcon = 128;
}  // namespace skin

// The white frame with the caption band and blended corners over a w × h canvas (the caption
// text and the icon are drawn by the view). The cache must hold the frame pieces.
void PaintSkinFrame(Canvas& dc, const CPngCache& cache);
// Loads the frame pieces into the cache; false when one is missing.
bool LoadFramePieces(CPngCache& cache);

}  // namespace pictor
