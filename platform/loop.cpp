/*
 * Runs an epoll loop that delivers messages to windows from sockets, a queue that other threads
 * may post to, and timers. One round, LoopCore::Dispatch, waits, runs the ready sockets, drains
 * the queue, fires due timers, re-arms the timerfd and reports a quit. Queued messages and socket
 * frames both end in WindowCore, which picks the handler. Loop and Window are thin fronts over
 * shared cores; a window refers to its loop weakly, and socket callbacks refer to their window
 * weakly, so either side may go first. Sources, timers and handlers have no lock and belong to the
 * loop thread.
 */
#include "platform/loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace plat {
namespace detail {

namespace {
// Source ids travel in the epoll event. 1 and 2 are the loop's own descriptors, others count up
// from 16, and 0 is free to mean that adding failed.
constexpr uint64_t kWakeSource = 1;
constexpr uint64_t kTimerSource = 2;
constexpr uint64_t kFirstSource = 16;
// Counted for each window over all its listeners; a further connection is closed as soon as it is
// accepted.
constexpr size_t kMaxConnectionsPerWindow = 256;
// Messages that may wait on one connection while a handler runs a nested loop; a sender that
// queues more is dropped.
constexpr size_t kMaxBacklogPerConnection = 4096;
}  // namespace

// The answer slot of a send from another thread of this process.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<int64_t> value;  // nullopt: the window went away before handling it

  // The first call wins. The handler's answer, the destructor of a dropped message and a sender
  // that gave up all meet at `done`, so a later result changes nothing.
  void Complete(std::optional<int64_t> v) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      value = v;
    }
    // Notified after the lock is released, so the woken sender does not run straight into it.
    cv.notify_all();
  }
};

// One message on its way to a window. It holds the window's core strongly, so the core exists
// until the message is handled or dropped.
struct Queued {
  std::shared_ptr<WindowCore> win;
  uint32_t msg;
  uint64_t wParam;
  int64_t lParam;
  std::shared_ptr<Reply> reply;  // set for a send

  Queued() = default;
  Queued(std::shared_ptr<WindowCore> w, uint32_t m, uint64_t wp, int64_t lp, std::shared_ptr<Reply> r = nullptr)
      : win(std::move(w)), msg(m), wParam(wp), lParam(lp), reply(std::move(r)) {}
  // Moving empties `reply` in the source, so the destructor of a moved-from item does not tell the
  // sender that its message was dropped.
  Queued(Queued&&) = default;
  Queued& operator=(Queued&&) = default;
  ~Queued() {
    if (reply) reply->Complete(std::nullopt);  // dropped unhandled: the sender is told at once
  }
};

// The posted-message queue, shared with window handles so that a worker may post after the
// window (or the loop) has gone: the post is then refused, never a use after free.
struct PostQueue {
  std::mutex mu;
  std::deque<Queued> items;
  bool closed = false;
  int eventFd = -1;

  // The eventfd adds up writes, so many signals before a round are cleared by one read. It is
  // non-blocking: a write that finds the counter full fails, but then the loop is due to wake
  // anyway.
  void Signal() const {
    uint64_t one = 1;
    ssize_t w = ::write(eventFd, &one, sizeof one);
    (void)w;
  }
  // Closed with the last reference to the queue, not with the loop, so a post that is just
  // signalling never writes to a descriptor number that has been reused.
  ~PostQueue() {
    if (eventFd >= 0) ::close(eventFd);
  }
};

struct Source {
  int fd = -1;
  std::function<void(uint32_t events)> onReady;
};

// `key` only identifies the window and is never dereferenced; calls go through `win`. Destroy
// removes a window's entries, so a later window at the same address does not inherit them. `seq`
// orders timers due at the same tick by when they were set.
struct TimerEntry {
  WindowCore* key;
  std::weak_ptr<WindowCore> win;
  uint32_t id;
  uint64_t period;
  uint64_t due;
  uint64_t seq;
};

// State shared by a Loop and its windows. `quit`, `exitCode` and `owner` are atomic because other
// threads read or set them; the queue has its own lock, and the rest is for the loop thread.
struct LoopCore {
  const Clock* clock = nullptr;
  int epfd = -1;
  int timerFd = -1;
  std::shared_ptr<PostQueue> queue;
  std::unordered_map<uint64_t, std::shared_ptr<Source>> sources;
  uint64_t nextSource = kFirstSource;
  std::vector<TimerEntry> timers;
  uint64_t timerSeq = 0;
  std::atomic<bool> quit{false};
  std::atomic<int> exitCode{0};
  bool quitNotified = false;
  std::function<void(int)> quitHandler;
  std::atomic<std::thread::id> owner;

