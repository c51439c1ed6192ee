/*
 * Starts wxWidgets once per test program, drives windows with simulated input, and inspects what
 * the X display shows. The global environment records its outcome in g_ready and g_error, which
 * Ready and Error expose to the test base class. Simulated clicks and typing depend on RunFor, and
 * so on RunUntil, to have their events handled before the test goes on. Screenshots pass from the
 * window's rectangle through SaveScreenArea into a PNG, which the pixel functions load again from
 * disk. The two search functions look outside wx: one through the X window tree, the other through
 * GTK's list of top-level windows.
 */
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

// Becomes true only as the last step of SetUp; until then a failed step has left its reason in
// g_error.
bool g_ready = false;
std::string g_error;

// A connection to the X display held while wx starts: Xvfb refuses clients while it resets.
class DisplayHold {
 public:
  // Makes at most 100 attempts, sleeping 50 ms after each refused one, so a display that never
  // answers costs about five seconds. A partial failure leaves the handles to the destructor.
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
    // Must come before dlclose, since close_ is a function inside that library.
    if (display_ != nullptr) close_(display_);
    if (lib_ != nullptr) ::dlclose(lib_);
  }

 private:
  void* lib_ = nullptr;
  void* display_ = nullptr;
  int (*close_)(void*) = nullptr;
};

// GoogleTest owns the registered object, calls SetUp before the first test and TearDown after the
// last.
class Environment final : public ::testing::Environment {
 public:
  Environment() = default;
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      g_error = "no display: run the suite under xvfb-run";
      return;
    }
    // Installed before wx starts, so assertions raised during start-up are reported as test
    // failures too.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
      ADD_FAILURE() << "wx assertion " << cond.utf8_string() << " " << msg.utf8_string() << " in "
                    << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
    });
    // Lives until SetUp returns, by which time wx has its own connection, so the server is not
    // left without a client in between.
    DisplayHold hold;
    if (!hold.Connect()) {
      g_error = std::string("no connection to display ") + display;
      return;
    }
    static char name[] = "wx_test";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    // Has to precede wxEntryStart, which would otherwise create a console application object. wx
    // owns the object from here on.
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
      g_error = std::string("wxWidgets could not start on display ") + display;
      return;
    }
    // Marks that cleanup is due, even if CallOnInit fails below and g_ready stays false.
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

// Tests the predicate at once, then every 5 ms from a timer inside a nested event loop, so it runs
// on the GUI thread between other events. An event handler that blocks also delays the check of
// the limit.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  if (pred()) return true;
  wxGUIEventLoop loop;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false, done = false;
  wxTimer check;
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // Ignores a timer event that still arrives after the result is settled, so held cannot change
    // any more.
    if (done) return;
    held = pred();
    // The predicate is evaluated before the deadline is looked at, so a condition that comes true
    // on the last tick still counts as held.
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
  // The extra second lets the predicate end the wait; the limit alone would make it a race between
  // the two.
  RunUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
}

void ClickAt(wxWindow* window, int x, int y) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(wxPoint(x, y)));
  // Lets the window see the pointer arrive before the button goes down.
  RunFor(std::chrono::milliseconds(60));
  sim.MouseClick();
  // The click's events arrive through the display: give them time to be handled.
  RunFor(std::chrono::milliseconds(120));
}

void ClickScreen(int x, int y) {
  wxUIActionSimulator sim;
  sim.MouseMove(x, y);
  RunFor(std::chrono::milliseconds(60));
  sim.MouseClick();
  RunFor(std::chrono::milliseconds(120));
}

// The middle is rounded down: a client area of 101 x 31 is clicked at (50, 15).
void Click(wxWindow* window) { ClickAt(window, window->GetClientSize().x / 2, window->GetClientSize().y / 2); }

void TypeInto(wxWindow* field, const std::string& text) {
  field->SetFocus();
  // With everything selected, the first typed character replaces the old text. A field that is not
  // a wxTextCtrl gets the keys without this step.
  if (auto* t = dynamic_cast<wxTextCtrl*>(field)) t->SelectAll();
  // Simulated keys go to whichever window has the focus, so the focus change must be processed
  // before typing.
  RunFor(std::chrono::milliseconds(60));
  wxUIActionSimulator sim;
  sim.Text(text.c_str());
  RunFor(std::chrono::milliseconds(60));
}

// Compares the sum of the channels with three times the limit, so one bright channel can be
// outweighed: at limit 110 the bound is 330, and (200, 60, 60) counts as dark with 320. Returns -1
// for an image that cannot be loaded, which keeps it apart from a count of zero.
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
  // The empty braces yield Rgb's defaults of -1, which no real pixel can have.
  if (!image.IsOk() || x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return {};
  return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
}

// Each channel must lie within the tolerance by itself: for a red of 100 and a tolerance of 8, 92
// to 108 passes. The rectangle is clipped to the image, so x0 = -5 with width 20 covers columns 0
// to 14. Returns -1 when the image cannot be loaded.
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
  // Paints outstanding areas now, so the capture does not show stale content. Anything that covers
  // the window on the screen is captured with it.
  window->Update();
  return SaveScreenArea(window->GetScreenRect(), png, outImage);
}

bool SaveScreenArea(const wxRect& rect, const std::filesystem::path& png, void* outImage) {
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
      // The shifts fit a visual with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // the pixel 0x336699 gives 0x33, 0x66 and 0x99.
      image.SetRGB(xx, yy, static_cast<unsigned char>((p & x->red_mask) >> 16),
                   static_cast<unsigned char>((p & x->green_mask) >> 8), static_cast<unsigned char>(p & x->blue_mask));
    }
  }
  XDestroyImage(x);
  XCloseDisplay(display);
  // The pointer must refer to a wxImage, as the cast is unchecked. It is filled before saving, so
  // the caller has the picture even if writing the file fails.
  if (outImage != nullptr) *static_cast<wxImage*>(outImage) = image;
  return image.SaveFile(wxString::FromUTF8(png.string().c_str()), wxBITMAP_TYPE_PNG);
}

