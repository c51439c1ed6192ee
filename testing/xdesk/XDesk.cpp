/*
 * Runs a throwaway X server for a test and lets the test look at it and act on it over one Xlib
 * connection. Construction starts the server and connects; the tray host is a separate step that
 * needs that connection, and teardown ends in the reverse order. Window queries walk the live
 * window tree anew on each call, and the waiting calls repeat such a query until it succeeds or
 * time runs out. Pictures are copied out of the server into plain RGB bytes, so they can be
 * measured, cropped or saved after the display is gone.
 */
#include "testing/xdesk/XDesk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

namespace testing_support::x {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Display* D(void* p) { return static_cast<Display*>(p); }

// The condition is tried before the clock is looked at, so even a zero timeout gives it one try. A
// slow condition can run past the limit, as the time is checked only between tries.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// X errors of windows that went away between listing and asking are expected here.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

std::string NameOf(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A property of
  // another type than UTF8_STRING yields no items, and the name then comes from WM_NAME below.
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr && n > 0) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
  }
  return out;
}

bool HasProperty(Display* d, Window w, const char* prop) {
  // True means the atom is looked up, not created: None says nobody has used this name on the
  // server, so no window can carry the property.
  Atom a = XInternAtom(d, prop, True);
  if (a == None) return false;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // The call succeeds for a missing property too; only a type of None tells that it is absent.
  bool has = XGetWindowProperty(d, w, a, 0, 4, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
             type != None;
  if (data != nullptr) XFree(data);
  return has;
}

// Depth first, each window listed before its children. `underTray` passes down from parent to
// child, and `embedded` may be null when the caller has no interest in icons.
void Walk(Display* d, Window w, std::vector<WindowInfo>& out, std::vector<Window>* embedded, bool underTray) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    // A child that has gone away or is not viewable is skipped with its whole subtree.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    WindowInfo info;
    info.id = children[i];
    info.name = NameOf(d, children[i]);
    Window child;
    // Attributes give a position relative to the parent, so the window's own origin is translated
    // to the root to get screen coordinates.
    XTranslateCoordinates(d, children[i], a.root, 0, 0, &info.x, &info.y, &child);
    info.width = a.width;
    info.height = a.height;
    // Takes effect for the descendants only: the test below uses `underTray`, so the panel window
    // itself is not taken for an icon.
    bool tray = underTray || info.name == "tint2";
    if (embedded != nullptr && underTray && HasProperty(d, children[i], "_XEMBED_INFO")) embedded->push_back(children[i]);
    out.push_back(info);
    Walk(d, children[i], out, embedded, tray);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

// Outside the picture every channel is -1, which no real pixel has. The counting methods rely on
// this to accept rectangles that reach over the edge.
Image::Px Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  // With width 10, the pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36.
  size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Image::Count(int x0, int y0, int w, int h, Px c, int tolerance) const {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      Px p = At(x, y);
      if (p.r < 0) continue;
      // The tolerance is inclusive: for a channel of 100 and a tolerance of 8, values from 92 to
      // 108 match.
      if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) ++n;
    }
  return n;
}

int Image::Dark(int x0, int y0, int w, int h, int limit) const {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      Px p = At(x, y);
      // Integer division: with a limit of 110, a channel sum of 329 gives 109 and counts, while
      // 330 gives 110 and does not.
      if (p.r >= 0 && (p.r + p.g + p.b) / 3 < limit) ++n;
    }
  return n;
}

Image Image::Crop(int x, int y, int w, int h) const {
  Image out;
  // The far edges must be taken before x and y are clamped. For x = -5 and w = 20 the edge is 15,
  // so the crop is 15 wide; clamping first would make it 20.
  const int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
  x = std::max(0, x);
  y = std::max(0, y);
  if (x1 <= x || y1 <= y) return out;
  out.width = x1 - x;
  out.height = y1 - y;
  for (int j = y; j < y1; ++j) {
    const auto* row = rgb.data() + (size_t(j) * width + x) * 3;
    out.rgb.insert(out.rgb.end(), row, row + size_t(out.width) * 3);
  }
  return out;
}

int Image::Colours(int x0, int y0, int w, int h) const {
  std::set<int> seen;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      Px p = At(x, y);
      if (p.r >= 0) seen.insert((p.r << 16) | (p.g << 8) | p.b);
    }
  return int(seen.size());
}

bool Image::SavePng(const fs::path& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  // libpng reports an error by jumping back here with a non-zero value. The block is then skipped,
  // `ok` stays false and the cleanup below still runs.
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb.data() + size_t(y) * width * 3));
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return ok;
}

