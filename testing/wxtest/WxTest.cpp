#include "testing/wxtest/WxTest.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace testing_support::wx {
namespace {

bool g_ready = false;
std::string g_error;

// A connection to the X display held while wx starts: Xvfb refuses clients while it resets.
class DisplayHold {
 public:
  bool Connect() {
    lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (lib_ == nullptr) return false;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(lib_, "XOpenDisplay"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(lib_, "XCloseDisplay"));
    if (open == nullptr || close_ == nullptr) return false;
    for (int i = 0; i < 100 && display_ == nullptr; ++i) {
      display_ = open(nullptr);
      if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return display_ != nullptr;
  }
  ~DisplayHold() {
    if (display_ != nullptr) close_(display_);
    if (lib_ != nullptr) ::dlclose(lib_);
  }

 private:
  void* lib_ = nullptr;
  void* display_ = nullptr;
  int (*close_)(void*) = nullptr;
};

class Environment final : public ::testing::Environment {
 public:
  Environment() = default;
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      g_error = "no display: run the suite under xvfb-run";
      return;
    }
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
      ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " " << msg.utf8_string() << " in "
                    << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
    });
    DisplayHold hold;
    if (!hold.Connect()) {
      g_error = std::string("no connection to display ") + display;
      return;
    }
    static char name[] = "wx_test";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
      g_error = std::string("wxWidgets could not start on display ") + display;
      return;
    }
    started_ = true;
    if (!wxTheApp->CallOnInit()) {
      g_error = "the wx application did not initialise";
      return;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxInitAllImageHandlers();
    g_ready = true;
  }
  void TearDown() override {
    if (started_) wxEntryCleanup();
  }

 private:
  bool started_ = false;
};

}  // namespace

// Installed by linking: Ready() below lives in this file, so every WxTest pulls it in.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

bool Ready() { return g_ready; }
const std::string& Error() { return g_error; }

bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  if (pred()) return true;
  wxGUIEventLoop loop;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false, done = false;
  wxTimer check;
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done) return;
    held = pred();
    if (held || std::chrono::steady_clock::now() > deadline) {
      done = true;
      check.Stop();
      loop.ScheduleExit();
    }
  });
  check.Start(5);
  loop.Run();
  check.Stop();
  return held;
}

void RunFor(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  RunUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
}

void ClickAt(wxWindow* window, int x, int y) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(wxPoint(x, y)));
  RunFor(std::chrono::milliseconds(60));
  sim.MouseClick();
  // The click's events arrive through the display: give them time to be handled.
  RunFor(std::chrono::milliseconds(120));
}

void Click(wxWindow* window) { ClickAt(window, window->GetClientSize().x / 2, window->GetClientSize().y / 2); }

void TypeInto(wxWindow* field, const std::string& text) {
  field->SetFocus();
  if (auto* t = dynamic_cast<wxTextCtrl*>(field)) t->SelectAll();
  RunFor(std::chrono::milliseconds(60));
  wxUIActionSimulator sim;
  sim.Text(text.c_str());
  RunFor(std::chrono::milliseconds(60));
}

int DarkPixels(const std::filesystem::path& png, int x0, int y0, int width, int height, int limit) {
  wxImage image(wxString(png.string()), wxBITMAP_TYPE_PNG);
  if (!image.IsOk()) return -1;
  int n = 0;
  for (int y = y0; y < y0 + height - 1 && y < image.GetHeight(); ++y)
    for (int x = x0; x < x0 + width - 1 && x < image.GetWidth(); ++x)
      if (image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) < 3 * limit) ++n;
  return n;
}

Rgb PixelAt(const std::filesystem::path& png, int x, int y) {
  wxImage image(wxString(png.string()), wxBITMAP_TYPE_PNG);
  if (!image.IsOk() || x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return {};
  return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
}

int PixelsOf(const std::filesystem::path& png, int x0, int y0, int width, int height, Rgb c, int tolerance) {
  wxImage image(wxString(png.string()), wxBITMAP_TYPE_PNG);
  if (!image.IsOk()) return -1;
  int n = 0;
  for (int y = std::max(0, y0); y < y0 + height && y < image.GetHeight(); ++y)
    for (int x = std::max(0, x0); x < x0 + width && x < image.GetWidth(); ++x)
      if (std::abs(image.GetRed(x, y) - c.r) <= tolerance && std::abs(image.GetGreen(x, y) - c.g) <= tolerance &&
          std::abs(image.GetBlue(x, y) - c.b) <= tolerance)
        ++n;
  return n;
}

std::filesystem::path ArtefactDir() {
  auto dir = std::filesystem::path(VAULTORY_BINARY_DIR) / "artefacts";
  std::filesystem::create_directories(dir);
  return dir;
}

bool SaveScreenshot(wxWindow* window, const std::filesystem::path& png, void* outImage) {
  window->Update();
  const wxRect rect = window->GetScreenRect();
  if (rect.width <= 0 || rect.height <= 0) return false;
  // Read straight from the X server what is on the screen now (wx's screen DC may hand back an
  // older picture), through a connection of our own once wx's drawing has gone out.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XImage* x = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, static_cast<unsigned>(rect.width),
                        static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (x == nullptr) {
    XCloseDisplay(display);
    return false;
  }
  wxImage image(rect.width, rect.height);
  for (int yy = 0; yy < rect.height; ++yy) {
    for (int xx = 0; xx < rect.width; ++xx) {
      unsigned long p = XGetPixel(x, xx, yy);
      image.SetRGB(xx, yy, static_cast<unsigned char>((p & x->red_mask) >> 16),
                   static_cast<unsigned char>((p & x->green_mask) >> 8), static_cast<unsigned char>(p & x->blue_mask));
    }
  }
  XDestroyImage(x);
  XCloseDisplay(display);
  if (outImage != nullptr) *static_cast<wxImage*>(outImage) = image;
  return image.SaveFile(wxString::FromUTF8(png.string().c_str()), wxBITMAP_TYPE_PNG);
}

std::filesystem::path Screenshot(wxWindow* window, const std::string& name) {
  if (window == nullptr) return {};
  std::filesystem::path file = ArtefactDir() / (name + ".png");
  return SaveScreenshot(window, file) ? file : std::filesystem::path();
}

}  // namespace testing_support::wx
