#pragma once
// A test's hands and eyes on the X display of $DISPLAY: the windows on it by title and where they
// are, input as a user gives it (the X test extension: the server sees a real pointer and
// keyboard), and the pixels of the screen.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support::xdesk {

struct Window {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top down
  Rgb At(int x, int y) const;
  // Pixels of the rectangle (clipped) for which pred holds.
  int Count(int x, int y, int w, int h, const std::function<bool(Rgb)>& pred) const;
  // Pixels darker than `limit` on average (drawn text) / within `tolerance` of a colour.
  int Dark(int x, int y, int w, int h, int limit = 110) const;
  int Near(int x, int y, int w, int h, Rgb colour, int tolerance = 8) const;
  // The number of distinct colours (a blank box has one or two).
  int Colours(int x, int y, int w, int h) const;
  bool SavePng(const std::filesystem::path& png) const;
};

class Desk {
 public:
  Desk();  // opens $DISPLAY
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  bool Open() const { return display_ != nullptr; }
  int ScreenWidth() const;
  int ScreenHeight() const;

  // Every mapped window with a title (or every mapped one), at any depth below the root.
  std::vector<Window> Windows(bool titledOnly = true) const;
  // The first mapped window of that size, waiting for it (untitled ones too).
  std::optional<Window> WaitSized(int width, int height, std::chrono::milliseconds timeout) const;
  // The first mapped window whose title holds `part` (and that `extra` accepts), waiting for it.
  std::optional<Window> WaitWindow(const std::string& part, std::chrono::milliseconds timeout,
                                   const std::function<bool(const Window&)>& extra = {}) const;
  // Waits until no mapped window's title holds `part`.
  bool WaitGone(const std::string& part, std::chrono::milliseconds timeout) const;

  void Move(int x, int y);
  void Click(int x, int y, int button = 1);
  // A key by its keysym name ("Return", "Escape", "Tab").
  void Key(const std::string& keysym);
  // Keys held together, pressed in order and let go in reverse ({"Alt_L", "F4"}).
  void Chord(const std::vector<std::string>& keysyms);
  // Types plain ASCII text.
  void Type(const std::string& text);

  // The screen's pixels (the whole screen by default).
  Image Grab() const;
  Image Grab(int x, int y, int width, int height) const;

 private:
  void* display_ = nullptr;
};

// Polls pred every 50 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace testing_support::xdesk
