#include "platform/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <algorithm>
#include <map>
#include <stop_token>
#include <thread>
#include <mutex>

#include "platform/root.h"

namespace plat::bus {
namespace {

constexpr uint8_t kMagic[4] = {'V', 'O', 'B', '1'};
constexpr size_t kMaxIdleSendConnections = 4;

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// ---- log sink ----
std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& LogSinkRef() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// ---- in-process endpoints ----
std::mutex& LocalMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::weak_ptr<LocalEndpoint>>& LocalMap() {
  static std::map<std::string, std::weak_ptr<LocalEndpoint>> m;
  return m;
}
std::shared_ptr<LocalEndpoint> FindLocal(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(LocalMu());
  auto it = LocalMap().find(path.string());
  if (it == LocalMap().end()) return nullptr;
  return it->second.lock();
}

// ---- sockets ----
bool MakeAddress(const std::filesystem::path& path, sockaddr_un* addr) {
  std::string p = path.string();
  if (p.empty() || p.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool PeerIsUs(int fd, pid_t* pid = nullptr) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (pid != nullptr) *pid = cred.pid;
  return cred.uid == ::geteuid();
}

// Busy: a window listens there but has stopped accepting (its queue of new connections is full).
enum class ConnectResult { Ok, NoWindow, Busy, Failed };

// Connects to a window's socket without ever waiting (a window that does not accept answers Busy);
// the listener must belong to our uid. The descriptor is non-blocking.
int ConnectTo(const std::filesystem::path& path, ConnectResult* result, pid_t* pid = nullptr) {
  sockaddr_un addr;
  *result = ConnectResult::Failed;
  if (path.empty()) {
    *result = ConnectResult::NoWindow;
    return -1;
  }
  if (!MakeAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) *result = ConnectResult::NoWindow;
    if (e == EAGAIN || e == EINPROGRESS) *result = ConnectResult::Busy;
    return -1;
  }
  if (!PeerIsUs(fd, pid)) {
    Log("bus: refused a window of another user at " + path.string());
    ::close(fd);
    *result = ConnectResult::NoWindow;
    return -1;
  }
  *result = ConnectResult::Ok;
  return fd;
}

// Writes all bytes before the deadline (fd may be blocking or not). False on error or time-out.
bool WriteAll(int fd, const uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads one reply frame for `seq` before the deadline. nullopt on time-out or a broken connection.
std::optional<int64_t> ReadReply(int fd, uint32_t seq, std::chrono::steady_clock::time_point deadline,
                                 bool* timedOut) {
  std::vector<uint8_t> buf;
  uint8_t chunk[256];
  *timedOut = false;
  for (;;) {
    auto d = DecodeFrame(buf);
    if (d.status == DecodeStatus::Bad) {
      Log("bus: malformed reply dropped: " + d.error);
      return std::nullopt;
    }
    if (d.status == DecodeStatus::Ok) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.consumed));
      if (d.frame.kind == FrameKind::Reply && d.frame.seq == seq) return d.frame.lParam;
      Log("bus: unexpected frame in place of a reply dropped");
      return std::nullopt;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *timedOut = true;
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) continue;  // re-checks the deadline
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf.insert(buf.end(), chunk, chunk + n);
    } else if (n == 0) {
      return std::nullopt;  // the window went away before answering
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::nullopt;
    }
  }
}

// ---- cached client connections ----
// Posts never block the poster: what the socket does not take at once waits in `pending` and the
// flusher thread writes it as the receiver reads. Bytes of one channel go out in post order.
struct PostChannel {
  std::mutex mu;
  int fd = -1;
  std::string name;
  std::vector<uint8_t> pending;
  size_t pendingFrom = 0;  // bytes of `pending` already written

  size_t PendingSize() const { return pending.size() - pendingFrom; }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    pending.clear();
    pendingFrom = 0;
  }
  // Writes what it can without blocking. False when the connection is broken.
  bool Flush() {
    while (PendingSize() > 0) {
      ssize_t n = ::send(fd, pending.data() + pendingFrom, PendingSize(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pendingFrom += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    if (PendingSize() == 0) {
      pending.clear();
      pendingFrom = 0;
    } else if (pendingFrom > 65536) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingFrom));
      pendingFrom = 0;
    }
    return true;
  }
};

// Like a window's message queue limit: beyond this a receiver that does not read loses posts.
constexpr size_t kMaxPendingBytes = 10000 * kHeaderSize;

