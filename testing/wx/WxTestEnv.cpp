#include "testing/wx/WxTestEnv.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/window.h>

#include <cstdlib>
#include <thread>

namespace testing_support {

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

void WxTestEnvironment::SetUp() {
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
    ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " " << msg.utf8_string() << " in " << func.utf8_string()
                  << " at " << file.utf8_string() << ":" << line;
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
  wxInitAllImageHandlers();
  ready_ = true;
}

void WxTestEnvironment::TearDown() {
  if (started_) wxEntryCleanup();
}

std::filesystem::path SaveScreenshot(wxWindow* window, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(VAULTORY_BINARY_DIR) / "artefacts";
  std::filesystem::create_directories(dir);
  wxRect r = window->GetScreenRect();
  wxBitmap bmp(r.width, r.height);
  {
    wxScreenDC screen;
    wxMemoryDC mem(bmp);
    mem.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
  }
  auto file = dir / name;
  if (!bmp.SaveFile(wxString::FromUTF8(file.c_str()), wxBITMAP_TYPE_PNG)) return {};
  return file;
}

}  // namespace testing_support