  uint64_t Now() const { return clock->TickMs(); }

  uint64_t AddSource(int fd, std::function<void(uint32_t)> onReady) {
    // Ids are not reused. An event already fetched for a removed source therefore finds no entry,
    // even if the kernel has given its descriptor number to a new connection.
    uint64_t id = nextSource++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    // On failure the callback is destroyed together with whatever it captured, and the caller gets
    // 0.
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    auto s = std::make_shared<Source>();
    s->fd = fd;
    s->onReady = std::move(onReady);
    sources[id] = std::move(s);
    return id;
  }

  void RemoveSource(uint64_t id) {
    auto it = sources.find(id);
    if (it == sources.end()) return;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second->fd, nullptr);
    sources.erase(it);  // a callback that is running keeps its own reference
  }

  // Milliseconds until the earliest timer: -1 without timers, 0 when one is overdue. At tick 1000
  // with timers due at 1500 and 1200 it returns 200.
  int64_t NextDueMs() const {
    if (timers.empty()) return -1;
    uint64_t due = UINT64_MAX;
    for (const auto& t : timers) due = std::min(due, t.due);
    uint64_t now = Now();
    return due <= now ? 0 : static_cast<int64_t>(due - now);
  }

  uint64_t armedDue = 0;  // absolute tick the timerfd is set for; 0 = disarmed

  void ArmTimerFd() {
    uint64_t nextDue = 0;
    for (const auto& t : timers) nextDue = nextDue == 0 ? t.due : std::min(nextDue, t.due);
    // Already set for it: saves a call per round.
    if (nextDue == armedDue && (nextDue == 0 || nextDue > Now())) return;
    armedDue = nextDue;
    // All zeros disarms the timerfd, which is what remains when there are no timers.
    itimerspec wake{};
    int64_t due = NextDueMs();
    if (due >= 0) {
      if (due == 0) {
        // A zero time would disarm it, so an overdue timer asks for the shortest wait instead.
        wake.it_value.tv_nsec = 1;
      } else {
        // 1500 ms become 1 s and 500000000 ns.
        wake.it_value.tv_sec = due / 1000;
        wake.it_value.tv_nsec = (due % 1000) * 1000000;
      }
    }
    ::timerfd_settime(timerFd, 0, &wake, nullptr);
  }

  size_t DrainQueue();
  size_t FireDueTimers();
  size_t Dispatch(int waitMs);
  void NotifyQuit();
};

// State behind a Window, kept by shared references so that messages and running calls can outlast
// the Window object. `alive` goes from true to false once and is checked before work is accepted
// or delivered. Handlers sit behind shared pointers so that one which replaces itself or destroys
// the window stays valid until it returns.
struct WindowCore : bus::LocalEndpoint, std::enable_shared_from_this<WindowCore> {
  std::weak_ptr<LoopCore> loop;
  std::shared_ptr<PostQueue> queue;
  std::string title;
  std::string className;
  std::atomic<bool> alive{true};
  bool destroying = false;
  std::unordered_map<uint32_t, std::shared_ptr<MessageHandler>> handlers;
  std::shared_ptr<CopyDataHandler> copyData;
  std::shared_ptr<TimerHandler> onTimer;
  std::shared_ptr<std::function<void()>> onClose;
  std::shared_ptr<std::function<void()>> onDestroy;
  std::vector<std::unique_ptr<bus::Listener>> listeners;
  std::vector<uint64_t> sourceIds;
  size_t connections = 0;

  bool PostLocal(uint32_t msg, uint64_t wParam, int64_t lParam) override {
    // The same lock guards `closed`, so the item is either queued before the loop goes away or
    // refused.
    std::lock_guard<std::mutex> lock(queue->mu);
    if (queue->closed || !alive.load()) return false;
    queue->items.emplace_back(shared_from_this(), msg, wParam, lParam);
    queue->Signal();
    return true;
  }

