#pragma once
// A private X display for tests of programs with windows: Xvfb on a display number of its own,
// optionally a tray host (tint2) on it, screenshots of the whole screen, the names of the
// windows on it and real X input through the XTEST extension. Programs the test starts get the
// display through Env().
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testing_support::x {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  struct Px {
    int r = 0, g = 0, b = 0;
  };
  Px At(int x, int y) const;
  // Pixels inside the rectangle within `tolerance` of the colour in every channel.
  int Count(int x, int y, int w, int h, Px colour, int tolerance = 8) const;
  // Pixels inside the rectangle darker than `limit` on average (drawn text).
  int Dark(int x, int y, int w, int h, int limit = 110) const;
  bool SavePng(const std::filesystem::path& path) const;
  // A part of the picture (clipped to it).
  Image Crop(int x, int y, int w, int h) const;
  // Distinct colours inside the rectangle (a blank box has one or two).
  int Colours(int x, int y, int w, int h) const;
};

struct WindowInfo {
  unsigned long id = 0;
  std::string name;  // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

class Desk {
 public:
  // Starts Xvfb (width x height x 24) on a free display; Ok() tells whether it did.
  explicit Desk(int width = 1280, int height = 1024);
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  bool Ok() const { return display_ != nullptr; }
  // Ends the X server under its clients (SIGKILL), as when the display goes away; this object's
  // own connection is closed first, and the desk is not Ok afterwards.
  void StopServer();
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }  // ":N"
  std::string Env() const { return "DISPLAY=" + name_; }

  // Starts a window manager (openbox) and a tray host (tint2, a panel with a system tray at the
  // bottom); true once the tray selection is owned.
  bool StartTray(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The screen less the panels (the window manager's _NET_WORKAREA; the whole screen without one).
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Area WorkArea();
  // The whole screen as it is now.
  Image Capture();
  // Saved as <build>/artefacts/<name>.png too; returns the image.
  Image Shot(const std::string& name);
  // The mapped windows of the screen (top-level and their children, depth first).
  std::vector<WindowInfo> Windows();
  // The first mapped window whose name holds `part`.
  std::optional<WindowInfo> FindWindow(const std::string& part);
  // Waits until a mapped window's name holds `part` (empty: any window) and `accept` takes it.
  std::optional<WindowInfo> WaitWindow(const std::string& part, std::chrono::milliseconds timeout);
  std::optional<WindowInfo> WaitWindow(const std::string& part, std::chrono::milliseconds timeout,
                                       const std::function<bool(const WindowInfo&)>& accept);
  // Waits until no mapped window's name holds `part`.
  bool WaitGone(const std::string& part, std::chrono::milliseconds timeout);
  // A tray icon's window: a child of the tray host embedding some client, nullopt when none.
  std::vector<WindowInfo> TrayIcons();
  // A right click on the tray icon of the program `name` (waited for up to 30 s); true once its
  // menu (a window of that name, taller than an icon) is up.
  bool OpenTrayMenu(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Real input: a button (1 left, 3 right) pressed and released at a screen point; keys by keysym
  // name ("Tab", "Return", "space").
  void Click(int x, int y, int button = 1);
  void MoveTo(int x, int y);
  void Key(const std::string& keysym);
  // Keys held together, let go in reverse ({"Alt_L", "F4"}).
  void Chord(const std::vector<std::string>& keysyms);

 private:
  void Sync();
  std::string name_;
  std::string error_;
  void* display_ = nullptr;
  std::optional<plat::ChildProcess> server_;
  std::optional<plat::ChildProcess> wm_;
  std::optional<plat::ChildProcess> tray_;
  std::filesystem::path home_;
};

// The folder for test artefacts (<build>/artefacts, created).
std::filesystem::path ArtefactDir();

}  // namespace testing_support::x
