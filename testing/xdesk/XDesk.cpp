#include "testing/xdesk/XDesk.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace testing_support::xdesk {

namespace {

::Display* D(void* p) { return static_cast<::Display*>(p); }

// Windows that go while they are looked at raise BadWindow; that is no error of the test.
int IgnoreXErrors(::Display*, XErrorEvent*) { return 0; }

std::string TitleOf(::Display* d, ::Window w) {
  static Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  static Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

void Walk(::Display* d, ::Window w, std::vector<Window>& out, bool titledOnly) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    std::string title = TitleOf(d, children[i]);
    if (!title.empty() || !titledOnly) {
      int x = 0, y = 0;
      ::Window child = 0;
      XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
      out.push_back({children[i], title, x, y, a.width, a.height});
    }
    Walk(d, children[i], out, titledOnly);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Rgb Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Image::Count(int x, int y, int w, int h, const std::function<bool(Rgb)>& pred) const {
  int n = 0;
  for (int j = std::max(0, y); j < std::min(height, y + h); ++j)
    for (int i = std::max(0, x); i < std::min(width, x + w); ++i)
      if (pred(At(i, j))) ++n;
  return n;
}

int Image::Dark(int x, int y, int w, int h, int limit) const {
  return Count(x, y, w, h, [limit](Rgb c) { return (c.r + c.g + c.b) / 3 < limit; });
}

int Image::Near(int x, int y, int w, int h, Rgb colour, int tolerance) const {
  return Count(x, y, w, h, [&](Rgb c) {
    return std::abs(c.r - colour.r) <= tolerance && std::abs(c.g - colour.g) <= tolerance &&
           std::abs(c.b - colour.b) <= tolerance;
  });
}

int Image::Colours(int x, int y, int w, int h) const {
  std::set<int> seen;
  Count(x, y, w, h, [&](Rgb c) {
    seen.insert((c.r << 16) | (c.g << 8) | c.b);
    return false;
  });
  return static_cast<int>(seen.size());
}

bool Image::SavePng(const std::filesystem::path& png) const {
  std::error_code ec;
  std::filesystem::create_directories(png.parent_path(), ec);
  FILE* f = std::fopen(png.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = p ? png_create_info_struct(p) : nullptr;
  if (p == nullptr || info == nullptr || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(p, f);
  png_set_IHDR(p, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < height; ++y)
    png_write_row(p, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return std::fclose(f) == 0;
}

Desk::Desk() {
  display_ = XOpenDisplay(nullptr);
  if (display_ != nullptr) XSetErrorHandler(IgnoreXErrors);
}

Desk::~Desk() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

int Desk::ScreenWidth() const { return DisplayWidth(D(display_), DefaultScreen(D(display_))); }
int Desk::ScreenHeight() const { return DisplayHeight(D(display_), DefaultScreen(D(display_))); }

std::vector<Window> Desk::Windows(bool titledOnly) const {
  std::vector<Window> out;
  if (display_ == nullptr) return out;
  XSync(D(display_), False);
  Walk(D(display_), DefaultRootWindow(D(display_)), out, titledOnly);
  return out;
}

std::optional<Window> Desk::WaitSized(int width, int height, std::chrono::milliseconds timeout) const {
  std::optional<Window> found;
  WaitUntil(
      [&] {
        for (const auto& w : Windows(false))
          if (w.width == width && w.height == height) {
            found = w;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

std::optional<Window> Desk::WaitWindow(const std::string& part, std::chrono::milliseconds timeout,
                                       const std::function<bool(const Window&)>& extra) const {
  std::optional<Window> found;
  WaitUntil(
      [&] {
        for (const auto& w : Windows())
          if (w.title.find(part) != std::string::npos && (!extra || extra(w))) {
            found = w;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

bool Desk::WaitGone(const std::string& part, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        for (const auto& w : Windows())
          if (w.title.find(part) != std::string::npos) return false;
        return true;
      },
      timeout);
}

void Desk::Move(int x, int y) {
  XTestFakeMotionEvent(D(display_), -1, x, y, CurrentTime);
  XFlush(D(display_));
}

void Desk::Click(int x, int y, int button) {
  Move(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(D(display_), button, True, CurrentTime);
  XFlush(D(display_));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  XTestFakeButtonEvent(D(display_), button, False, CurrentTime);
  XFlush(D(display_));
}

void Desk::Key(const std::string& keysym) {
  KeyCode code = XKeysymToKeycode(D(display_), XStringToKeysym(keysym.c_str()));
  if (code == 0) return;
  XTestFakeKeyEvent(D(display_), code, True, CurrentTime);
  XTestFakeKeyEvent(D(display_), code, False, CurrentTime);
  XFlush(D(display_));
}

void Desk::Chord(const std::vector<std::string>& keysyms) {
  std::vector<KeyCode> codes;
  for (const auto& k : keysyms) codes.push_back(XKeysymToKeycode(D(display_), XStringToKeysym(k.c_str())));
  for (KeyCode c : codes)
    if (c != 0) XTestFakeKeyEvent(D(display_), c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    if (*it != 0) XTestFakeKeyEvent(D(display_), *it, False, CurrentTime);
  XFlush(D(display_));
}

void Desk::Type(const std::string& text) {
  KeyCode shift = XKeysymToKeycode(D(display_), XK_Shift_L);
  for (char ch : text) {
    char name[2] = {ch, 0};
    KeySym sym = XStringToKeysym(name);
    if (ch == ' ') sym = XK_space;
    if (ch == '.') sym = XK_period;
    if (ch == '-') sym = XK_minus;
    if (ch == '_') sym = XK_underscore;
    if (ch == '/') sym = XK_slash;
    KeyCode code = XKeysymToKeycode(D(display_), sym);
    if (code == 0) continue;
    bool upper = XKeycodeToKeysym(D(display_), code, 0) != sym;
    if (upper) XTestFakeKeyEvent(D(display_), shift, True, CurrentTime);
    XTestFakeKeyEvent(D(display_), code, True, CurrentTime);
    XTestFakeKeyEvent(D(display_), code, False, CurrentTime);
    if (upper) XTestFakeKeyEvent(D(display_), shift, False, CurrentTime);
    XFlush(D(display_));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Image Desk::Grab() const { return Grab(0, 0, ScreenWidth(), ScreenHeight()); }

Image Desk::Grab(int x, int y, int width, int height) const {
  Image out;
  if (display_ == nullptr) return out;
  ::Display* d = D(display_);
  // Only what is on the screen (a window may stand partly outside it).
  width = std::min(width, ScreenWidth() - x);
  height = std::min(height, ScreenHeight() - y);
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return out;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      unsigned long p = XGetPixel(img, i, j);
      size_t k = (static_cast<size_t>(j) * width + i) * 3;
      out.rgb[k] = static_cast<uint8_t>((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
      out.rgb[k + 1] = static_cast<uint8_t>((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
      out.rgb[k + 2] = static_cast<uint8_t>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
    }
  XDestroyImage(img);
  return out;
}

}  // namespace testing_support::xdesk