  std::optional<int64_t> SendLocal(uint32_t msg, uint64_t wParam, int64_t lParam, std::chrono::milliseconds timeout) {
    // On the loop thread the handler is called directly. Queued, the message would wait for a loop
    // that is itself blocked here, until the timeout.
    if (auto l = loop.lock(); l && l->owner.load() == std::this_thread::get_id()) {
      if (!alive.load()) return std::nullopt;
      return Dispatch(msg, wParam, lParam);
    }
    auto reply = std::make_shared<Reply>();
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      if (queue->closed || !alive.load()) return std::nullopt;
      queue->items.emplace_back(shared_from_this(), msg, wParam, lParam, reply);
      queue->Signal();
    }
    std::unique_lock<std::mutex> lock(reply->mu);
    // If the window is destroyed or the loop goes away first, the item's destructor sets `done`
    // without a value and the wait ends early.
    if (!reply->cv.wait_for(lock, timeout, [&] { return reply->done; })) {
      // Too late: the handler may still run, but nobody waits for its answer.
      reply->done = true;
      return std::nullopt;
    }
    return reply->value;
  }

  // Answers only on the loop thread; elsewhere it returns nullopt and runs no handler.
  std::optional<int64_t> SendDirect(const bus::Frame& request) override {
    auto l = loop.lock();
    if (!l || l->owner.load() != std::this_thread::get_id()) return std::nullopt;
    return DispatchFrame(request);
  }

  std::string Name() const { return title.empty() ? className : title; }

  int64_t DispatchFrame(const bus::Frame& f) {
    if (f.kind == bus::FrameKind::CopyData) {
      auto h = copyData;
      if (!alive.load() || !h) return 0;
      // The answer is cut to 32 bits and keeps its sign: 0xFFFFFFFF comes back as -1.
      return static_cast<int32_t>((*h)(f.wParam, f.payload));
    }
    return Dispatch(f.msg, f.wParam, f.lParam);
  }

  int64_t Dispatch(uint32_t msg, uint64_t wParam, int64_t lParam) {
    if (!alive.load()) return 0;
    auto self = shared_from_this();  // a handler may drop the Window that owns us
    // Timer, close and quit messages have built-in handling. A timer message without a timer
    // handler falls through to the handler table; a message found nowhere returns 0.
    switch (msg) {
      case kMsgTimer:
        if (auto h = onTimer) {
          (*h)(static_cast<uint32_t>(wParam));
          return 0;
        }
        break;
      case kMsgClose:
        // A close handler replaces the default: the window then stays until something calls
        // Destroy.
        if (auto h = onClose) {
          (*h)();
        } else {
          Destroy();
        }
        return 0;
      case kMsgQuit:
        if (auto l = loop.lock()) {
          // The low 32 bits are read as a signed code, so 0xFFFFFFFF means -1. The code is stored
          // before the flag, so whoever sees `quit` also sees the right code.
          l->exitCode = static_cast<int>(static_cast<uint32_t>(wParam));
          l->quit = true;
        }
        return 0;
      default:
        break;
    }
    auto it = handlers.find(msg);
    if (it == handlers.end()) return 0;
    // Copied because the handler may replace its own entry or clear the table by destroying the
    // window.
    auto h = it->second;
    return (*h)(wParam, lParam);
  }

  void AddListener(std::unique_ptr<bus::Listener> listener) {
    auto l = loop.lock();
    if (!l) return;
    bus::Listener* raw = listener.get();
    // A strong reference would make a cycle, since the window refers to the source that holds this
    // callback. The raw listener pointer is good while the window is alive: Destroy removes the
    // sources before it clears the listeners.
    std::weak_ptr<WindowCore> weak = weak_from_this();
    uint64_t id = l->AddSource(raw->Fd(), [weak, raw](uint32_t) {
      auto self = weak.lock();
      if (!self || !self->alive.load()) return;
      // Takes all waiting connections in one go, until Accept returns a negative value.
      for (int fd; (fd = raw->Accept()) >= 0;) self->AddConnection(fd);
    });
    if (id != 0) sourceIds.push_back(id);
    listeners.push_back(std::move(listener));
  }

  // Takes over fd on every path: it is closed here or belongs to the connection object. That
  // object is owned by the source's callback, so removing the source frees it, after a running
  // call has returned.
  void AddConnection(int fd) {
    auto l = loop.lock();
    if (!l) {
      ::close(fd);
      return;
    }
    if (connections >= kMaxConnectionsPerWindow) {
      bus::Log("bus: too many connections to " + Name() + ", one refused");
      ::close(fd);
      return;
    }
    // Frames wait in a backlog so that a handler that runs a nested loop (a modal box inside the
    // wx bridge) neither reorders this connection's messages nor leaves its socket unread.
    struct Conn {
      bus::ServerConnection io;
      std::deque<bus::Frame> backlog;
      bool busy = false;
      bool open = true;
      uint64_t id = 0;
      explicit Conn(int fd) : io(fd) {}
    };
    auto conn = std::make_shared<Conn>(fd);
    std::weak_ptr<WindowCore> weak = weak_from_this();
    uint64_t id = l->AddSource(fd, [weak, conn](uint32_t) {
      auto self = weak.lock();
      if (!self || !self->alive.load()) return;
      if (conn->open) {
        std::vector<bus::Frame> frames;
        // false means that the connection is finished. Frames that came with the last read are
        // still queued and handled below.
        conn->open = conn->io.ReadFrames(frames);
        for (auto& f : frames) conn->backlog.push_back(std::move(f));
        // 4096 waiting frames are accepted, one more drops the connection and the whole backlog.
        if (conn->open && conn->backlog.size() > kMaxBacklogPerConnection) {
          bus::Log("bus: a sender to " + self->Name() + " queued more than " +
                   std::to_string(kMaxBacklogPerConnection) + " messages, connection dropped");
          conn->backlog.clear();
          conn->open = false;
          ::shutdown(conn->io.Fd(), SHUT_RDWR);
        }
        // Finished: out of the poll set at once (a running call keeps the connection object).
        if (!conn->open) self->DropConnection(conn->id);
      }
      if (conn->busy) return;  // the outer call goes on with the backlog
      // While the handler of A runs a nested loop, this callback can be entered again for B and C.
      // It then only queues them, and the outer call handles them after A, in the order they came.
      conn->busy = true;
      while (!conn->backlog.empty()) {
        if (!self->alive.load()) return;  // destroyed by an earlier message: the rest is dropped
        bus::Frame f = std::move(conn->backlog.front());
        conn->backlog.pop_front();
        // A handler that throws is logged and answered with 0, so the sender gets a reply.
        // Catching here also lets the loop go on to the next frame and clear `busy` at the end.
        int64_t v = 0;
        try {
          v = self->DispatchFrame(f);
        } catch (const std::exception& e) {
          bus::Log("bus: the handler of message " + std::to_string(f.msg) + " on " + self->Name() +
                   " threw: " + e.what());
        } catch (...) {
          bus::Log("bus: the handler of message " + std::to_string(f.msg) + " on " + self->Name() + " threw");
        }
        // Only these two kinds expect an answer; other frames are handled without one.
        if (f.kind == bus::FrameKind::Send || f.kind == bus::FrameKind::CopyData) conn->io.Reply(f, v);
      }
      conn->busy = false;
    });
    if (id == 0) return;  // conn's destructor closes fd
    // The id is known only now. Connections are added on the loop thread, so the callback cannot
    // run before it is set.
    conn->id = id;
    sourceIds.push_back(id);
    ++connections;
  }

  void DropConnection(uint64_t id) {
    auto l = loop.lock();
    if (!l) return;
    l->RemoveSource(id);
    auto it = std::find(sourceIds.begin(), sourceIds.end(), id);
    // The count goes down only when the id was still listed, so dropping the same connection twice
    // counts once.
    if (it != sourceIds.end()) {
      sourceIds.erase(it);
      if (connections > 0) --connections;
    }
  }

  void Destroy() {
    // `destroying` stops a second entry when the destroy handler calls Destroy itself; `alive`
    // stops any call after the first has finished.
    if (!alive.load() || destroying) return;
    destroying = true;
    auto self = shared_from_this();
    // Runs while the window is still alive, so the handler can still post and use timers. What it
    // sets up is removed below.
    if (auto h = onDestroy) (*h)();
    alive = false;
    if (auto l = loop.lock()) {
      l->timers.erase(std::remove_if(l->timers.begin(), l->timers.end(),
                                     [this](const TimerEntry& t) { return t.key == this; }),
                      l->timers.end());
      // Sources go before the listeners: their callbacks use the raw listener pointers.
      for (uint64_t id : sourceIds) l->RemoveSource(id);
      l->ArmTimerFd();
    }
    sourceIds.clear();
    connections = 0;
    listeners.clear();  // removes our socket files
    handlers.clear();
    copyData.reset();
    onTimer.reset();
    onClose.reset();
    onDestroy.reset();
  }
};

