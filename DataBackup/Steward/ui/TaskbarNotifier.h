#pragma once
// CTaskbarNotifier: the agent's notification popup. It slides out of the screen edge at the
// taskbar, stays for a while and slides back; hovering changes the text colour, a click hides it.
// Display-free: the window is a plat::ui::PopupHost, the timers belong to a plat::Window on the
// caller's loop (so they run on the loop's clock). TaskbarNotifierView draws it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Colour.h"
#include "platform/loop.h"
#include "platform/ui.h"

namespace steward::ui {

class CTaskbarNotifier {
 public:
  enum State { kHidden = 0, kAppearing = 1, kWaiting = 2, kDisappearing = 3 };
  enum Side { kTop = 1, kLeft = 2, kRight = 3, kBottom = 4 };
  static constexpr uint32_t kTimerSlideIn = 1, kTimerStay = 2, kTimerSlideOut = 3;
  static constexpr uint32_t kTimeToShowMs = 100, kTimeToHideMs = 100;
  static constexpr int kPixelStep = 2;
  // A step period is never shorter than this: the slide keeps its pace whatever the skin's size
  // (a side taskbar would otherwise give 100 / 120 = 0 ms).
  static constexpr uint32_t kMinStepMs = 10;
  static constexpr int kSkinWidth = 240, kSkinHeight = 125;
  // Where the text goes in the client area: from (10, 70), inside the window with a margin of 10
  // on the right too, so that centred lines are centred on the skin and never cut at its edge.
  static constexpr plat::ui::Rect kTextRect{10, 70, 290, 530};
  plat::ui::Rect TextArea() const;

  struct Geometry {
    Side side = kBottom;
    int startX = 0, startY = 0;  // fully hidden behind the edge
    int shownX = 0, shownY = 0;  // fully shown
    int slidingSize = 0;
  };
  static Side DetectSide(const plat::ui::ScreenArea& area);
  static Geometry Layout(const plat::ui::ScreenArea& area, int width, int height);
  // phase time / (sliding size / 2), at least kMinStepMs.
  static uint32_t StepPeriod(uint32_t phaseMs, int slidingSize);

  CTaskbarNotifier(plat::Loop& loop, plat::ui::Ui& ui);
  ~CTaskbarNotifier();
  CTaskbarNotifier(const CTaskbarNotifier&) = delete;
  CTaskbarNotifier& operator=(const CTaskbarNotifier&) = delete;

  // Creates the popup window (hidden). True on success.
  bool Create();
  // The skin's size is the window's size; false (and nothing changes) for an empty skin.
  bool SetSkin(int width, int height);
  // How high a text's lines stand at a width (the view measures them with its font). With it, a
  // text of more lines than the skin holds makes the window taller, so that every line is whole.
  using TextMeasure = std::function<int(const std::string& text, int width)>;
  void SetTextMeasure(TextMeasure measure) { measure_ = std::move(measure); }
  // Space kept below the last line of a popup grown taller than its skin.
  static constexpr int kTextBottomMargin = 6;
  void SetTextColours(vo::Rgb normal, vo::Rgb hover);
  // Shows text for stayMs milliseconds (0: until clicked).
  void Show(const std::string& text, uint32_t stayMs);
  // Stops at once and hides the window.
  void Hide();

  // What a view draws and tests read.
  State GetState() const { return state_; }
  Side GetSide() const { return geometry_.side; }
  const Geometry& GetGeometry() const { return geometry_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  uint32_t SlideInPeriod() const { return slideInMs_; }
  uint32_t SlideOutPeriod() const { return slideOutMs_; }
  uint32_t StayMs() const { return stayMs_; }
  const std::string& Text() const { return text_; }
  bool Hovered() const { return hover_; }
  vo::Rgb TextColour() const { return hover_ ? hoverColour_ : normalColour_; }
  plat::ui::PopupHost* Host() { return host_.get(); }

  // The window's events (the host calls them; tests may too).
  void OnHover(bool inside);
  void OnClick() { Hide(); }

 private:
  void OnTimer(uint32_t id);
  void Reposition();
  bool FullyShown() const;
  bool AtStart() const;
  // The height the text needs (at least the skin's, at most the work area's).
  int HeightFor(const std::string& text, const plat::ui::ScreenArea& area) const;

  plat::ui::Ui& ui_;
  plat::Window timers_;
  std::unique_ptr<plat::ui::PopupHost> host_;
  int width_ = kSkinWidth, height_ = kSkinHeight;
  int skinHeight_ = kSkinHeight;
  TextMeasure measure_;
  std::string text_;
  vo::Rgb normalColour_ = vo::RGB(133, 146, 181);
  vo::Rgb hoverColour_ = vo::RGB(10, 36, 106);
  bool hover_ = false;
  uint32_t stayMs_ = 0;
  uint32_t slideInMs_ = kMinStepMs, slideOutMs_ = kMinStepMs;
  Geometry geometry_;
  int x_ = 0, y_ = 0;
  State state_ = kHidden;
};

}  // namespace steward::ui
