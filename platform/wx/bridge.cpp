#include "platform/wx/bridge.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <vector>

#include "platform/loop.h"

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

}  // namespace plat::wx