size_t LoopCore::DrainQueue() {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    // Only messages present now are handled in this round. A handler that posts to itself would
    // otherwise keep sockets and timers waiting; its post signals the eventfd, so the next round
    // starts at once.
    n = queue->items.size();
  }
  size_t done = 0;
  for (; done < n && !quit.load(); ++done) {
    Queued q;
    {
      // The lock is held only to take the item out, so a handler may post without deadlock. The
      // queue can be shorter than n when a nested loop has drained part of it.
      std::lock_guard<std::mutex> lock(queue->mu);
      if (queue->items.empty()) break;
      q = std::move(queue->items.front());
      queue->items.pop_front();
    }
    // A message for a destroyed window is dropped, and the destructor of q tells a waiting sender.
    if (q.win->alive.load()) {
      int64_t v = q.win->Dispatch(q.msg, q.wParam, q.lParam);
      if (q.reply) q.reply->Complete(v);
    }
  }
  return done;
}

size_t LoopCore::FireDueTimers() {
  if (timers.empty()) return 0;
  uint64_t now = Now();
  // Works on a copy of the due entries because handlers may add or remove timers and so move the
  // vector's elements.
  std::vector<TimerEntry> due;
  for (const auto& t : timers) {
    if (t.due <= now) due.push_back(t);
  }
  std::sort(due.begin(), due.end(), [](const TimerEntry& a, const TimerEntry& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  size_t fired = 0;
  for (const auto& d : due) {
    if (quit.load()) break;
    // Look again: an earlier handler may have killed or re-armed this one.
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&d](const TimerEntry& t) { return t.key == d.key && t.id == d.id; });
    if (it == timers.end() || it->due > now) continue;
    // With a period of 100, due at 1000 and handled at 1350, it fires once and is next due at
    // 1450. The new time is set before the handler runs, so a nested loop does not fire the same
    // tick again; `it` is not used afterwards.
    it->due = now + it->period;  // missed periods collapse into this one tick
    auto win = it->win.lock();
    if (!win || !win->alive.load()) continue;
    win->Dispatch(kMsgTimer, d.id, 0);
    ++fired;
  }
  return fired;
}