std::optional<wxRect> FindScreenWindow(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  auto nameOf = [&](Window w) {
    std::string name;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so 1024 reads up to 4096 bytes of title, while count
    // comes back in bytes for this 8-bit property.
    if (XGetWindowProperty(display, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    // Windows without a UTF-8 title are matched by the older WM_NAME property.
    if (name.empty()) {
      char* plain = nullptr;
      if (XFetchName(display, w, &plain) && plain != nullptr) {
        name = plain;
        XFree(plain);
      }
    }
    return name;
  };
  std::optional<wxRect> found;
  // The whole tree (with a window manager the program's window is a frame's child); the largest
  // window of the title, as toolkits may give small helper windows the same one.
  std::vector<Window> pending{DefaultRootWindow(display)};
  // Walks the tree with an explicit stack. A window accepted as the best match is not searched
  // further, while every other window has its children queued.
  while (!pending.empty()) {
    Window w = pending.back();
    pending.pop_back();
    XWindowAttributes attrs;
    // IsViewable requires the window and all its ancestors to be mapped. Only a strictly larger
    // area replaces a match: a 10 x 10 helper (100) gives way to a 640 x 480 window (307200).
    if (w != DefaultRootWindow(display) && XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable &&
        nameOf(w) == title && (!found || attrs.width * attrs.height > found->width * found->height)) {
      int x = 0, y = 0;
      Window child = 0;
      // The attributes give a position relative to the parent, which may be a window manager's
      // frame, so the window's own origin is translated to root coordinates.
      XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
      found = wxRect(x, y, attrs.width, attrs.height);
      continue;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) pending.push_back(children[i]);
      if (children != nullptr) XFree(children);
    }
  }
  XCloseDisplay(display);
  return found;
}

std::optional<ShownMessageBox> FindMessageBox() {
  // GTK through the symbols wx has loaded (no GTK headers here).
  struct List {
    // The fields stand in the order of GLib's GList, whose nodes are read through this type, so
    // they must not be rearranged.
    void* data;
    List* next;
    List* prev;
  };
  // Each symbol is looked up once and kept in a static. If one is missing, the function reports no
  // box instead of calling a null pointer.
  static const auto sym = [](const char* name) { return ::dlsym(RTLD_DEFAULT, name); };
  static auto listToplevels = reinterpret_cast<List* (*)()>(sym("gtk_window_list_toplevels"));
  static auto listFree = reinterpret_cast<void (*)(List*)>(sym("g_list_free"));
  static auto messageDialogType = reinterpret_cast<unsigned long (*)()>(sym("gtk_message_dialog_get_type"));
  static auto instanceIsA = reinterpret_cast<int (*)(void*, unsigned long)>(sym("g_type_check_instance_is_a"));
  static auto widgetVisible = reinterpret_cast<int (*)(void*)>(sym("gtk_widget_get_visible"));
  static auto windowTitle = reinterpret_cast<const char* (*)(void*)>(sym("gtk_window_get_title"));
  static auto objectGet = reinterpret_cast<void (*)(void*, const char*, ...)>(sym("g_object_get"));
  static auto gfree = reinterpret_cast<void (*)(void*)>(sym("g_free"));
  static auto dialogResponse = reinterpret_cast<void (*)(void*, int)>(sym("gtk_dialog_response"));
  if (!listToplevels || !listFree || !messageDialogType || !instanceIsA || !widgetVisible || !windowTitle ||
      !objectGet || !gfree || !dialogResponse)
    return std::nullopt;
  std::optional<ShownMessageBox> found;
  List* all = listToplevels();
  // Stops at the first visible message dialog, so with several open the order of GTK's list
  // decides.
  for (List* l = all; l != nullptr && !found; l = l->next) {
    if (!instanceIsA(l->data, messageDialogType()) || !widgetVisible(l->data)) continue;
    ShownMessageBox box;
    const char* t = windowTitle(l->data);
    box.title = t != nullptr ? t : "";
    char* primary = nullptr;
    char* secondary = nullptr;
    // The trailing nullptr ends the variable argument list. Both strings come back as copies owned
    // by the caller, hence the g_free calls below, which accept null.
    objectGet(l->data, "text", &primary, "secondary-text", &secondary, nullptr);
    box.text = primary != nullptr ? primary : "";
    // A secondary text goes on its own line: "Save?" and "Changes are lost." become
    // "Save?\nChanges are lost."
    if (secondary != nullptr && *secondary != '\0') box.text += std::string("\n") + secondary;
    gfree(primary);
    gfree(secondary);
    void* widget = l->data;
    // Both callbacks capture the bare widget pointer and hold no reference, so they must not be
    // called after the dialog is destroyed.
    box.dismiss = [widget] { dialogResponse(widget, -4); };  // GTK_RESPONSE_DELETE_EVENT
    box.respond = [widget](int response) { dialogResponse(widget, response); };
    found = box;
  }
  // Frees the list nodes only; the windows themselves still belong to GTK.
  listFree(all);
  return found;
}

std::filesystem::path Screenshot(wxWindow* window, const std::string& name) {
  if (window == nullptr) return {};
  std::filesystem::path file = ArtefactDir() / (name + ".png");
  return SaveScreenshot(window, file) ? file : std::filesystem::path();
}

}  // namespace testing_support::wx
