#include "testing/wxtest/WxTest.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  explicit Environment(const char* name) : name_(name) {}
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
    static char* argv[] = {name_.data(), nullptr};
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
  std::string name_;
  bool started_ = false;
};

}  // namespace

::testing::Environment* InstallEnvironment(const char* programName) {
  return ::testing::AddGlobalTestEnvironment(new Environment(programName));
}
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

}  // namespace testing_support::wx
