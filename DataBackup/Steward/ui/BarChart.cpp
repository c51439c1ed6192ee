/*
 * Turns a list of labelled values into the geometry, colours and texts of a bar chart, without
 * drawing anything itself. Adding bars tracks the largest value, and layout scales each bar
 * against it, so one new maximum shrinks the others. Layout and hit testing share the same
 * centring offset and slot width, which keeps the mouse position matched to the bars.
 */
#include "DataBackup/Steward/ui/BarChart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace steward::ui {
namespace {
// Moves each channel by d but reflects at zero, so a dark colour gets lighter: with d = 100, 200
// gives 100 and 30 gives 70.
vo::Rgb Distance(vo::Rgb c, int d) { return vo::RGB(std::abs(c.r - d), std::abs(c.g - d), std::abs(c.b - d)); }
// p is the percentage of a; at 40, mixing 0 into 255 gives 153.
int MixChannel(int a, int b, int p) { return b + (a - b) * p / 100; }
}  // namespace

vo::Rgb BarChartModel::Mix(vo::Rgb a, vo::Rgb b, int p) {
  return vo::RGB(MixChannel(a.r, b.r, p), MixChannel(a.g, b.g, p), MixChannel(a.b, b.b, p));
}
vo::Rgb BarChartModel::Base(vo::Rgb c) { return Distance(c, 100); }
vo::Rgb BarChartModel::Dark(vo::Rgb c) { return Distance(c, 86); }

std::vector<vo::Rgb> BarChartModel::ColumnColours(vo::Rgb c) {
  vo::Rgb d = Dark(c);
  std::vector<vo::Rgb> out;
  for (int j = 1; j <= kBarWidth - 2; ++j) {
    vo::Rgb col = vo::RGB(d.r + (c.r - d.r) * j / kBarWidth, d.g + (c.g - d.g) * j / kBarWidth,
                          d.b + (c.b - d.b) * j / kBarWidth);
    // The left half is blended with white, fading as j grows: column 1 keeps 37% of its colour,
    // and the cap stops the share passing 100.
    if (j < kBarWidth / 2) col = Mix(col, vo::RGB(255, 255, 255), std::min(100, 32 + 5 * j));
    out.push_back(col);
  }
  return out;
}

std::vector<Pixel> BarChartModel::CornerPixels(int x, int y, vo::Rgb c) {
  vo::Rgb base = Base(c);
  vo::Rgb soft = Mix(base, kLabelBack, 40);
  const int r = x + kBarWidth - 1;
  return {{x, y, kLabelBack},  {r, y, kLabelBack},    {x + 1, y, soft}, {x, y + 1, soft},
          {r - 1, y, soft},    {r, y + 1, soft},      {r - 1, y + 1, base}, {x + 1, y + 1, base}};
}

void BarChartModel::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
}

void BarChartModel::SetBackground(vo::Rgb c) { background_ = c; }
vo::Rgb BarChartModel::Border() const { return Distance(background_, 100); }
vo::Rgb BarChartModel::Grid() const { return Distance(background_, 50); }

void BarChartModel::AddBar(const std::string& label, double value, vo::Rgb colour) {
  bars_.push_back(Bar{label, value, colour});
  largest_ = std::max(largest_, value);
}

void BarChartModel::RemoveAll() {
  bars_.clear();
  largest_ = 0;
}

// Goes negative when the bars are wider than the chart, so both ends are cut off evenly.
int BarChartModel::Offset() const {
  int total = (kBarWidth + kGap) * int(bars_.size());
  return int((width_ - total) * 0.5);
}

int BarChartModel::BarAreaHeight() const { return std::max(0, height_ - 2 - 3 * kStrip); }
int BarChartModel::LabelStripTop() const { return height_ - 41; }

BarChartModel::BarLayout BarChartModel::Layout(size_t i) const {
  BarLayout l;
  const Bar& b = bars_.at(i);
  // Avoids dividing by zero when no value is above zero.
  double largest = largest_ > 0 ? largest_ : 1;
  l.height = std::max(0, int(b.value * BarAreaHeight() / largest));
  l.x = int(i) * (kBarWidth + kGap) + Offset();
  const int h = height_ - 2;
  l.y = h - kStrip - l.height - kStrip;
  l.valueRect = {l.x, l.y - kStrip, kBarWidth + kGap - 1, kStrip};
  // y + height is the same for every bar, so the labels share one line.
  l.labelRect = {l.x, l.y + l.height, kBarWidth + kGap - 1, kStrip};
  l.valueText = fmt::format("{:.2f}M", b.value);
  return l;
}

std::optional<size_t> BarChartModel::HitTest(int x) const {
  // Left of the first slot is outside (integer division alone would round it to bar 0).
  int rel = x - Offset();
  // The gap after a bar counts as part of its slot.
  if (rel < 0 || x < 0 || x >= width_) return std::nullopt;
  size_t index = size_t(rel / (kBarWidth + kGap));
  if (index >= bars_.size()) return std::nullopt;
  return index;
}

std::string BarChartModel::TooltipText(size_t i) const {
  const Bar& b = bars_.at(i);
  // The result shown is read from the bar's colour, so a failed run must be added with exactly
  // kFailed.
  return fmt::format("{}일\n{:.2f}M\n백업 {}\n", b.label, b.value, b.colour == kFailed ? "실패" : "성공");
}

plat::ui::Rect BarChartModel::TooltipRect(int cx, int cy, int screenWidth, int screenHeight) {
  plat::ui::Rect r{cx + 10, cy + 20, kTipWidth, kTipHeight};
  // An overflowing tip ends 4 pixels inside the edge: a right side at 1010 on a 1000 wide screen
  // moves to 996.
  if (r.x + r.width > screenWidth) r.x -= r.x + r.width - screenWidth + 4;
  if (r.y + r.height > screenHeight) r.y -= r.y + r.height - screenHeight + 4;
  return r;
}

}  // namespace steward::ui