class Flusher {
 public:
  static Flusher& Instance() {
    static Flusher f;
    return f;
  }
  void Kick(std::shared_ptr<PostChannel> channel) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_.push_back(std::move(channel));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    uint64_t one = 1;
    ssize_t w = ::write(wake_, &one, sizeof one);
    (void)w;
  }
  ~Flusher() {
    if (thread_.joinable()) {
      thread_.request_stop();
      uint64_t one = 1;
      ssize_t w = ::write(wake_, &one, sizeof one);
      (void)w;
      thread_.join();
    }
    ::close(wake_);
  }

 private:
  Flusher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Made first, so they outlive this object at exit.
    LogMu();
    LogSinkRef();
  }

  void Run(std::stop_token st) {
    std::vector<std::shared_ptr<PostChannel>> busy;
    // At exit, posts still waiting get a short last chance (a program that posts and ends).
    std::optional<std::chrono::steady_clock::time_point> lastChance;
    for (;;) {
      if (st.stop_requested()) {
        if (!lastChance) lastChance = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        if (std::chrono::steady_clock::now() >= *lastChance) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : waiting_) {
          if (std::find(busy.begin(), busy.end(), c) == busy.end()) busy.push_back(std::move(c));
        }
        waiting_.clear();
      }
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      std::vector<std::shared_ptr<PostChannel>> polled;
      for (auto it = busy.begin(); it != busy.end();) {
        std::lock_guard<std::mutex> lock((*it)->mu);
        if ((*it)->fd < 0 || (*it)->PendingSize() == 0) {
          it = busy.erase(it);
          continue;
        }
        fds.push_back({(*it)->fd, POLLOUT, 0});
        polled.push_back(*it);
        ++it;
      }
      if (lastChance && polled.empty()) break;
      int r = ::poll(fds.data(), fds.size(), lastChance ? 50 : -1);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(wake_, &v, sizeof v);
        (void)n;
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        auto& c = polled[i];
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->fd != fds[i + 1].fd) continue;  // closed and reopened meanwhile
        if (!c->Flush()) {
          Log("bus: the window " + c->name + " went away; " + std::to_string(c->PendingSize()) +
              " bytes of posts dropped");
          c->Close();
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<PostChannel>> waiting_;
  int wake_;
  std::jthread thread_;
};
struct SendPool {
  std::mutex mu;
  std::vector<int> idle;
};

std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<PostChannel>>& PostChannels() {
  static std::map<std::string, std::shared_ptr<PostChannel>> m;
  return m;
}
std::map<std::string, std::shared_ptr<SendPool>>& SendPools() {
  static std::map<std::string, std::shared_ptr<SendPool>> m;
  return m;
}

// True when the window at the other end has gone: an idle connection of ours never has anything
// to read, so readable means closed.
bool PeerGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
}

// Every new window is a new socket: forget channels and pools of windows that have gone and close
// their connections. Runs whenever a window not seen before is reached, so the caches hold little
// more than the windows alive now. The caller holds CacheMu.
void PruneCaches() {
  auto& channels = PostChannels();
  for (auto it = channels.begin(); it != channels.end();) {
    std::unique_lock<std::mutex> l(it->second->mu, std::try_to_lock);
    // Held only by the map (we hold CacheMu, so nobody can take it now), with nothing waiting.
    bool unused = l.owns_lock() && it->second.use_count() == 1 && it->second->PendingSize() == 0;
    if (unused && it->second->fd >= 0 && PeerGone(it->second->fd)) it->second->Close();
    bool drop = unused && it->second->fd < 0;
    if (l.owns_lock()) l.unlock();
    it = drop ? channels.erase(it) : std::next(it);
  }
  auto& pools = SendPools();
  for (auto it = pools.begin(); it != pools.end();) {
    std::unique_lock<std::mutex> l(it->second->mu, std::try_to_lock);
    bool drop = false;
    if (l.owns_lock()) {
      auto& idle = it->second->idle;
      idle.erase(std::remove_if(idle.begin(), idle.end(),
                                [](int fd) {
                                  if (!PeerGone(fd)) return false;
                                  ::close(fd);
                                  return true;
                                }),
                 idle.end());
      drop = it->second.use_count() == 1 && idle.empty();
      l.unlock();
    }
    it = drop ? pools.erase(it) : std::next(it);
  }
}

