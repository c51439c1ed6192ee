#pragma once
// CBarChart's display-free side: the bars, their layout, shades, texts and hit-testing, and the
// tooltip's text and place. BarChartView draws it.
#include <optional>
#include <string>
#include <vector>

#include "common/Colour.h"
#include "platform/ui.h"

namespace steward::ui {

struct Bar {
  std::string label;
  double value = 0;  // in the unit the value text shows (megabytes)
  vo::Rgb colour;
};

struct Pixel {
  int x = 0, y = 0;
  vo::Rgb colour;
  bool operator==(const Pixel&) const = default;
};

class BarChartModel {
 public:
  static constexpr int kBarWidth = 40, kGap = 18;
  static constexpr int kStrip = 20;  // title, value and label strips
  static constexpr int kTipWidth = 120, kTipHeight = 100;
  static constexpr unsigned kTipShowMs = 4000;
  static constexpr vo::Rgb kLabelBack = vo::RGB(255, 255, 255);
  static constexpr vo::Rgb kFailed = vo::RGB(255, 0, 0);

  struct BarLayout {
    int x = 0, y = 0, height = 0;
    plat::ui::Rect valueRect, labelRect;
    std::string valueText;
  };

  // Mix of two colours: b + (a - b) x percent / 100 per channel, truncated.
  static vo::Rgb Mix(vo::Rgb a, vo::Rgb b, int percent);
  static vo::Rgb Base(vo::Rgb c);  // |c - 100| per channel
  static vo::Rgb Dark(vo::Rgb c);  // |c - 86| per channel
  // The colours of the bar's inner columns 1 .. width - 2, left to right.
  static std::vector<vo::Rgb> ColumnColours(vo::Rgb c);
  // The rounded top corners of a bar at (x, y).
  static std::vector<Pixel> CornerPixels(int x, int y, vo::Rgb c);

  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBackground(vo::Rgb c);
  vo::Rgb Background() const { return background_; }
  vo::Rgb Border() const;  // |c - 100|
  vo::Rgb Grid() const;    // |c - 50|
  void SetGrid(bool on) { grid_ = on; }
  bool GridOn() const { return grid_; }
  void SetTooltips(bool on) { tooltips_ = on; }
  bool TooltipsOn() const { return tooltips_; }
  void SetTitle(std::string title) { title_ = std::move(title); }
  const std::string& Title() const { return title_; }

  void AddBar(const std::string& label, double value, vo::Rgb colour);
  void RemoveAll();
  const std::vector<Bar>& Bars() const { return bars_; }

  int Offset() const;         // centres the bars
  int BarAreaHeight() const;  // height - 2 - 3 strips
  int LabelStripTop() const;  // the white strip under the bars
  BarLayout Layout(size_t index) const;
  // The bar whose slot holds x (inside the chart), or nothing.
  std::optional<size_t> HitTest(int x) const;
  std::string TooltipText(size_t index) const;
  // Where the tooltip goes for a cursor at (x, y) on a screen of the given size.
  static plat::ui::Rect TooltipRect(int cursorX, int cursorY, int screenWidth, int screenHeight);

 private:
  int width_ = 0, height_ = 0;
  vo::Rgb background_ = vo::RGB(240, 240, 240);
  bool grid_ = true, tooltips_ = true;
  std::string title_;
  std::vector<Bar> bars_;
  double largest_ = 0;
};

}  // namespace steward::ui
