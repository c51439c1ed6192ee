#include "testing/wxtest/WxTestEnv.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/window.h>

#include <cstdlib>
#include <thread>

namespace wxtest {

namespace {

// A connection to the X display through libX11 (loaded by wx's GTK anyway), kept while it lives.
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

}  // namespace

void WxEnvironment::SetUp() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    error_ = "no display: run the suite under xvfb-run";
    return;
  }
  static char name[] = "wx_test";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  // A failed wx assertion fails the test instead of opening a dialog nobody answers.
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " " << msg.utf8_string() << " in "
                  << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
  });
  // Xvfb starts afresh whenever its last client leaves and refuses connections meanwhile (other
  // test programs come and go all the time): hold a connection of our own, made with retries,
  // until wx has its own.
  DisplayHold hold;
  if (!hold.Connect()) {
    error_ = std::string("no connection to display ") + display;
    return;
  }
  wxApp::SetInstance(new wxApp);  // a GUI application object (else wx makes a console one)
  if (!wxEntryStart(argc, argv)) {
    error_ = std::string("wxWidgets could not start on display ") + display;
    return;
  }
  started_ = true;
  if (!wxTheApp->CallOnInit()) {
    error_ = "the wx application did not initialise";
    return;
  }
  delete wxLog::SetActiveTarget(new wxLogStderr);  // log lines, never a log window
  ready_ = true;
    wxInitAllImageHandlers();
}

bool WxEnvironment::Ready() { return ready_; }
const std::string& WxEnvironment::Error() { return error_; }

void WxEnvironment::TearDown() {
  if (started_) wxEntryCleanup();
}

std::filesystem::path SaveScreenshot(wxWindow* window, const std::string& name) {
  if (window == nullptr) return {};
  window->Update();
  wxRect rect = window->GetScreenRect();
  // Read back from the X server's root window through GDK (loaded by wx already), so that the
  // picture is what the display shows now.
  using GetRoot = void* (*)();
  using FromWindow = void* (*)(void*, int, int, int, int);
  using PixInt = int (*)(void*);
  using PixData = unsigned char* (*)(void*);
  using Unref = void (*)(void*);
  auto getRoot = reinterpret_cast<GetRoot>(::dlsym(RTLD_DEFAULT, "gdk_get_default_root_window"));
  auto fromWindow = reinterpret_cast<FromWindow>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_from_window"));
  auto width = reinterpret_cast<PixInt>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_width"));
  auto height = reinterpret_cast<PixInt>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_height"));
  auto stride = reinterpret_cast<PixInt>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_rowstride"));
  auto channels = reinterpret_cast<PixInt>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_n_channels"));
  auto pixels = reinterpret_cast<PixData>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_pixels"));
  auto unref = reinterpret_cast<Unref>(::dlsym(RTLD_DEFAULT, "g_object_unref"));
  if (!getRoot || !fromWindow || !width || !height || !stride || !channels || !pixels || !unref) return {};
  void* pixbuf = fromWindow(getRoot(), rect.x, rect.y, rect.width, rect.height);
  if (pixbuf == nullptr) return {};
  int w = width(pixbuf), h = height(pixbuf), rs = stride(pixbuf), nc = channels(pixbuf);
  wxImage bitmap(w, h, false);
  const unsigned char* src = pixels(pixbuf);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = src + y * rs + x * nc;
      bitmap.SetRGB(x, y, p[0], p[1], p[2]);
    }
  unref(pixbuf);
  std::filesystem::path dir = std::filesystem::path(VAULTORY_BINARY_DIR) / "artefacts";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / (name + ".png");
  if (!bitmap.SaveFile(wxString(file.string()), wxBITMAP_TYPE_PNG)) return {};
  return file;
}

const auto* const kWxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace wxtest