std::shared_ptr<PostChannel> ChannelFor(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(CacheMu());
  auto it = PostChannels().find(path.string());
  if (it != PostChannels().end()) return it->second;
  PruneCaches();
  auto c = std::make_shared<PostChannel>();
  PostChannels()[path.string()] = c;
  return c;
}
std::shared_ptr<SendPool> PoolFor(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(CacheMu());
  auto it = SendPools().find(path.string());
  if (it != SendPools().end()) return it->second;
  PruneCaches();
  auto p = std::make_shared<SendPool>();
  SendPools()[path.string()] = p;
  return p;
}

std::atomic<uint32_t> g_seq{1};

// The socket a name link points to (inside the bus folder); empty when there is no such link.
std::filesystem::path ResolveName(const std::filesystem::path& link) {
  char buf[256];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  if (target.find('/') != std::string::npos || target.rfind("w-", 0) != 0) return {};
  return link.parent_path() / target;
}

std::string EncodeName(NameKind kind, std::string_view name) {
  std::string out = kind == NameKind::Title ? "t-" : "c-";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string HashName(NameKind kind, std::string_view name) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a 64
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%sh%016llx", kind == NameKind::Title ? "t-" : "c-",
                static_cast<unsigned long long>(h));
  return buf;
}

SendResult SendFrame(const WindowRef& window, Frame frame, std::chrono::milliseconds timeout) {
  SendResult result;
  if (auto local = FindLocal(window.path)) {
    if (auto v = local->SendDirect(frame)) {
      result.status = SendStatus::Ok;
      result.value = *v;
      return result;
    }
  }
  frame.seq = g_seq.fetch_add(1);
  auto bytes = EncodeFrame(frame);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pool = PoolFor(window.path);
  // An idle connection may have been closed by a window that has since gone: one fresh retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    bool reused = false;
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      if (!pool->idle.empty()) {
        fd = pool->idle.back();
        pool->idle.pop_back();
        reused = true;
      }
    }
    while (fd < 0) {
      ConnectResult cr;
      fd = ConnectTo(window.path, &cr);
      if (fd >= 0) break;
      if (cr != ConnectResult::Busy) {
        result.status = cr == ConnectResult::NoWindow ? SendStatus::NoWindow : SendStatus::Failed;
        return result;
      }
      // The window is there but does not take connections now: try again until the time-out.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        result.status = SendStatus::TimedOut;
        return result;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    }
    if (!WriteAll(fd, bytes.data(), bytes.size(), deadline)) {
      ::close(fd);
      if (reused) continue;
      result.status = std::chrono::steady_clock::now() >= deadline ? SendStatus::TimedOut : SendStatus::Failed;
      return result;
    }
    bool timedOut = false;
    auto reply = ReadReply(fd, frame.seq, deadline, &timedOut);
    if (!reply) {
      ::close(fd);  // a late reply must never meet a later request
      if (timedOut) {
        result.status = SendStatus::TimedOut;
        return result;
      }
      if (reused) continue;
      result.status = SendStatus::Failed;
      return result;
    }
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      if (pool->idle.size() < kMaxIdleSendConnections) {
        pool->idle.push_back(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    result.status = SendStatus::Ok;
    result.value = *reply;
    return result;
  }
  result.status = SendStatus::NoWindow;
  return result;
}

std::optional<WindowRef> FindName(NameKind kind, std::string_view name) {
  if (name.empty()) return std::nullopt;
  WindowRef ref{ResolveName(EndpointPath(kind, name)), std::string(name)};
  if (ref.path.empty()) return std::nullopt;
  if (FindLocal(ref.path)) return ref;
  // Reuse (or fill) the post channel: finding and posting usually go together.
  auto channel = ChannelFor(ref.path);
  std::lock_guard<std::mutex> lock(channel->mu);
  if (channel->fd >= 0) {
    // Still connected? A peer that has gone shows as readable with EOF or as an error.
    if (!PeerGone(channel->fd)) return ref;
    channel->Close();
  }
  ConnectResult cr;
  int fd = ConnectTo(ref.path, &cr);
  if (fd < 0) {
    // A window that does not accept now is still there (a hung window is found too).
    if (cr == ConnectResult::Busy) return ref;
    return std::nullopt;
  }
  channel->fd = fd;
  channel->name = ref.name;
  return ref;
}

}  // namespace

// ---- wire ----