// Calls the quit handler once for each quit. The mark is set first, so rounds run by the handler
// do not call it again, and the copy lets the handler replace itself.
void LoopCore::NotifyQuit() {
  if (quit.load() && !quitNotified) {
    quitNotified = true;
    if (quitHandler) {
      auto h = quitHandler;
      h(exitCode.load());
    }
  }
}

size_t LoopCore::Dispatch(int waitMs) {
  // The thread running the round becomes the loop thread, wherever the Loop was built.
  owner = std::this_thread::get_id();
  epoll_event events[64];
  int n;
  do {
    // At most 64 events a round. The sources are level-triggered, so those left over, or skipped
    // because of a quit, are reported again by the next wait.
    n = ::epoll_wait(epfd, events, 64, waitMs);
  } while (n < 0 && errno == EINTR);
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t id = events[i].data.u64;
    if (id == kWakeSource) {
      // Reading resets the descriptor; left unread it would end each later wait at once.
      uint64_t v;
      ssize_t r = ::read(queue->eventFd, &v, sizeof v);
      (void)r;
    } else if (id == kTimerSource) {
      uint64_t v;
      ssize_t r = ::read(timerFd, &v, sizeof v);
      (void)r;
    } else {
      auto it = sources.find(id);
      // An earlier callback of this batch has removed the source.
      if (it == sources.end()) continue;
      auto source = it->second;  // stays alive while its callback runs
      source->onReady(events[i].events);
      // Wake-ups and timerfd events are not counted, which lets RunUntilIdle recognise a round
      // without work.
      ++count;
    }
    if (quit.load()) break;
  }
  if (!quit.load()) count += DrainQueue();
  if (!quit.load()) count += FireDueTimers();
  ArmTimerFd();
  NotifyQuit();
  return count;
}

}  // namespace detail

// ---- WindowHandle ----

