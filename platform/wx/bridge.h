#pragma once
// Runs a plat::Loop inside wxWidgets' event loop: wx watches the loop's one fd and dispatches
// its posted messages, bus messages and timers on the GUI thread. Create it on the GUI thread
// after wx is initialised (in wxApp::OnInit) and keep it for the loop's life.
#include <functional>
#include <memory>

namespace plat {
class Loop;
}

namespace plat::wx {

class LoopBridge {
 public:
  explicit LoopBridge(Loop& loop);
  ~LoopBridge();
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  // False when wx could not watch the fd (no event-loop sources in this wx build).
  bool Attached() const;
  // What Quit / WM_QUIT does; by default wx's main loop is ended (wxApp::ExitMainLoop).
  void SetOnQuit(std::function<void(int exitCode)> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Draws what the display has pending (windows just shown, moved, resized or invalidated) while the
// GUI thread is held by work, without dispatching input or the loop's handlers: configure, map
// and expose events are taken, every other event stays queued for the event loop.
void DrawPendingNow();

}  // namespace plat::wx