std::vector<uint8_t> EncodeFrame(const Frame& frame) {
  std::vector<uint8_t> out(kHeaderSize + frame.payload.size());
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  p[4] = static_cast<uint8_t>(frame.kind);
  p[5] = p[6] = p[7] = 0;
  PutU32(p + 8, frame.seq);
  PutU32(p + 12, frame.msg);
  PutU64(p + 16, frame.wParam);
  PutU64(p + 24, static_cast<uint64_t>(frame.lParam));
  PutU32(p + 32, static_cast<uint32_t>(frame.payload.size()));
  if (!frame.payload.empty()) std::memcpy(p + kHeaderSize, frame.payload.data(), frame.payload.size());
  return out;
}

DecodeResult DecodeFrame(std::span<const uint8_t> bytes) {
  DecodeResult r;
  auto bad = [&r](const char* why) {
    r.status = DecodeStatus::Bad;
    r.error = why;
    return r;
  };
  if (bytes.empty()) return r;
  // Check what is there as early as possible, so garbage is refused before a whole header arrives.
  size_t magicBytes = std::min<size_t>(bytes.size(), 4);
  if (std::memcmp(bytes.data(), kMagic, magicBytes) != 0) return bad("bad magic");
  if (bytes.size() > 4) {
    uint8_t kind = bytes[4];
    if (kind < static_cast<uint8_t>(FrameKind::Post) || kind > static_cast<uint8_t>(FrameKind::Reply)) {
      return bad("unknown kind");
    }
  }
  for (size_t i = 5; i < 8 && i < bytes.size(); ++i) {
    if (bytes[i] != 0) return bad("reserved bytes set");
  }
  if (bytes.size() < kHeaderSize) {
    r.status = DecodeStatus::NeedMore;
    return r;
  }
  const uint8_t* p = bytes.data();
  Frame f;
  f.kind = static_cast<FrameKind>(p[4]);
  f.seq = GetU32(p + 8);
  f.msg = GetU32(p + 12);
  f.wParam = GetU64(p + 16);
  f.lParam = static_cast<int64_t>(GetU64(p + 24));
  uint32_t len = GetU32(p + 32);
  if (len > kMaxPayload) return bad("payload too large");
  if (f.kind != FrameKind::CopyData && len != 0) return bad("payload on a frame that takes none");
  if (f.kind == FrameKind::CopyData && f.msg != kMsgCopyData) return bad("copy-data frame with another message");
  if (f.kind == FrameKind::Reply && f.msg != 0) return bad("reply with a message number");
  if (bytes.size() - kHeaderSize < len) {
    r.status = DecodeStatus::NeedMore;
    return r;
  }
  f.payload.assign(p + kHeaderSize, p + kHeaderSize + len);
  r.status = DecodeStatus::Ok;
  r.consumed = kHeaderSize + len;
  r.frame = std::move(f);
  return r;
}

// ---- names ----

std::filesystem::path BusDir() {
  std::filesystem::path dir;
  try {
    dir = RuntimeDir() / "bus";
  } catch (const std::exception& e) {
    Log(std::string("bus: no runtime folder: ") + e.what());
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    ::mkdir(dir.c_str(), 0700);
  }
  return dir;
}

std::filesystem::path EndpointPath(NameKind kind, std::string_view name) {
  auto dir = BusDir();
  if (dir.empty()) return {};
  auto p = dir / EncodeName(kind, name);
  if (p.string().size() >= sizeof(sockaddr_un::sun_path) - 1) p = dir / HashName(kind, name);
  return p;
}

std::optional<WindowRef> FindByTitle(std::string_view title) { return FindName(NameKind::Title, title); }
std::optional<WindowRef> FindByClass(std::string_view className) { return FindName(NameKind::Class, className); }

// ---- sending ----

