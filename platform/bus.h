#pragma once
// Message bus between our programs: the stand-in for windows found by title or class,
// PostMessage, SendMessage, WM_COPYDATA, WM_CLOSE and WM_QUIT.
//
// Each window name (a title, a class) is one Unix-domain stream socket in <RuntimeDir>/bus
// (the runtime folder is 0700). Senders keep a connection per window for posts, so posts from one
// process arrive in the order they were made. Receivers accept only peers of their own uid
// (SO_PEERCRED) and drop (and log) anything malformed or oversized. Windows themselves (the
// receiving side) live in platform/loop.h.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Message numbers with a meaning of their own to the bus and the loop.
inline constexpr uint32_t kMsgClose = 0x0010;     // WM_CLOSE: default handling destroys the window
inline constexpr uint32_t kMsgQuit = 0x0012;      // WM_QUIT: ends the receiving loop (wParam = exit code)
inline constexpr uint32_t kMsgShow = 0x0018;      // a request to show (restore, raise) the window; no default
inline constexpr uint32_t kMsgCopyData = 0x004A;  // WM_COPYDATA
inline constexpr uint32_t kMsgTimer = 0x0113;     // WM_TIMER
inline constexpr uint32_t kMsgUser = 0x0400;      // WM_USER

namespace bus {

// ---- Wire format (little-endian) ----
// magic "VOB1" | kind u8 | 3 zero bytes | seq u32 | msg u32 | wParam u64 | lParam i64 | payload length u32 | payload
// Post and Send carry no payload; CopyData carries dwData in wParam and the data as payload;
// Reply carries the handler's result in lParam and echoes the request's seq.
enum class FrameKind : uint8_t { Post = 1, Send = 2, CopyData = 3, Reply = 4 };

struct Frame {
  FrameKind kind = FrameKind::Post;
  uint32_t seq = 0;
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  std::vector<uint8_t> payload;
};

inline constexpr size_t kHeaderSize = 36;
inline constexpr size_t kMaxPayload = 1u << 20;  // 1 MiB of copy-data

std::vector<uint8_t> EncodeFrame(const Frame& frame);

enum class DecodeStatus { Ok, NeedMore, Bad };
struct DecodeResult {
  DecodeStatus status = DecodeStatus::NeedMore;
  size_t consumed = 0;  // bytes of the frame when Ok
  Frame frame;
  std::string error;    // why, when Bad
};
// Decodes the first frame of `bytes`. Pure: no state, no I/O; never reads past the span.
DecodeResult DecodeFrame(std::span<const uint8_t> bytes);

// ---- Names ----
enum class NameKind { Title, Class };
// <RuntimeDir>/bus, created 0700. Empty (logged) when there is no usable runtime folder: then no
// window can be found or created, and nothing here throws.
std::filesystem::path BusDir();
std::filesystem::path EndpointPath(NameKind kind, std::string_view name);  // empty without BusDir()

// A window found by name: path is its socket (the name resolved). Holds no connection: a window that has gone since it was found
// simply gets nothing (posts) or fails (sends).
struct WindowRef {
  std::filesystem::path path;
  std::string name;
};

// The window with that title / class, when a live one of our uid listens there (a window that has
// stopped accepting connections, a hung one, is found too).
std::optional<WindowRef> FindByTitle(std::string_view title);
std::optional<WindowRef> FindByClass(std::string_view className);

// ---- Sending ----
// Fire-and-forget. False when nobody listens or the window takes no connection now (the message
// is dropped); never blocks for long.
bool Post(const WindowRef& window, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
bool PostClose(const WindowRef& window);
bool PostQuit(const WindowRef& window, int exitCode = 0);
// Asks the owner to show its window (what ShowWindow / SetForegroundWindow from outside did);
// the receiving program maps kMsgShow to its own way of showing itself.
bool PostShow(const WindowRef& window);

enum class SendStatus { Ok, NoWindow, TimedOut, Failed };
struct SendResult {
  SendStatus status = SendStatus::Failed;
  int64_t value = 0;  // the handler's reply when Ok
  bool ok() const { return status == SendStatus::Ok; }
};
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{30000};

// Blocks until the handler's reply or the time-out (which also bounds the wait for a window that
// takes no connection now); a missing window fails at once (NoWindow).
SendResult Send(const WindowRef& window, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0,
                std::chrono::milliseconds timeout = kDefaultSendTimeout);
// WM_COPYDATA: command dwData with a copy of `data` (at most kMaxPayload bytes); the reply is the
// handler's int32 result.
SendResult CopyData(const WindowRef& window, uint64_t dwData, std::span<const uint8_t> data,
                    std::chrono::milliseconds timeout = kDefaultSendTimeout);

// The pid of the process that owns the window (the listener's credentials); nullopt when gone, or
// while the window takes no connection (a hung one whose queue of new connections is full).
std::optional<pid_t> WindowProcess(const WindowRef& window);

// Shorthands: find by title or class, then post; false when the window is not there.
bool PostToTitle(std::string_view title, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
bool PostToClass(std::string_view className, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);

// Closes this process's cached connections (tests, or after fork).
void DropConnections();

// ---- Diagnostics ----
// Where dropped messages and refused peers are reported; stderr by default. nullptr restores it.
void SetLogSink(std::function<void(std::string_view)> sink);
void Log(std::string_view text);

// ---- Receiving side (used by platform/loop) ----

// A window of this process reachable without a socket: posts from this process go straight to its
// queue, and a send from its own loop thread runs the handler directly (no self-deadlock).
class LocalEndpoint {
 public:
  virtual ~LocalEndpoint() = default;
  virtual bool PostLocal(uint32_t msg, uint64_t wParam, int64_t lParam) = 0;  // any thread
  // On the owner thread: runs the handler and returns its result; nullopt on any other thread.
  virtual std::optional<int64_t> SendDirect(const Frame& request) = 0;
};

// A window's listening socket "w-<pid>-<n>" in BusDir(), with its names as symbolic links
// ("t-<title>", "c-<class>") to it, so that every name of one window reaches one socket and posts
// through either name keep their order. The socket and the links are removed on destruction
// when they are still ours.
class Listener {
 public:
  // nullptr when the socket cannot be made.
  static std::unique_ptr<Listener> Create(std::weak_ptr<LocalEndpoint> local);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Links the name to this socket. False when a live window holds the name (a name left by a
  // dead window is taken over) or the link cannot be made.
  bool ClaimName(NameKind kind, std::string_view name);

  int Fd() const { return fd_; }
  const std::filesystem::path& Path() const { return path_; }
  // Accepts one pending connection (non-blocking). Returns its fd, or -1 when none is pending.
  // Refused peers (another uid) and connections that arrive while the process has no descriptor
  // left are closed at once and logged, so that none stays queued.
  int Accept();

 private:
  Listener() = default;
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<std::filesystem::path> names_;
  int spare_ = -1;  // kept free for taking (and dropping) a connection when no descriptor is left
};

// Reads frames from one accepted connection (non-blocking fd, owned).
class ServerConnection {
 public:
  explicit ServerConnection(int fd) : fd_(fd) {}
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  int Fd() const { return fd_; }
  // Reads what is available and appends every complete frame to `out`. False when the
  // connection is finished (peer closed, read error, or a malformed frame: logged and dropped).
  bool ReadFrames(std::vector<Frame>& out);
  // Writes the reply for `request` (blocking briefly); false when the sender has gone.
  bool Reply(const Frame& request, int64_t value);

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace bus
}  // namespace plat
