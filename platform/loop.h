#pragma once
// The event loop and windows: the stand-in for message maps, SetTimer/KillTimer and the message
// loop. One Loop per process (epoll, timerfd, eventfd), created on and run by one thread; a Window
// belongs to a loop and is touched only on that thread. Other threads reach a window only by
// posting through its WindowHandle. Timers read the injectable clock (plat::Clock::TickMs).
//
// A GUI program runs the same loop inside wxWidgets' event loop (platform/wx/bridge.h): wx
// watches Loop::Fd() and calls RunUntilIdle() when it is readable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/bus.h"

namespace plat {

class Clock;
class Loop;
class Window;

namespace detail {
struct LoopCore;
struct WindowCore;
}  // namespace detail

using MessageHandler = std::function<int64_t(uint64_t wParam, int64_t lParam)>;
using CopyDataHandler = std::function<int64_t(uint64_t dwData, std::span<const uint8_t> data)>;
using TimerHandler = std::function<void(uint32_t id)>;

// Thread-safe reference to a window: it can post and send. Copyable; outlives the window safely
// (posts to a destroyed window return false, sends nullopt).
class WindowHandle {
 public:
  WindowHandle() = default;
  bool Post(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0) const;
  // SendMessage from another thread of this process: blocks until the handler has run on the
  // loop thread and returns its result; nullopt when the window goes away or the time-out passes
  // first. On the loop thread itself the handler runs directly.
  std::optional<int64_t> Send(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;
  bool Alive() const;

 private:
  friend class Window;
  explicit WindowHandle(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WindowCore> core_;
};

class Loop {
 public:
  // clock: where timers read the time (nullptr: plat::DefaultClock()). Not owned.
  explicit Loop(const Clock* clock = nullptr);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs until Quit (or WM_QUIT); returns the exit code.
  int Run();
  // Waits up to `wait` for work, then dispatches what is ready. Returns how much was dispatched.
  size_t RunOnce(std::chrono::milliseconds wait);
  // Dispatches everything ready now (posted messages, bus messages, due timers) without waiting.
  size_t RunUntilIdle();

  // Any thread. Run() returns after the message being handled; the quit handler is told.
  void Quit(int exitCode = 0);
  bool QuitRequested() const;
  // Forgets a quit request that was handled elsewhere (the wx bridge hands it to wx), so that
  // dispatching goes on.
  void ClearQuit();
  int ExitCode() const;
  // Called on the loop thread when Quit or WM_QUIT arrives (the wx bridge ends wx's loop here).
  void SetQuitHandler(std::function<void(int exitCode)> handler);

  // Readable whenever work is ready (the one fd the wx bridge watches).
  int Fd() const;
  // Any thread: makes Fd() readable so the loop re-reads the clock (after a fake clock moved).
  void Wake();

  // Milliseconds until the next timer is due (0 when one is due now); -1 without timers.
  int64_t NextTimerDueMs() const;
  const Clock& GetClock() const;
  // True on the thread that runs the loop.
  bool OnLoopThread() const;

 private:
  friend class Window;
  std::shared_ptr<detail::LoopCore> core_;
};

class Window {
 public:
  // title and/or className name the window on the bus (empty: not reachable by that name).
  Window(Loop& loop, std::string title, std::string className = {});
  ~Window();  // destroys the window when still alive
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Claims the bus names. False when a name is held by another live window or cannot be bound;
  // the window then still works inside the process but cannot be found by that name.
  bool Create();
  // Runs the destroy handler, kills every timer, releases the names, drops queued messages.
  // Safe to call from the window's own handlers; idempotent.
  void Destroy();
  bool Alive() const;

  const std::string& Title() const;
  const std::string& ClassName() const;

  // The message map: one handler per message number (a later On replaces an earlier one).
  // The handler's result is the reply of a send; posts ignore it.
  void On(uint32_t msg, MessageHandler handler);
  void OnCopyData(CopyDataHandler handler);
  void OnTimer(TimerHandler handler);
  // WM_CLOSE; without a handler the window is destroyed.
  void OnClose(std::function<void()> handler);
  void OnDestroy(std::function<void()> handler);

  // Timers by id: SetTimer on a running id re-arms it (the period restarts now); a timer repeats
  // until killed; late ticks are coalesced into one. A timer killed by its own handler does not
  // fire again. Period 0 counts as 1 ms.
  bool SetTimer(uint32_t id, uint32_t periodMs);
  bool KillTimer(uint32_t id);
  bool HasTimer(uint32_t id) const;

  // Thread-safe handle for workers.
  WindowHandle Handle() const;
  // Posts to this window from its own thread (same as Handle().Post).
  bool Post(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
  // Runs the handler now (SendMessage from the window's own thread).
  int64_t Dispatch(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

}  // namespace plat