bool Post(const WindowRef& window, uint32_t msg, uint64_t wParam, int64_t lParam) {
  if (auto local = FindLocal(window.path)) return local->PostLocal(msg, wParam, lParam);
  Frame f;
  f.kind = FrameKind::Post;
  f.msg = msg;
  f.wParam = wParam;
  f.lParam = lParam;
  auto bytes = EncodeFrame(f);
  auto channel = ChannelFor(window.path);
  std::unique_lock<std::mutex> lock(channel->mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = false;
    if (channel->fd < 0) {
      ConnectResult cr;
      channel->fd = ConnectTo(window.path, &cr);
      if (channel->fd < 0) {
        if (cr == ConnectResult::Busy) Log("bus: " + window.name + " does not accept; post of " + std::to_string(msg) + " dropped");
        return false;
      }
      channel->name = window.name;
      fresh = true;
    }
    if (channel->PendingSize() + bytes.size() > kMaxPendingBytes) {
      Log("bus: " + window.name + " does not read; post of " + std::to_string(msg) + " dropped");
      return false;
    }
    bool wasIdle = channel->PendingSize() == 0;
    size_t before = channel->PendingSize();
    channel->pending.insert(channel->pending.end(), bytes.begin(), bytes.end());
    if (!wasIdle) return true;  // the flusher is on it; order is kept
    if (!channel->Flush()) {
      // A cached connection to a window that has gone (or been replaced): one fresh try, unless
      // part of this frame already went out.
      bool untouched = channel->PendingSize() == before + bytes.size();
      channel->Close();
      if (fresh || !untouched) break;
      continue;
    }
    if (channel->PendingSize() > 0) {
      lock.unlock();
      Flusher::Instance().Kick(channel);
    }
    return true;
  }
  Log("bus: post of " + std::to_string(msg) + " to " + window.name + " dropped");
  return false;
}

bool PostClose(const WindowRef& window) { return Post(window, kMsgClose, 0, 0); }
bool PostShow(const WindowRef& window) { return Post(window, kMsgShow, 0, 0); }
bool PostQuit(const WindowRef& window, int exitCode) {
  return Post(window, kMsgQuit, static_cast<uint64_t>(static_cast<uint32_t>(exitCode)), 0);
}

SendResult Send(const WindowRef& window, uint32_t msg, uint64_t wParam, int64_t lParam,
                std::chrono::milliseconds timeout) {
  Frame f;
  f.kind = FrameKind::Send;
  f.msg = msg;
  f.wParam = wParam;
  f.lParam = lParam;
  return SendFrame(window, std::move(f), timeout);
}

SendResult CopyData(const WindowRef& window, uint64_t dwData, std::span<const uint8_t> data,
                    std::chrono::milliseconds timeout) {
  SendResult result;
  if (data.size() > kMaxPayload) return result;
  Frame f;
  f.kind = FrameKind::CopyData;
  f.msg = kMsgCopyData;
  f.wParam = dwData;
  f.payload.assign(data.begin(), data.end());
  result = SendFrame(window, std::move(f), timeout);
  if (result.ok()) result.value = static_cast<int32_t>(result.value);
  return result;
}

std::optional<pid_t> WindowProcess(const WindowRef& window) {
  if (FindLocal(window.path)) return ::getpid();
  ConnectResult cr;
  pid_t pid = 0;
  int fd = ConnectTo(window.path, &cr, &pid);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return pid;
}

bool PostToTitle(std::string_view title, uint32_t msg, uint64_t wParam, int64_t lParam) {
  auto w = FindByTitle(title);
  return w && Post(*w, msg, wParam, lParam);
}

bool PostToClass(std::string_view className, uint32_t msg, uint64_t wParam, int64_t lParam) {
  auto w = FindByClass(className);
  return w && Post(*w, msg, wParam, lParam);
}

void DropConnections() {
  std::lock_guard<std::mutex> lock(CacheMu());
  for (auto& [path, c] : PostChannels()) {
    std::lock_guard<std::mutex> l(c->mu);
    c->Close();
  }
  for (auto& [path, p] : SendPools()) {
    std::lock_guard<std::mutex> l(p->mu);
    for (int fd : p->idle) ::close(fd);
    p->idle.clear();
  }
}

// ---- diagnostics ----

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(LogMu());
  LogSinkRef() = std::move(sink);
}