bool WindowHandle::Post(uint32_t msg, uint64_t wParam, int64_t lParam) const {
  return core_ && core_->PostLocal(msg, wParam, lParam);
}

bool WindowHandle::Alive() const { return core_ && core_->alive.load(); }

std::optional<int64_t> WindowHandle::Send(uint32_t msg, uint64_t wParam, int64_t lParam,
                                          std::chrono::milliseconds timeout) const {
  if (!core_) return std::nullopt;
  return core_->SendLocal(msg, wParam, lParam, timeout);
}

// ---- Loop ----

Loop::Loop(const Clock* clock) : core_(std::make_shared<detail::LoopCore>()) {
  core_->clock = clock != nullptr ? clock : &DefaultClock();
  core_->owner = std::this_thread::get_id();
  core_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  // The timerfd runs on real time and only ends the wait; which timers are due is decided by the
  // given clock. Under a test clock, timers fire in the round after the clock has been moved.
  core_->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  core_->queue = std::make_shared<detail::PostQueue>();
  core_->queue->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = detail::kWakeSource;
  ::epoll_ctl(core_->epfd, EPOLL_CTL_ADD, core_->queue->eventFd, &ev);
  ev.data.u64 = detail::kTimerSource;
  ::epoll_ctl(core_->epfd, EPOLL_CTL_ADD, core_->timerFd, &ev);
}

Loop::~Loop() {
  std::deque<detail::Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(core_->queue->mu);
    core_->queue->closed = true;
    // Queued items hold windows and windows hold the queue, so taking the items out also breaks
    // that cycle. They are destroyed after the lock is released; waiting senders are told then.
    dropped.swap(core_->queue->items);
  }
  dropped.clear();
  core_->sources.clear();
  core_->timers.clear();
  if (core_->timerFd >= 0) ::close(core_->timerFd);
  if (core_->epfd >= 0) ::close(core_->epfd);
}

int Loop::Run() {
  while (!core_->quit.load()) RunOnce(std::chrono::milliseconds(-1));
  // Needed when the quit was requested before Run: the loop above has then run no round that would
  // report it.
  core_->NotifyQuit();
  int code = core_->exitCode.load();
  core_->quit = false;  // a later Run (a nested or second loop) starts afresh
  core_->quitNotified = false;
  return code;
}

size_t Loop::RunOnce(std::chrono::milliseconds wait) {
  // epoll_wait takes an int: 3000000000 ms are cut to 2147483647. Negative values mean to wait
  // without limit.
  int waitMs = wait.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX));
  if (core_->quit.load()) waitMs = 0;
  return core_->Dispatch(waitMs);
}

size_t Loop::RunUntilIdle() {
  size_t total = 0;
  // The limit ends the call even if handlers keep posting new messages.
  for (int round = 0; round < 1000 && !core_->quit.load(); ++round) {
    size_t n = core_->Dispatch(0);
    total += n;
    if (n == 0) break;
  }
  core_->NotifyQuit();
  return total;
}

// The code is stored before the flag, and the signal ends a wait in progress. Only atomics and the
// eventfd are used, so another thread may call it while the Loop exists.
void Loop::Quit(int exitCode) {
  core_->exitCode = exitCode;
  core_->quit = true;
  core_->queue->Signal();
}

bool Loop::QuitRequested() const { return core_->quit.load(); }
void Loop::ClearQuit() {
  core_->quit = false;
  core_->quitNotified = false;
}
int Loop::ExitCode() const { return core_->exitCode.load(); }
void Loop::SetQuitHandler(std::function<void(int)> handler) { core_->quitHandler = std::move(handler); }
// An epoll descriptor becomes readable when one of its sources is ready, so another event loop can
// watch it and then call RunOnce with no wait.
int Loop::Fd() const { return core_->epfd; }
void Loop::Wake() { core_->queue->Signal(); }
int64_t Loop::NextTimerDueMs() const { return core_->NextDueMs(); }
const Clock& Loop::GetClock() const { return *core_->clock; }
bool Loop::OnLoopThread() const { return core_->owner.load() == std::this_thread::get_id(); }

// ---- Window ----

Window::Window(Loop& loop, std::string title, std::string className)
    : core_(std::make_shared<detail::WindowCore>()) {
  core_->loop = loop.core_;
  core_->queue = loop.core_->queue;
  core_->title = std::move(title);
  core_->className = std::move(className);
}

