/*
 * Starts wxWidgets once for a GoogleTest program and lets its tests run the event loop, read the
 * screen and save pictures. SetUp goes step by step, and a step that fails leaves its reason in
 * error_ and ready_ false, which the fixture in the header turns into failing tests. RunWxFor is
 * built on the header's RunWxUntil, and a bitmap from GrabScreen can go straight to SaveArtefact.
 */
#include "testing/wx/WxTestEnv.h"

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <thread>

namespace testing_wx {
namespace {

// A connection to the X display through libX11 (loaded by wx's GTK anyway), kept while it lives.
class DisplayHold {
 public:
  // Tries up to 100 times with 50 ms between attempts, so it gives up after about five seconds.
  // Whatever was opened before a failure stays in the members for the destructor to release.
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
    // The display is closed before the library is released, because close_ points into that
    // library.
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
  // Static storage keeps the argument string and the array valid after SetUp returns, for as long
  // as wx may refer to them.
  static std::string name;
  name = name_;
  static char* argv[] = {name.data(), nullptr};
  int argc = 1;
  // A failed wx assertion fails the test instead of opening a dialog nobody answers.
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " " << msg.utf8_string() << " in "
                  << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
  });
  // Xvfb starts afresh whenever its last client leaves and refuses connections meanwhile: hold a
  // connection of our own, made with retries, until wx has its own.
  DisplayHold hold;
  if (!hold.Connect()) {
    error_ = std::string("no connection to display ") + display;
    return;
  }
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(argc, argv)) {
    error_ = std::string("wxWidgets could not start on display ") + display;
    return;
  }
  // Set before CallOnInit, so that TearDown still cleans up wx when the application fails to
  // initialise.
  started_ = true;
  if (!wxTheApp->CallOnInit()) {
    error_ = "the wx application did not initialise";
    return;
  }
  // SetActiveTarget hands back the previous target, which the caller then owns, hence the delete.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxInitAllImageHandlers();
  ready_ = true;
}

void WxEnvironment::TearDown() {
  if (started_) wxEntryCleanup();
}

void RunWxFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  // The limit lies one second past the wanted time, so normally the predicate ends the loop and
  // the limit is only a backstop.
  RunWxUntil([until] { return std::chrono::steady_clock::now() >= until; }, time + std::chrono::seconds(1));
}

wxBitmap GrabScreen(const wxRect& area) {
  // Straight from the X server through GDK (loaded by wx already): wx's screen context keeps a
  // copy of the first picture it took.
  using Pixbuf = void;
  static auto root = reinterpret_cast<void* (*)()>(::dlsym(RTLD_DEFAULT, "gdk_get_default_root_window"));
  static auto grab = reinterpret_cast<Pixbuf* (*)(void*, int, int, int, int)>(
      ::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_from_window"));
  static auto pixels = reinterpret_cast<unsigned char* (*)(Pixbuf*)>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_pixels"));
  static auto stride = reinterpret_cast<int (*)(Pixbuf*)>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_rowstride"));
  static auto channels = reinterpret_cast<int (*)(Pixbuf*)>(::dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_n_channels"));
  static auto unref = reinterpret_cast<void (*)(void*)>(::dlsym(RTLD_DEFAULT, "g_object_unref"));
  static auto flush = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "gdk_flush"));
  // At least 1x1, so that the failure paths can return a valid blank bitmap even for an empty
  // area.
  wxImage img(std::max(1, area.width), std::max(1, area.height));
  if (!root || !grab || !pixels || !stride || !channels || !unref) {
    ADD_FAILURE() << "no GDK functions to take a screenshot with";
    return wxBitmap(img);
  }
  // Pushes drawing requests still queued in this process to the X server before the read. It is
  // optional, which is why the check above leaves it out.
  if (flush) flush();
  Pixbuf* pb = grab(root(), area.x, area.y, area.width, area.height);
  if (pb == nullptr) {
    ADD_FAILURE() << "the screen could not be read";
    return wxBitmap(img);
  }
  const unsigned char* p = pixels(pb);
  const int rs = stride(pb), nc = channels(pb);
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) {
      // Rows may be padded, so the row offset uses the stride and not width times channels. With 5
      // pixels of 3 channels and a stride of 16, pixel (2, 1) starts at byte 16 + 6 = 22.
      const unsigned char* q = p + y * rs + x * nc;
      img.SetRGB(x, y, q[0], q[1], q[2]);
    }
  // The grab returned a reference that belongs to the caller, and the pixels are read from its
  // memory, so it is released only after the copy.
  unref(pb);
  return wxBitmap(img);
}

std::filesystem::path SaveArtefact(const wxBitmap& bmp, const std::string& folder, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(VAULTORY_BINARY_DIR) / "artefacts" / folder;
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / (name + ".png");
  bmp.ConvertToImage().SaveFile(wxString(file.string()), wxBITMAP_TYPE_PNG);
  return file;
}

}  // namespace testing_wx
