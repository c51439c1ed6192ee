#pragma once
// Shared pieces of GUI tests under Xvfb: wx started once per test program by a global
// environment that linking this library installs (a test without a display fails, never skips),
// running wx's loop until a condition holds, and screenshots of a window read back from the X
// server (wx's screen DC may hand back an older picture) saved as PNG test artefacts under
// <build>/artefacts.
#include <gtest/gtest.h>
#include <wx/gdicmn.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class wxWindow;

namespace testing_support::wx {

// Whether wx started on the display, and why not.
bool Ready();
const std::string& Error();

// Test base: fails at SetUp when wx could not start.
class WxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Ready()) << Error(); }
};

// Runs wx's event loop until pred() holds or the limit passes; true when it held.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
// Runs wx's event loop for a while (paints, timers).
void RunFor(std::chrono::milliseconds span);

// Clicks through the simulated mouse at a point of a window (client coordinates), or its middle.
void ClickAt(wxWindow* window, int x, int y);
void Click(wxWindow* window);
// The same at a point of the screen, whatever window is there (another program's too).
void ClickScreen(int x, int y);
// Types text into a text field, replacing what it holds.
void TypeInto(wxWindow* field, const std::string& text);

// Reading a saved screenshot: pixels darker than `limit` (each channel on average) inside a
// rectangle (drawn text), and the colour of a pixel ({-1,-1,-1} when unreadable).
int DarkPixels(const std::filesystem::path& png, int x, int y, int width, int height, int limit = 110);
struct Rgb {
  int r = -1, g = -1, b = -1;
  bool operator==(const Rgb&) const = default;
};
Rgb PixelAt(const std::filesystem::path& png, int x, int y);
// Pixels within `tolerance` of a colour inside a rectangle.
int PixelsOf(const std::filesystem::path& png, int x, int y, int width, int height, Rgb colour, int tolerance = 8);

// The folder for test artefacts (created).
std::filesystem::path ArtefactDir();
// Captures the window as it is on screen (with its frame's client area) into a PNG. True on
// success; the image is also returned through `out` when given.
bool SaveScreenshot(wxWindow* window, const std::filesystem::path& png, void* outImage = nullptr);
// The same saved as <artefacts>/<name>.png; returns the path, empty when it could not be saved.
std::filesystem::path Screenshot(wxWindow* window, const std::string& name);
// Captures a rectangle of the screen into a PNG.
bool SaveScreenArea(const wxRect& rect, const std::filesystem::path& png, void* outImage = nullptr);
// The toolkit's message box shown by this process, if any: its title and text.
struct ShownMessageBox {
  std::string title, text;
  std::function<void()> dismiss;  // closes it as its window's close button does (while it is shown)
  std::function<void(int)> respond;  // answers it with a GTK response id (while it is shown)
};
std::optional<ShownMessageBox> FindMessageBox();
// Where a shown top-level window of any process is on the screen, found by its exact title.
std::optional<wxRect> FindScreenWindow(const std::string& title);

}  // namespace testing_support::wx