Window::~Window() { Destroy(); }

// Opens the window to senders outside the process under its title and class. If a name is taken
// the result is false, yet the listener and any name it did get are kept, and a second call also
// returns false.
bool Window::Create() {
  if (!core_->alive.load() || !core_->listeners.empty()) return false;
  // Without a name nobody can look the window up, so it needs no socket and works through its
  // handles alone.
  if (core_->title.empty() && core_->className.empty()) return true;
  auto listener = bus::Listener::Create(core_);
  if (!listener) return false;
  bool ok = true;
  if (!core_->title.empty() && !listener->ClaimName(bus::NameKind::Title, core_->title)) {
    bus::Log("bus: the title " + core_->title + " is held by another window");
    ok = false;
  }
  if (!core_->className.empty() && !listener->ClaimName(bus::NameKind::Class, core_->className)) {
    bus::Log("bus: the class " + core_->className + " is held by another window");
    ok = false;
  }
  core_->AddListener(std::move(listener));
  return ok;
}

void Window::Destroy() { core_->Destroy(); }
bool Window::Alive() const { return core_->alive.load(); }
const std::string& Window::Title() const { return core_->title; }
const std::string& Window::ClassName() const { return core_->className; }

// Replaces an earlier handler for the same message; one that is running finishes on its own copy.
void Window::On(uint32_t msg, MessageHandler handler) {
  core_->handlers[msg] = std::make_shared<MessageHandler>(std::move(handler));
}
void Window::OnCopyData(CopyDataHandler handler) {
  core_->copyData = std::make_shared<CopyDataHandler>(std::move(handler));
}
void Window::OnTimer(TimerHandler handler) { core_->onTimer = std::make_shared<TimerHandler>(std::move(handler)); }
void Window::OnClose(std::function<void()> handler) {
  core_->onClose = std::make_shared<std::function<void()>>(std::move(handler));
}
void Window::OnDestroy(std::function<void()> handler) {
  core_->onDestroy = std::make_shared<std::function<void()>>(std::move(handler));
}

bool Window::SetTimer(uint32_t id, uint32_t periodMs) {
  auto l = core_->loop.lock();
  if (!l || !core_->alive.load()) return false;
  // With a period of 0 the timer would be due again in every round, and RunUntilIdle would stop
  // only at its limit.
  uint64_t period = periodMs == 0 ? 1 : periodMs;
  uint64_t due = l->Now() + period;
  auto it = std::find_if(l->timers.begin(), l->timers.end(),
                         [this, id](const detail::TimerEntry& t) { return t.key == core_.get() && t.id == id; });
  if (it != l->timers.end()) {
    it->period = period;
    it->due = due;
    // Setting an existing timer restarts its wait: set at tick 1000 with 250, it is due at 1250.
    // The new number places it behind timers already set for the same tick.
    it->seq = ++l->timerSeq;
  } else {
    l->timers.push_back(detail::TimerEntry{core_.get(), core_, id, period, due, ++l->timerSeq});
  }
  l->ArmTimerFd();
  return true;
}

bool Window::KillTimer(uint32_t id) {
  auto l = core_->loop.lock();
  if (!l) return false;
  auto it = std::find_if(l->timers.begin(), l->timers.end(),
                         [this, id](const detail::TimerEntry& t) { return t.key == core_.get() && t.id == id; });
  if (it == l->timers.end()) return false;
  // Also works from a timer handler: FireDueTimers looks each entry up again before firing it, so
  // a timer removed in the same round does not fire.
  l->timers.erase(it);
  l->ArmTimerFd();
  return true;
}

bool Window::HasTimer(uint32_t id) const {
  auto l = core_->loop.lock();
  if (!l) return false;
  return std::any_of(l->timers.begin(), l->timers.end(),
                     [this, id](const detail::TimerEntry& t) { return t.key == core_.get() && t.id == id; });
}

WindowHandle Window::Handle() const { return WindowHandle(core_); }
bool Window::Post(uint32_t msg, uint64_t wParam, int64_t lParam) { return core_->PostLocal(msg, wParam, lParam); }
int64_t Window::Dispatch(uint32_t msg, uint64_t wParam, int64_t lParam) {
  return core_->Dispatch(msg, wParam, lParam);
}

}  // namespace plat