void Log(std::string_view text) {
  std::lock_guard<std::mutex> lock(LogMu());
  if (LogSinkRef()) {
    LogSinkRef()(text);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
}

// ---- receiving ----

std::unique_ptr<Listener> Listener::Create(std::weak_ptr<LocalEndpoint> local) {
  static std::atomic<uint32_t> counter{0};
  auto dir = BusDir();
  if (dir.empty()) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  std::filesystem::path path;
  bool bound = false;
  for (int attempt = 0; attempt < 4 && !bound; ++attempt) {
    path = dir / ("w-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    sockaddr_un addr;
    if (!MakeAddress(path, &addr)) break;
    // The folder is the user's alone (0700); the socket is made private right after the bind,
    // without the process-wide umask that other threads rely on.
    int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r == 0) {
      ::chmod(path.c_str(), 0600);
      bound = true;
    } else if (errno == EADDRINUSE) {
      // Left by a dead process whose pid we now have: replace it unless someone listens.
      ConnectResult cr;
      int probe = ConnectTo(path, &cr);
      if (probe >= 0 || cr == ConnectResult::Busy) {
        if (probe >= 0) ::close(probe);
        continue;
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    } else {
      break;
    }
  }
  if (!bound || ::listen(fd, 128) != 0) {
    if (bound) ::unlink(path.c_str());
    Log("bus: cannot make a window socket in " + dir.string());
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Listener> l(new Listener());
  l->fd_ = fd;
  l->path_ = path;
  l->spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  {
    std::lock_guard<std::mutex> lock(LocalMu());
    LocalMap()[path.string()] = std::move(local);
  }
  return l;
}

// Claims and releases of names take turns (across processes), so that two windows never both
// replace a name left by a dead one. Held while alive; -1 when the lock file cannot be opened.
class NameLock {
 public:
  explicit NameLock(const std::filesystem::path& dir) {
    fd_ = ::open((dir / "names.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~NameLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  int fd_ = -1;
};

bool Listener::ClaimName(NameKind kind, std::string_view name) {
  if (name.empty()) return false;
  auto link = EndpointPath(kind, name);
  if (link.empty()) return false;
  NameLock lock(link.parent_path());
  auto target = path_.filename();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::symlink(target.c_str(), link.c_str()) == 0) {
      names_.push_back(link);
      return true;
    }
    if (errno != EEXIST) break;
    // Taken: a live window keeps it; a name left by a dead window (or our own old one) is replaced.
    if (ResolveName(link) == path_) {
      names_.push_back(link);
      return true;
    }
    ConnectResult cr;
    int probe = ConnectTo(link, &cr);
    if (probe >= 0 || cr == ConnectResult::Busy) {  // a live window, even a hung one, keeps it
      if (probe >= 0) ::close(probe);
      return false;
    }
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) continue;
    if (!S_ISLNK(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;  // never remove someone's file
    ::unlink(link.c_str());
  }
  Log("bus: cannot claim the name " + std::string(name));
  return false;
}

Listener::~Listener() {
  {
    std::lock_guard<std::mutex> lock(LocalMu());
    LocalMap().erase(path_.string());
  }
  if (!names_.empty()) {
    NameLock lock(names_.front().parent_path());
    for (const auto& link : names_) {
      if (ResolveName(link) == path_) ::unlink(link.c_str());
    }
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (spare_ >= 0) ::close(spare_);
}

int Listener::Accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
        // No descriptor left: a connection left queued would wake the loop again and again.
        // Take it with the spare one and close it (its sender sees the window go away).
        ::close(spare_);
        int dropped = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        Log("bus: no file descriptors left; a connection to " + path_.filename().string() + " dropped");
        if (dropped >= 0) continue;
      }
      return -1;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      Log("bus: refused a sender of uid " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
          ") at " + path_.filename().string());
      ::close(fd);
      continue;
    }
    return fd;
  }
}

ServerConnection::~ServerConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServerConnection::ReadFrames(std::vector<Frame>& out) {
  uint8_t chunk[16384];
  // At most a bounded share per call: the loop comes back while more is waiting.
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buf_.insert(buf_.end(), chunk, chunk + n);
      size_t off = 0;
      for (;;) {
        auto d = DecodeFrame(std::span<const uint8_t>(buf_).subspan(off));
        if (d.status == DecodeStatus::NeedMore) break;
        if (d.status == DecodeStatus::Bad) {
          Log("bus: malformed message dropped (" + d.error + "), connection closed");
          buf_.clear();
          return false;
        }
        if (d.frame.kind == FrameKind::Reply) {
          Log("bus: stray reply dropped, connection closed");
          buf_.clear();
          return false;
        }
        off += d.consumed;
        out.push_back(std::move(d.frame));
      }
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
      if (static_cast<size_t>(n) < sizeof chunk) return true;
      continue;
    }
    if (n == 0) {
      if (!buf_.empty()) Log("bus: truncated message dropped");
      return false;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool ServerConnection::Reply(const Frame& request, int64_t value) {
  Frame f;
  f.kind = FrameKind::Reply;
  f.seq = request.seq;
  f.lParam = value;
  auto bytes = EncodeFrame(f);
  return WriteAll(fd_, bytes.data(), bytes.size(), std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
}

}  // namespace plat::bus
