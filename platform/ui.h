#pragma once
// The UI seam: message boxes, the tray icon and top-level popups behind interfaces. GUI programs
// install the wxWidgets implementation (platform/wx/ui_wx.h); tests and programs without a
// display use the recording one, which tests script.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::ui {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Icon { None, Information, Warning, Error, Question };
enum class Answer { Ok, Cancel, Yes, No };

struct MenuItem {
  int id = 0;  // command id; ignored for a separator
  std::string text;
  bool separator = false;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct ScreenArea {
  Rect screen;    // the whole primary screen
  Rect workArea;  // without panels and task bars
};

// A notification-area icon with a right-button menu and a default item (double click).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The menu; defaultId is run by a double click on the icon (0: none).
  virtual void SetMenu(std::vector<MenuItem> items, int defaultId) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // Hidden icons stay created and come back with SetVisible(true).
  virtual void SetVisible(bool visible) = 0;
  // True when a tray host shows the icon; without one everything still works and shows nothing.
  virtual bool Available() const = 0;
  // A menu command or the default item; runs on the UI thread.
  virtual void OnCommand(std::function<void(int id)> handler) = 0;
};

// A borderless top-level window that does not take the focus or a task-bar entry (notification
// popups, splash windows). Drawing is the owner's: the paint handler gets the native drawing
// context (a wxDC* in the wxWidgets implementation, nullptr in the recording one).
class PopupHost {
 public:
  virtual ~PopupHost() = default;
  virtual void SetBounds(const Rect& bounds) = 0;
  virtual Rect Bounds() const = 0;
  virtual void Show() = 0;  // without activating it, above other windows
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;
  virtual void Redraw() = 0;
  virtual void OnPaint(std::function<void(void* nativeDc)> handler) = 0;
  virtual void OnClick(std::function<void()> handler) = 0;
  virtual void OnHover(std::function<void(bool inside)> handler) = 0;
  // Cuts the window to the union of the rectangles (window coordinates); empty: the whole window.
  virtual bool SetShape(const std::vector<Rect>& region) = 0;
  // 0 (invisible) .. 255 (opaque); false when the display cannot make windows see-through.
  virtual bool SetOpacity(int alpha) = 0;
  // The native window (wxWindow* in the wxWidgets implementation), for owners that draw more.
  virtual void* NativeWindow() = 0;
};

class Ui {
 public:
  virtual ~Ui() = default;
  // Modal; returns the button chosen (closing the box counts as Cancel, or No without Cancel).
  // defaultButton is the one Enter chooses; nullopt or a button the box has not: its first one.
  virtual Answer ShowMessageBox(std::string_view title, std::string_view text, Buttons buttons,
                                Icon icon = Icon::None, std::optional<Answer> defaultButton = std::nullopt) = 0;
  // iconPath: a picture file; empty or unreadable gives a plain default icon.
  virtual std::unique_ptr<TrayIcon> CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) = 0;
  virtual std::unique_ptr<PopupHost> CreatePopupHost() = 0;
  virtual ScreenArea Screen() const = 0;
};

// The process's UI: the recording one until a GUI program installs another (nullptr restores it).
Ui& DefaultUi();
void SetDefaultUi(Ui* ui);

// ---- the recording implementation ----

// The button Enter chooses on a box: the given one when the box has it, else its first one.
Answer DefaultButton(Buttons buttons, std::optional<Answer> wanted);

struct RecordedBox {
  std::string title;
  std::string text;
  Buttons buttons;
  Icon icon;
  Answer answer;
  Answer defaultButton;  // the one Enter chooses
};

class RecordingTrayIcon;
class RecordingPopupHost;