fs::path ArtefactDir() {
  fs::path dir = fs::path(VAULTORY_BINARY_DIR) / "artefacts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Desk::Desk(int width, int height) {
  // The handler holds for the whole process. Xlib's default one ends the program on an error, so a
  // window vanishing in the middle of a walk would take the test down.
  XSetErrorHandler(IgnoreErrors);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(200, 900);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  for (int attempt = 0; attempt < 20 && display_ == nullptr; ++attempt) {
    int n = pick(rng);
    // A socket or a lock file marks the number as used; such a number costs one of the 20
    // attempts.
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    std::string name = ":" + std::to_string(n);
    plat::SpawnOptions opt;
    opt.nullStdio = true;
    auto server = plat::Spawn("Xvfb", {name, "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-br"}, opt);
    if (!server) {
      error_ = "Xvfb did not start (is it installed?)";
      return;
    }
    Display* d = nullptr;
    WaitFor(
        [&] {
          // A server that has already exited ends the wait at once with `d` still null, so the
          // next number is tried without sitting out the 10 seconds.
          if (!server->Running()) return true;
          d = XOpenDisplay(name.c_str());
          return d != nullptr;
        },
        10s);
    if (d == nullptr) {
      server->Kill();
      server->Wait();
      continue;  // taken meanwhile: another number
    }
    display_ = d;
    name_ = name;
    server_ = std::move(server);
  }
  if (display_ == nullptr && error_.empty()) error_ = "no free display for Xvfb";
  // mkdtemp replaces the X's in place, hence a writable array. `home_` stays empty if it fails,
  // and the destructor checks for that.
  char tmpl[] = "/tmp/vaultory-xdesk-XXXXXX";
  if (char* dir = ::mkdtemp(tmpl)) home_ = dir;
}

// May be called more than once, as the destructor calls it again: each child is reset and
// `display_` is nulled after its end.
void Desk::StopServer() {
  for (auto* child : {&tray_, &wm_}) {
    if (*child) {
      (*child)->Kill();
      (*child)->Wait();
      child->reset();
    }
  }
  // Must come before the server is killed: Xlib ends the whole process when it finds a connection
  // broken.
  if (display_ != nullptr) XCloseDisplay(D(display_));
  display_ = nullptr;
  if (server_) {
    server_->Kill();
    server_->Wait();
    server_.reset();
  }
}

