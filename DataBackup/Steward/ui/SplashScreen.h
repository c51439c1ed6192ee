#pragma once
// CSplashScreenEx's display-free side: a borderless, topmost window shaped by its skin (every
// pixel but magenta), one line of text, fading in and out in steps on the loop's clock.
// SplashScreenView draws it and applies the shape and the transparency.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Colour.h"
#include "platform/loop.h"
#include "platform/ui.h"

namespace steward::ui {

class CSplashScreenEx {
 public:
  enum Style : unsigned {
    kFadeIn = 1, kFadeOut = 2, kShadow = 4, kCentreScreen = 8, kCentreParent = 16, kHideOnInput = 32
  };
  static constexpr uint32_t kTimerDisplay = 0, kTimerFade = 1;
  static constexpr uint32_t kFadeInMs = 500, kFadeOutMs = 200, kFadeStepMs = 20;
  static constexpr vo::Rgb kTransparent = vo::RGB(255, 0, 255);
  static constexpr int kSkinWidth = 343, kSkinHeight = 82;

  // An RGB picture, 3 bytes a pixel, rows top to bottom.
  struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    vo::Rgb At(int x, int y) const;
  };
  // The window's shape: one rectangle for every run of non-transparent pixels of a row, rows from
  // the bottom up, runs from the left.
  static std::vector<plat::ui::Rect> Region(const Image& image, vo::Rgb transparent = kTransparent);
  // The opacity after `step` of `steps` fade steps (0 .. 255).
  static int FadeAlpha(uint32_t step, uint32_t steps, bool in);

  CSplashScreenEx(plat::Loop& loop, plat::ui::Ui& ui);
  ~CSplashScreenEx();
  CSplashScreenEx(const CSplashScreenEx&) = delete;
  CSplashScreenEx& operator=(const CSplashScreenEx&) = delete;

  // The agent's settings: text "VaultoryDB 생성중입니다.", display time 0, style 15.
  bool Create();
  // Size, text rectangle, position and shape from the skin; false for an empty picture (no size).
  bool SetBitmap(const Image& image);
  void SetParentRect(const plat::ui::Rect& r) { parent_ = r; hasParent_ = true; }
  void SetText(const std::string& text);
  void SetTextRect(const plat::ui::Rect& r);
  void SetTextColour(vo::Rgb c);
  void SetStyle(unsigned style) { style_ = style; }
  void SetDisplayTime(uint32_t ms) { displayMs_ = ms; }
  void Show();
  // Fades out (style 2) and ends; Ended() turns true and the end handler runs once it is gone.
  void Hide();
  // A mouse button or key: hides the window when style 32 is set.
  void OnInput();

  const std::string& Text() const { return text_; }
  const plat::ui::Rect& TextRect() const { return textRect_; }
  vo::Rgb TextColour() const { return textColour_; }
  unsigned StyleBits() const { return style_; }
  plat::ui::Rect Bounds() const { return {x_, y_, width_, height_}; }
  const std::vector<plat::ui::Rect>& Shape() const { return shape_; }
  int Alpha() const { return alpha_; }
  bool Fading() const { return fadeSteps_ != 0; }
  bool Ended() const { return ended_; }
  plat::ui::PopupHost* Host() { return host_.get(); }
  // Opacity changes (tests) and the end of the window (the owner).
  void OnAlpha(std::function<void(int)> f) { onAlpha_ = std::move(f); }
  void OnEnded(std::function<void()> f) { onEnded_ = std::move(f); }

 private:
  void OnTimer(uint32_t id);
  void SetAlpha(int a);
  void Finish();

  plat::ui::Ui& ui_;
  plat::Window timers_;
  std::unique_ptr<plat::ui::PopupHost> host_;
  std::string text_;
  plat::ui::Rect textRect_;
  vo::Rgb textColour_ = vo::RGB(0, 0, 0);
  unsigned style_ = 0;
  uint32_t displayMs_ = 2000;
  bool fadeAvailable_ = true;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  plat::ui::Rect parent_;
  bool hasParent_ = false;
  std::vector<plat::ui::Rect> shape_;
  int alpha_ = 255;
  bool fadingIn_ = true;
  uint32_t fadeStep_ = 0, fadeSteps_ = 0;
  bool ended_ = false;
  std::function<void(int)> onAlpha_;
  std::function<void()> onEnded_;
};

}  // namespace steward::ui
