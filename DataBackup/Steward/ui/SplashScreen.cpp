/*
 * Drives a splash window from skin picture to end: the picture gives size, place and shape, and a
 * timer steps the opacity. Create comes first, since it makes the timers and the host and resets
 * text, style and display time; a style or parent rectangle meant to place the window must be set
 * before SetBitmap. Show starts the fade in, Hide or the display timer the fade out, and Finish
 * ends it. After that Show and Hide do nothing.
 */
#include "DataBackup/Steward/ui/SplashScreen.h"

namespace steward::ui {

vo::Rgb CSplashScreenEx::Image::At(int x, int y) const {
  size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  return vo::RGB(rgb[i], rgb[i + 1], rgb[i + 2]);
}

std::vector<plat::ui::Rect> CSplashScreenEx::Region(const Image& image, vo::Rgb transparent) {
  // Each row is cut into maximal runs: with T transparent and X not, T X X T X gives {1, y, 2, 1}
  // and {4, y, 1, 1}. A pixel buffer too short for its stated size gives an empty shape, as At
  // does no bounds check.
  std::vector<plat::ui::Rect> out;
  if (image.rgb.size() < size_t(image.width) * size_t(image.height) * 3) return out;
  for (int y = image.height - 1; y >= 0; --y) {
    int x = 0;
    while (x < image.width) {
      while (x < image.width && image.At(x, y) == transparent) ++x;
      int start = x;
      while (x < image.width && !(image.At(x, y) == transparent)) ++x;
      if (x > start) out.push_back({start, y, x - start, 1});
    }
  }
  return out;
}

int CSplashScreenEx::FadeAlpha(uint32_t step, uint32_t steps, bool in) {
  // No steps means the fade is already over. Otherwise, step 5 of 25 gives 51 fading in and 204
  // fading out.
  if (steps == 0) return in ? 255 : 0;
  if (step > steps) step = steps;
  int a = int(255 * step / steps);
  return in ? a : 255 - a;
}

CSplashScreenEx::CSplashScreenEx(plat::Loop& loop, plat::ui::Ui& ui) : ui_(ui), timers_(loop, {}, {}) {
  timers_.OnTimer([this](uint32_t id) { OnTimer(id); });
}

CSplashScreenEx::~CSplashScreenEx() { timers_.Destroy(); }

bool CSplashScreenEx::Create() {
  text_ = "VaultoryDB 생성중입니다.";
  displayMs_ = 0;
  style_ = kFadeIn | kFadeOut | kShadow | kCentreScreen;
  if (!timers_.Create()) return false;
  host_ = ui_.CreatePopupHost();
  if (!host_) return false;
  host_->OnClick([this] { OnInput(); });
  return true;
}

bool CSplashScreenEx::SetBitmap(const Image& image) {
  // A refused picture leaves the former size, place and shape untouched.
  if (image.width <= 0 || image.height <= 0 || image.rgb.size() < size_t(image.width) * size_t(image.height) * 3)
    return false;
  width_ = image.width;
  height_ = image.height;
  textRect_ = {0, 0, width_, height_};
  if (style_ & kCentreScreen) {
    // The whole screen's work area.
    plat::ui::Rect w = ui_.Screen().workArea;
    x_ = w.x + (w.width - width_) / 2;
    y_ = w.y + (w.height - height_) / 2;
  } else if ((style_ & kCentreParent) && hasParent_) {
    x_ = parent_.x + (parent_.width - width_) / 2;
    y_ = parent_.y + (parent_.height - height_) / 2;
  }
  shape_ = Region(image);
  return true;
}

void CSplashScreenEx::SetText(const std::string& text) {
  text_ = text;
  if (host_) host_->Redraw();
}

void CSplashScreenEx::SetTextRect(const plat::ui::Rect& r) {
  textRect_ = r;
  if (host_) host_->Redraw();
}

void CSplashScreenEx::SetTextColour(vo::Rgb c) {
  textColour_ = c;
  if (host_) host_->Redraw();
}

void CSplashScreenEx::Show() {
  if (!host_ || ended_) return;
  host_->SetBounds(Bounds());
  host_->SetShape(shape_);
  // Where the display cannot fade windows it shows and hides them at once.
  fadeAvailable_ = host_->SetOpacity(255);
  if ((style_ & kFadeIn) && fadeAvailable_) {
    fadingIn_ = true;
    fadeStep_ = 0;
    fadeSteps_ = kFadeInMs / kFadeStepMs;
    SetAlpha(0);
    host_->Show();
    timers_.SetTimer(kTimerFade, kFadeStepMs);
  } else {
    SetAlpha(255);
    host_->Show();
  }
  // The display time counts from here, so it includes the fade in; 0 sets no timer and the window
  // stays until Hide is called.
  if (displayMs_ != 0) timers_.SetTimer(kTimerDisplay, displayMs_);
}

void CSplashScreenEx::Hide() {
  if (!host_ || ended_) return;
  timers_.KillTimer(kTimerDisplay);
  if ((style_ & kFadeOut) && fadeAvailable_ && host_->Visible()) {
    // A second Hide must not restart a running fade out, but one during the fade in goes on and
    // turns it round.
    if (fadeSteps_ != 0 && !fadingIn_) return;  // already fading out
    // Fades out from the opacity it has now.
    fadingIn_ = false;
    fadeSteps_ = kFadeOutMs / kFadeStepMs;
    // At opacity 102 with 10 steps this gives 10 - 4 = 6, and the next tick shows 77; starting
    // from step 0 would make the window flash up first.
    fadeStep_ = fadeSteps_ - uint32_t(alpha_ * int(fadeSteps_) / 255);
    timers_.SetTimer(kTimerFade, kFadeStepMs);
    return;
  }
  Finish();
}

void CSplashScreenEx::OnInput() {
  if (style_ & kHideOnInput) Hide();
}

void CSplashScreenEx::OnTimer(uint32_t id) {
  if (id == kTimerDisplay) {
    timers_.KillTimer(kTimerDisplay);
    Hide();
    return;
  }
  if (id != kTimerFade) return;
  ++fadeStep_;
  SetAlpha(FadeAlpha(fadeStep_, fadeSteps_, fadingIn_));
  if (fadeStep_ >= fadeSteps_) {
    timers_.KillTimer(kTimerFade);
    // Zero marks that no fade is running, which Fading and Hide rely on.
    fadeSteps_ = 0;
    if (!fadingIn_) Finish();
  }
}

void CSplashScreenEx::SetAlpha(int a) {
  alpha_ = a;
  if (host_ && fadeAvailable_) host_->SetOpacity(a);
  if (onAlpha_) onAlpha_(a);
}

void CSplashScreenEx::Finish() {
  timers_.KillTimer(kTimerFade);
  fadeSteps_ = 0;
  if (host_) host_->Hide();
  // Set before the handler runs, so that the owner already sees Ended() as true.
  ended_ = true;
  if (onEnded_) onEnded_();
}

}  // namespace steward::ui