Desk::~Desk() {
  StopServer();
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

bool Desk::StartTray(std::chrono::milliseconds timeout) {
  if (!Ok()) return false;
  plat::SpawnOptions opt;
  opt.nullStdio = true;
  // The fresh home keeps the user's own openbox and tint2 settings from changing what the test
  // sees.
  opt.extraEnv = {Env(), "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string()};
  wm_ = plat::Spawn("openbox", {}, opt);  // tint2 starts its tray under a window manager
  if (!wm_) {
    error_ = "openbox did not start (is it installed?)";
    return false;
  }
  // A window manager owns WM_S0 while it manages screen 0, so an owner shows that openbox is ready
  // and not merely started.
  Atom wmSel = XInternAtom(D(display_), "WM_S0", False);
  if (!WaitFor([&] { return XGetSelectionOwner(D(display_), wmSel) != None; }, timeout)) {
    error_ = "openbox does not manage the screen";
    return false;
  }
  tray_ = plat::Spawn("tint2", {}, opt);
  if (!tray_) {
    error_ = "tint2 did not start (is it installed?)";
    return false;
  }
  Atom sel = XInternAtom(D(display_), "_NET_SYSTEM_TRAY_S0", False);
  bool owned = WaitFor([&] { return XGetSelectionOwner(D(display_), sel) != None; }, timeout);
  if (!owned) error_ = "tint2 does not own the tray selection";
  return owned;
}

Desk::Area Desk::WorkArea() {
  Area area;
  if (!Ok()) return area;
  Display* d = D(display_);
  // The full screen is the answer kept whenever the property is missing or malformed.
  area.width = DisplayWidth(d, DefaultScreen(d));
  area.height = DisplayHeight(d, DefaultScreen(d));
  Atom prop = XInternAtom(d, "_NET_WORKAREA", True);
  if (prop == None) return area;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && n >= 4 && format == 32) {
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits, so reading them as
    // 32-bit integers would give wrong values.
    auto* v = reinterpret_cast<long*>(data);
    area = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  if (data != nullptr) XFree(data);
  return area;
}

Image Desk::Capture() {
  Image img;
  if (!Ok()) return img;
  Display* d = D(display_);
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* x = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (x == nullptr) return img;
  img.width = a.width;
  img.height = a.height;
  img.rgb.resize(size_t(a.width) * a.height * 3);
  for (int y = 0; y < a.height; ++y)
    for (int xx = 0; xx < a.width; ++xx) {
      unsigned long p = XGetPixel(x, xx, y);
      size_t i = (size_t(y) * a.width + xx) * 3;
      // The shifts expect 8 bits a channel with red on top: a pixel of 0x336699 becomes 0x33,
      // 0x66, 0x99.
      img.rgb[i] = uint8_t((p & x->red_mask) >> 16);
      img.rgb[i + 1] = uint8_t((p & x->green_mask) >> 8);
      img.rgb[i + 2] = uint8_t(p & x->blue_mask);
    }
  XDestroyImage(x);
  return img;
}

Image Desk::Shot(const std::string& name) {
  Image img = Capture();
  img.SavePng(ArtefactDir() / (name + ".png"));
  return img;
}

std::vector<WindowInfo> Desk::Windows() {
  std::vector<WindowInfo> out;
  if (Ok()) Walk(D(display_), DefaultRootWindow(D(display_)), out, nullptr, false);
  return out;
}

std::optional<WindowInfo> Desk::FindWindow(const std::string& part) {
  for (auto& w : Windows())
    if (!part.empty() && w.name.find(part) != std::string::npos) return w;
  return std::nullopt;
}

std::optional<WindowInfo> Desk::WaitWindow(const std::string& part, std::chrono::milliseconds timeout) {
  std::optional<WindowInfo> found;
  WaitFor([&] { return (found = FindWindow(part)).has_value(); }, timeout);
  return found;
}

std::optional<WindowInfo> Desk::WaitWindow(const std::string& part, std::chrono::milliseconds timeout,
                                           const std::function<bool(const WindowInfo&)>& accept) {
  std::optional<WindowInfo> found;
  WaitFor(
      [&] {
        // Goes through all the windows, so a match that `accept` turns down does not hide a later
        // one.
        for (auto& w : Windows())
          if (w.name.find(part) != std::string::npos && (!accept || accept(w))) {
            found = w;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

bool Desk::WaitGone(const std::string& part, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return !FindWindow(part).has_value(); }, timeout);
}

// `timeout` covers only the wait for the menu; the icon has its own 30 seconds. The icon's name
// must match exactly, while the menu's needs only to contain it.
bool Desk::OpenTrayMenu(const std::string& name, std::chrono::milliseconds timeout) {
  std::optional<WindowInfo> icon;
  WaitFor(
      [&] {
        for (const auto& w : TrayIcons())
          if (w.name == name) icon = w;
        return icon.has_value();
      },
      std::chrono::seconds(30));
  if (!icon) return false;
  Click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
  // The size tells the menu from other windows of the same name: an icon is not over 120 high, and
  // a window 400 or more wide is passed over.
  return WaitWindow(name, timeout, [](const WindowInfo& w) { return w.height > 120 && w.width < 400; }).has_value();
}

// The walk collects icons as bare ids, so they are matched against the full list to get their
// names and places.
std::vector<WindowInfo> Desk::TrayIcons() {
  std::vector<WindowInfo> all;
  std::vector<Window> embedded;
  std::vector<WindowInfo> out;
  if (!Ok()) return out;
  Walk(D(display_), DefaultRootWindow(D(display_)), all, &embedded, false);
  for (const auto& w : all)
    for (Window e : embedded)
      if (w.id == e) out.push_back(w);
  return out;
}

// Waits until the server has handled the requests sent so far. It does not check Ok(), so callers
// must.
void Desk::Sync() { XSync(D(display_), False); }

void Desk::MoveTo(int x, int y) {
  if (!Ok()) return;
  XTestFakeMotionEvent(D(display_), -1, x, y, CurrentTime);
  Sync();
}

void Desk::Click(int x, int y, int button) {
  if (!Ok()) return;
  MoveTo(x, y);
  // Gives the program under the pointer time to notice the move before the press arrives.
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(D(display_), unsigned(button), True, CurrentTime);
  Sync();
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(D(display_), unsigned(button), False, CurrentTime);
  Sync();
}

void Desk::Key(const std::string& keysym) {
  if (!Ok()) return;
  KeyCode code = XKeysymToKeycode(D(display_), XStringToKeysym(keysym.c_str()));
  // Zero means that the keyboard has no key for this keysym; nothing is sent then.
  if (code == 0) return;
  XTestFakeKeyEvent(D(display_), code, True, CurrentTime);
  Sync();
  XTestFakeKeyEvent(D(display_), code, False, CurrentTime);
  Sync();
}

// For {"Alt_L", "F4"} the events are Alt down, F4 down, F4 up, Alt up. A name without a key is
// left out and the others are still sent.
void Desk::Chord(const std::vector<std::string>& keysyms) {
  if (!Ok()) return;
  std::vector<KeyCode> codes;
  for (const auto& k : keysyms) codes.push_back(XKeysymToKeycode(D(display_), XStringToKeysym(k.c_str())));
  for (KeyCode c : codes)
    if (c != 0) XTestFakeKeyEvent(D(display_), c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    if (*it != 0) XTestFakeKeyEvent(D(display_), *it, False, CurrentTime);
  Sync();
}

}  // namespace testing_support::x
