#include "platform/wx/bridge.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <vector>

#include "platform/loop.h"
#include "platform/wx/toolkit.h"

namespace plat::wx {

// glib does not re-enter a source whose callback is running, so a handler that runs a nested
// loop (a modal message box) would stop all dispatching until it returns. Each nesting level
// therefore gets a watch of its own on the loop's fd, added the first time that depth is reached
// and kept; outside nested loops the extra watches find nothing to do.
struct LoopBridge::Impl {
  struct Watch : wxEventLoopSourceHandler {
    explicit Watch(Impl* i) : impl(i) {}
    ~Watch() override { delete source; }
    void OnReadWaiting() override { impl->Dispatch(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { impl->Dispatch(); }
    Impl* impl;
    wxEventLoopSource* source = nullptr;
  };

  explicit Impl(Loop& l) : loop(l) {}

  bool AddWatch() {
    auto w = std::make_unique<Watch>(this);
    w->source = wxEventLoopBase::AddSourceForFD(loop.Fd(), w.get(), wxEVENT_SOURCE_INPUT);
    if (w->source == nullptr) return false;
    watches.push_back(std::move(w));
    return true;
  }

  void Dispatch() {
    ++depth;
    if (watches.size() <= depth) AddWatch();
    loop.RunUntilIdle();
    --depth;
  }

  Loop& loop;
  std::vector<std::unique_ptr<Watch>> watches;
  size_t depth = 0;
  std::function<void(int)> onQuit;
  std::shared_ptr<int> token = std::make_shared<int>(0);  // lets a queued call see we are gone
};

LoopBridge::LoopBridge(Loop& loop) : impl_(std::make_unique<Impl>(loop)) {
  impl_->AddWatch();
  Impl* impl = impl_.get();
  loop.SetQuitHandler([impl](int code) {
    // wx decides what a quit ends; the loop itself keeps serving until then.
    impl->loop.ClearQuit();
    if (impl->onQuit) {
      impl->onQuit(code);
    } else if (wxTheApp != nullptr) {
      wxTheApp->ExitMainLoop();
    }
  });
  // Whatever was posted before wx started watching is dispatched on the first idle moment.
  if (wxTheApp != nullptr) {
    std::weak_ptr<int> alive = impl->token;
    wxTheApp->CallAfter([impl, alive] {
      if (alive.lock()) impl->Dispatch();
    });
  }
}

LoopBridge::~LoopBridge() { impl_->loop.SetQuitHandler(nullptr); }

bool LoopBridge::Attached() const { return !impl_->watches.empty(); }

void LoopBridge::SetOnQuit(std::function<void(int)> handler) { impl_->onQuit = std::move(handler); }

namespace {

// GDK's and GTK's own calls.
struct Gdk {
  void* (*displayDefault)() = nullptr;
  void (*sync)(void*) = nullptr;
  void (*flush)(void*) = nullptr;
  void* (*getEvent)(void*) = nullptr;
  void (*putEvent)(void*, const void*) = nullptr;
  void (*freeEvent)(void*) = nullptr;
  void (*doEvent)(void*) = nullptr;
  void (*processAllUpdates)() = nullptr;
  bool ok = false;
  Gdk() {
    ToolkitCall(displayDefault, "gdk_display_get_default");
    ToolkitCall(sync, "gdk_display_sync");
    ToolkitCall(flush, "gdk_display_flush");
    ToolkitCall(getEvent, "gdk_display_get_event");
    ToolkitCall(putEvent, "gdk_display_put_event");
    ToolkitCall(freeEvent, "gdk_event_free");
    ToolkitCall(doEvent, "gtk_main_do_event");
    ToolkitCall(processAllUpdates, "gdk_window_process_all_updates");
    ok = displayDefault && sync && flush && getEvent && putEvent && freeEvent && doEvent && processAllUpdates;
  }
};

// GdkEventType values of the events that only draw: expose, configure, map, unmap, property,
// visibility, window state, damage.
bool DrawingEvent(int type) {
  switch (type) {
    case 2: case 13: case 14: case 15: case 16: case 29: case 32: case 36: return true;
    default: return false;
  }
}

}  // namespace

void DrawPendingNow() {
  static const Gdk gdk;
  if (!gdk.ok) return;  // not GTK: the window's own update is all there is
  void* display = gdk.displayDefault();
  if (display == nullptr) return;
  gdk.sync(display);  // the server has mapped and configured what was asked
  std::vector<void*> later;
  while (void* event = gdk.getEvent(display)) {
    if (DrawingEvent(*static_cast<int*>(event))) {
      gdk.doEvent(event);  // a configure event also lets a new window draw (GTK holds it until then)
      gdk.freeEvent(event);
    } else {
      later.push_back(event);
    }
  }
  for (void* event : later) {
    gdk.putEvent(display, event);  // queued again, in order, for the event loop
    gdk.freeEvent(event);
  }
  gdk.processAllUpdates();
  gdk.flush(display);
}

}  // namespace plat::wx