// Records every box and answers from a script (then the default answer: Ok, or No for yes/no
// boxes, so that an unattended program never confirms anything by itself). Thread-safe.
class RecordingUi final : public Ui {
 public:
  Answer ShowMessageBox(std::string_view title, std::string_view text, Buttons buttons, Icon icon = Icon::None,
                        std::optional<Answer> defaultButton = std::nullopt) override;
  std::unique_ptr<TrayIcon> CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) override;
  std::unique_ptr<PopupHost> CreatePopupHost() override;
  ScreenArea Screen() const override;

  void PushAnswer(Answer answer);        // the next box's answer
  void PushEnter();                      // the next box is answered with Enter: its default button
  void SetScreen(const ScreenArea& area);  // default 1920 x 1080, work area 1920 x 1040
  std::vector<RecordedBox> Boxes() const;
  void ClearBoxes();
  // The icons and popups created so far (owned by their creators; gone ones are skipped).
  std::vector<RecordingTrayIcon*> TrayIcons() const;
  std::vector<RecordingPopupHost*> Popups() const;

 private:
  friend class RecordingTrayIcon;
  friend class RecordingPopupHost;
  mutable std::mutex mu_;
  std::deque<std::optional<Answer>> script_;  // nullopt: Enter
  std::vector<RecordedBox> boxes_;
  ScreenArea screen_{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  std::vector<RecordingTrayIcon*> trays_;
  std::vector<RecordingPopupHost*> popups_;
};

class RecordingTrayIcon final : public TrayIcon {
 public:
  RecordingTrayIcon(RecordingUi* owner, std::string iconPath, std::string tooltip);
  ~RecordingTrayIcon() override;
  void SetMenu(std::vector<MenuItem> items, int defaultId) override;
  void SetTooltip(std::string_view text) override;
  void SetVisible(bool visible) override;
  bool Available() const override { return true; }
  void OnCommand(std::function<void(int id)> handler) override;

  // What a user does: false when there is nothing to run.
  bool DoubleClick();       // the default item
  bool Choose(int id);      // an item of the menu
  const std::vector<MenuItem>& Menu() const { return menu_; }
  int DefaultId() const { return defaultId_; }
  const std::string& Tooltip() const { return tooltip_; }
  const std::string& IconPath() const { return iconPath_; }
  bool Visible() const { return visible_; }

 private:
  RecordingUi* owner_;
  std::string iconPath_;
  std::string tooltip_;
  std::vector<MenuItem> menu_;
  int defaultId_ = 0;
  bool visible_ = true;
  std::function<void(int)> handler_;
};

class RecordingPopupHost final : public PopupHost {
 public:
  explicit RecordingPopupHost(RecordingUi* owner);
  ~RecordingPopupHost() override;
  void SetBounds(const Rect& bounds) override;
  Rect Bounds() const override { return bounds_; }
  void Show() override { visible_ = true; }
  void Hide() override { visible_ = false; }
  bool Visible() const override { return visible_; }
  void Redraw() override;
  void OnPaint(std::function<void(void*)> handler) override { paint_ = std::move(handler); }
  void OnClick(std::function<void()> handler) override { click_ = std::move(handler); }
  void OnHover(std::function<void(bool)> handler) override { hover_ = std::move(handler); }
  bool SetShape(const std::vector<Rect>& region) override {
    shape_ = region;
    return true;
  }
  bool SetOpacity(int alpha) override {
    if (!canFade_) return false;
    opacity_ = alpha;
    return true;
  }
  void* NativeWindow() override { return nullptr; }

  void Click();
  const std::vector<Rect>& Shape() const { return shape_; }
  int Opacity() const { return opacity_; }
  void SetCanFade(bool can) { canFade_ = can; }
  void Hover(bool inside);
  const std::vector<Rect>& BoundsHistory() const { return history_; }
  int Redraws() const { return redraws_; }

 private:
  RecordingUi* owner_;
  Rect bounds_;
  bool visible_ = false;
  int redraws_ = 0;
  std::vector<Rect> history_;
  std::vector<Rect> shape_;
  int opacity_ = 255;
  bool canFade_ = true;
  std::function<void(void*)> paint_;
  std::function<void()> click_;
  std::function<void(bool)> hover_;
};

}  // namespace plat::ui
