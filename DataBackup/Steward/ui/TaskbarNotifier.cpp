/*
 * Runs the popup through a cycle driven by three timers: slide in at the taskbar's edge, stay,
 * slide out, hide. Show picks the geometry and puts the window at its start; the ticks in OnTimer
 * then move x_ and y_ by up to kPixelStep until they equal the shown or the start place. state_
 * moves on in those ticks, not in Show, and Hide resets it from any phase. Position and size reach
 * the window through Reposition, so a change to x_, y_ or height_ does not move it until that is
 * called.
 */
#include "DataBackup/Steward/ui/TaskbarNotifier.h"

#include <algorithm>

namespace steward::ui {

// The side is where the work area falls short of the screen, the width checked first. On a screen
// 1920 wide, a work area at x 0 and 1858 wide means the right side; at x 62 it means the left.
CTaskbarNotifier::Side CTaskbarNotifier::DetectSide(const plat::ui::ScreenArea& area) {
  const auto& w = area.workArea;
  const auto& s = area.screen;
  if (w.width < s.width && w.x == s.x) return kRight;
  if (w.width < s.width) return kLeft;
  if (w.height < s.height && w.y != s.y) return kTop;
  return kBottom;  // also with a hidden taskbar
}

// For each side, start and shown differ in one coordinate, so the slide runs along one axis. With
// a work area of 1920 x 1040 and a popup of 240 x 125, the bottom gives start (1680, 1040) and
// shown (1680, 915).
CTaskbarNotifier::Geometry CTaskbarNotifier::Layout(const plat::ui::ScreenArea& area, int width, int height) {
  const auto& w = area.workArea;
  const int left = w.x, top = w.y, right = w.x + w.width, bottom = w.y + w.height;
  Geometry g;
  g.side = DetectSide(area);
  switch (g.side) {
    case kRight:
      g.startX = right, g.startY = bottom - height, g.shownX = right - width, g.shownY = g.startY;
      g.slidingSize = width;
      break;
    case kLeft:
      g.startX = left - width, g.startY = bottom - height, g.shownX = left, g.shownY = g.startY;
      g.slidingSize = width;
      break;
    case kTop:
      g.startX = right - width, g.startY = top - height, g.shownX = g.startX, g.shownY = top;
      g.slidingSize = height;
      break;
    case kBottom:
      g.startX = right - width, g.startY = bottom, g.shownX = g.startX, g.shownY = bottom - height;
      g.slidingSize = height;
      break;
  }
  return g;
}

// 10 pixels are 5 steps, so 100 ms gives 20 ms each; 125 pixels give 100 / 62 = 1, raised to
// kMinStepMs. Below one whole step the phase time itself is used, which also avoids a division by
// zero.
uint32_t CTaskbarNotifier::StepPeriod(uint32_t phaseMs, int slidingSize) {
  int steps = slidingSize / kPixelStep;
  uint32_t period = steps > 0 ? phaseMs / uint32_t(steps) : phaseMs;
  return std::max(period, kMinStepMs);
}

CTaskbarNotifier::CTaskbarNotifier(plat::Loop& loop, plat::ui::Ui& ui) : ui_(ui), timers_(loop, {}, {}) {
  timers_.OnTimer([this](uint32_t id) { OnTimer(id); });
}

CTaskbarNotifier::~CTaskbarNotifier() { timers_.Destroy(); }

bool CTaskbarNotifier::Create() {
  if (host_) return true;
  if (!timers_.Create()) return false;
  host_ = ui_.CreatePopupHost();
  if (!host_) return false;
  host_->OnClick([this] { OnClick(); });
  host_->OnHover([this](bool inside) { OnHover(inside); });
  return true;
}

bool CTaskbarNotifier::SetSkin(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  width_ = width;
  height_ = skinHeight_ = height;
  return true;
}

// A skin of 240 x 125 has its text measured at a width of 220. Text 55 high needs exactly 125 and
// keeps the skin's height; 60 high needs 130 and gets 136 with the margin. The work area caps the
// growth, but the result is not less than the skin's height.
int CTaskbarNotifier::HeightFor(const std::string& text, const plat::ui::ScreenArea& area) const {
  if (!measure_) return skinHeight_;
  const int textWidth = std::min(kTextRect.x + kTextRect.width, width_ - kTextRect.x) - kTextRect.x;
  const int needed = kTextRect.y + measure_(text, std::max(1, textWidth));
  if (needed <= skinHeight_) return skinHeight_;
  return std::min(needed + kTextBottomMargin, std::max(skinHeight_, area.workArea.height));
}

void CTaskbarNotifier::SetTextColours(vo::Rgb normal, vo::Rgb hover) {
  normalColour_ = normal;
  hoverColour_ = hover;
  if (host_) host_->Redraw();
}

void CTaskbarNotifier::Show(const std::string& text, uint32_t stayMs) {
  if (!host_ && !Create()) return;
  text_ = text;
  stayMs_ = stayMs;
  const plat::ui::ScreenArea area = ui_.Screen();
  const int height = HeightFor(text_, area);
  if (state_ != kHidden && height != height_) {
    // A text of another height while up: the window takes its new size where it stands fully shown.
    height_ = height;
    geometry_ = Layout(area, width_, height_);
    if (state_ == kAppearing) {
      // The slide goes on along its edge towards the new place.
      const auto& g = geometry_;
      if (g.side == kLeft || g.side == kRight) {
        y_ = g.shownY;
      } else {
        x_ = g.shownX;
        // A shorter popup has a shorter slide: at y 860 with a height of 200, a change to 125
        // makes the range 915 to 1040, and y_ becomes 915.
        y_ = std::clamp(y_, std::min(g.startY, g.shownY), std::max(g.startY, g.shownY));
      }
    } else {
      x_ = geometry_.shownX;
      y_ = geometry_.shownY;
    }
    Reposition();
  }
  height_ = height;
  switch (state_) {
    case kHidden:
      geometry_ = Layout(area, width_, height_);
      slideInMs_ = StepPeriod(kTimeToShowMs, geometry_.slidingSize);
      slideOutMs_ = StepPeriod(kTimeToHideMs, geometry_.slidingSize);
      // The window is placed behind the edge before it becomes visible. state_ stays kHidden until
      // the first tick, so another Show before that starts over from here.
      x_ = geometry_.startX;
      y_ = geometry_.startY;
      Reposition();
      host_->Show();
      timers_.SetTimer(kTimerSlideIn, slideInMs_);
      break;
    case kAppearing:
      host_->Redraw();  // the slide goes on; the new stay time applies when it ends
      break;
    case kWaiting:
      host_->Redraw();
      timers_.KillTimer(kTimerStay);
      if (stayMs_ != 0) timers_.SetTimer(kTimerStay, stayMs_);
      break;
    case kDisappearing:
      // The slide-out has to stop before the jump back, or its next tick would move the window
      // away again.
      timers_.KillTimer(kTimerSlideOut);
      x_ = geometry_.shownX;
      y_ = geometry_.shownY;
      Reposition();
      if (stayMs_ != 0) timers_.SetTimer(kTimerStay, stayMs_);
      host_->Redraw();
      break;
  }
}

void CTaskbarNotifier::Hide() {
  timers_.KillTimer(kTimerSlideIn);
  timers_.KillTimer(kTimerStay);
  timers_.KillTimer(kTimerSlideOut);
  if (host_) host_->Hide();
  hover_ = false;
  state_ = kHidden;
}

void CTaskbarNotifier::OnHover(bool inside) {
  if (hover_ == inside) return;
  hover_ = inside;
  if (host_) host_->Redraw();
}

bool CTaskbarNotifier::FullyShown() const { return x_ == geometry_.shownX && y_ == geometry_.shownY; }
bool CTaskbarNotifier::AtStart() const { return x_ == geometry_.startX && y_ == geometry_.startY; }

namespace {
// One step of at most `step` pixels from `from` towards `to`; the last step lands on `to`.
int StepTowards(int from, int to, int step) {
  if (from < to) return std::min(from + step, to);
  if (from > to) return std::max(from - step, to);
  return from;
}
}  // namespace

void CTaskbarNotifier::OnTimer(uint32_t id) {
  switch (id) {
    case kTimerSlideIn:
      state_ = kAppearing;
      // Landing and finishing are separate ticks: 125 pixels take 63 moves, and the 64th tick
      // finds the window in place and starts the stay.
      if (!FullyShown()) {
        x_ = StepTowards(x_, geometry_.shownX, kPixelStep);
        y_ = StepTowards(y_, geometry_.shownY, kPixelStep);
        Reposition();
      } else {
        timers_.KillTimer(kTimerSlideIn);
        if (stayMs_ != 0) timers_.SetTimer(kTimerStay, stayMs_);
        state_ = kWaiting;
        Reposition();
      }
      break;
    case kTimerStay:
      // Timers repeat until killed, as the slides rely on, so the stay is stopped at its first
      // tick.
      timers_.KillTimer(kTimerStay);
      timers_.SetTimer(kTimerSlideOut, slideOutMs_);
      break;
    case kTimerSlideOut:
      state_ = kDisappearing;
      if (!AtStart()) {
        x_ = StepTowards(x_, geometry_.startX, kPixelStep);
        y_ = StepTowards(y_, geometry_.startY, kPixelStep);
        Reposition();
      } else {
        Hide();
      }
      break;
    default:
      break;
  }
}

plat::ui::Rect CTaskbarNotifier::TextArea() const {
  const int right = std::min(kTextRect.x + kTextRect.width, width_ - kTextRect.x);
  const int bottom = std::min(kTextRect.y + kTextRect.height, height_);
  return {kTextRect.x, kTextRect.y, std::max(0, right - kTextRect.x), std::max(0, bottom - kTextRect.y)};
}

void CTaskbarNotifier::Reposition() {
  if (host_) host_->SetBounds({x_, y_, width_, height_});
}

}  // namespace steward::ui
