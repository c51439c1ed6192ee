/*
 * Asks the relay for a support ID over one TCP connection and blocks the calling thread until
 * there is an outcome. RequestSupportId connects, pauses for the set delay, sends the request
 * frame and then gathers bytes until a package frame yields an ID. The socket is non-blocking, so
 * its waits go through WaitReady, which watches both a deadline and the stop token. Failures up to
 * the connection are reported as ConnectFailed, later ones as Closed.
 */
#include "VNC/Assistline/RelayClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "VNC/Assistline/RelayProtocol.h"

namespace assistline::relay {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket on every return path, with -1 meaning none. A copy would close the same
// descriptor twice, so it must stay a single local object.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for the socket in slices, so that a stop request ends the wait. 1 ready, 0 time-out,
// -1 stopped or failed.
int WaitReady(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The rest is cut to whole milliseconds, so less than 1 ms left already counts as a time-out.
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    // With 250 ms left the slices are 100, 100 and 50 ms, so a stop is noticed after about 100 ms
    // at the latest.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    // Errors and hang-ups also make poll return a positive count; the caller's next socket call
    // brings them to light.
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

IdOutcome Outcome(IdOutcome::Kind kind, std::string detail, int id = 0) {
  IdOutcome o;
  o.kind = kind;
  o.detail = std::move(detail);
  o.id = id;
  return o;
}

}  // namespace

IdOutcome RequestSupportId(const std::string& address, const RelayClientOptions& options, plat::Sleeper& sleeper,
                           std::stop_token stop) {
  using K = IdOutcome::Kind;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(options.port));
  // No name lookup is made, so a host name or an empty setting ends here before a socket exists.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return Outcome(K::ConnectFailed, "the relay address is not a dotted IPv4 address");

  Fd s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return Outcome(K::ConnectFailed, std::string("socket: ") + std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return Outcome(K::ConnectFailed, std::string("connect: ") + std::strerror(errno));
    int w = WaitReady(s.fd, POLLOUT, Clock::now() + options.connectTimeout, stop);
    if (w < 0 && stop.stop_requested()) return Outcome(K::Cancelled, "stopped");
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket only means that the attempt is over; SO_ERROR tells whether it succeeded.
    // On a time-out the first test already decides, err stays 0 and the text becomes "timed out".
    if (w <= 0 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return Outcome(K::ConnectFailed, std::string("connect: ") + (err ? std::strerror(err) : "timed out"));
  }

  sleeper.SleepMs(static_cast<uint64_t>(options.requestDelay.count()));
  // The sleeper is not given the stop token, so a stop made during the pause is picked up here,
  // before anything is sent.
  if (stop.stop_requested()) return Outcome(K::Cancelled, "stopped");
  auto request = IdRequestFrame();
  size_t sent = 0;
  // One deadline covers both sending and receiving; arriving bytes do not extend it.
  auto deadline = Clock::now() + options.replyTimeout;
  while (sent < request.size()) {
    // send may take only part of the frame, hence the offset. MSG_NOSIGNAL turns a connection
    // closed by the relay into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (WaitReady(s.fd, POLLOUT, deadline, stop) <= 0) return Outcome(K::Closed, "cannot send the request");
    } else {
      return Outcome(K::Closed, std::string("send: ") + std::strerror(errno));
    }
  }

  std::vector<uint8_t> buffer;
  for (;;) {
    // Every whole frame in the buffer first.
    for (;;) {
      auto fr = ReadFrame(buffer);
      if (fr.status == FrameRead::Status::Bad) return Outcome(K::Closed, "bad frame: " + fr.why);
      if (fr.status == FrameRead::Status::NeedMore) break;
      // The span points into buffer, so it must not be used after the erase below.
      std::span<const uint8_t> frame(buffer.data(), fr.consumed);
      if (fr.type == kFramePackage) {
        // A package that does not fit its own frame is ignored; the frame's size was sound.
        auto package = ParsePackage(frame);
        if (auto id = package ? SupportIdOf(*package) : std::nullopt) {
          if (*id == -1) return Outcome(K::Full, "the relay is full", -1);
          return Outcome(K::Assigned, "", *id);
        }
        // Another code, or a reply without a usable item: ignored.
      }
      // Removes just this frame and keeps what follows: of 300 bytes with a frame of 120, 180
      // remain for the next ReadFrame.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(fr.consumed));
    }
    int w = WaitReady(s.fd, POLLIN, deadline, stop);
    if (w < 0) return stop.stop_requested() ? Outcome(K::Cancelled, "stopped") : Outcome(K::Closed, "poll failed");
    if (w == 0) return Outcome(K::Closed, "no reply in time");
    uint8_t chunk[2048];
    ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n == 0) return Outcome(K::Closed, "the relay closed the connection");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Outcome(K::Closed, std::string("recv: ") + std::strerror(errno));
    }
    // A chunk need not match frame borders: it may hold part of a frame or several, so it is
    // appended and the loop above sorts it out.
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
}

}  // namespace assistline::relay
