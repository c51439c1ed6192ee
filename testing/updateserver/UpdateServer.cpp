/*
 * Serves an update list and packages over plain HTTP on loopback, with optional injected faults in
 * the replies. One thread accepts connections and starts a worker for each; the worker reads a
 * single request, records it, takes a matching fault if there is one, replies, and closes. Setters
 * and workers share the state in Impl under one mutex, so content and faults can change while the
 * server runs. The destructor wakes and joins every thread before it closes the listening socket
 * and the pipe.
 */
#include "testing/updateserver/UpdateServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace updateserver {
namespace {

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds the text from the last digit backwards, putting a comma in front after each three digits:
// 1234567 gives "1,234,567" and 999 stays "999".
std::string WithCommas(uint64_t v) {
  std::string digits = std::to_string(v), out;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n > 0 && n % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into
// a false return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A null bytes pointer means the content is computed from the offset, so a huge package needs no
// memory. The pointer is not owned and must outlive the Body.
struct Body {
  const std::string* bytes = nullptr;  // real content
  uint64_t size = 0;
  char At(uint64_t i) const { return bytes != nullptr ? (*bytes)[i] : UpdateServer::PatternByte(i); }
};

}  // namespace

// Keys are stored in lower case by Serve, so the lookup ignores case. A missing header and an
// empty one both give an empty string.
std::string Request::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Depends on the offset alone, so a resumed download gets the same bytes as a full one. The
// shifted term makes 64 KiB blocks differ: offset 0 gives 11, offset 65536 gives 18.
char UpdateServer::PatternByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 16) * 7 + 11) & 0xff); }

struct UpdateServer::Impl {
  int listenFd = -1;
  uint16_t port = 0;
  // Nothing reads this pipe, so the one byte written at shutdown stays readable and wakes every
  // thread polling it.
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable stallCv;
  // Stays true once set, so later stalls do not wait.
  bool released = false;
  int stalled = 0;
  std::string list;
  std::map<std::string, std::string> packages;
  std::map<std::string, uint64_t> virtualPackages;
  std::vector<Fault> faults;
  std::vector<Request> requests;
  std::jthread acceptor;
  std::vector<std::jthread> workers;

  // The caller must hold mu, since this changes the counters. The first fault matching the path
  // decides, and an empty path matches any. With skip 1 and count 2, the first request passes, the
  // next two get the fault, and then it is removed. While a fault is still skipping, it also hides
  // matching faults behind it.
  std::optional<Fault> TakeFault(const std::string& path) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->path.empty() && it->path != path) continue;
      if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
      }
      Fault f = *it;
      if (--it->count <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (stopping) break;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      workers.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    std::string in;
    char buf[4096];
    // Reads until the blank line that ends the headers. Ten seconds of silence, shutdown, or more
    // than 65536 bytes ends the connection without a reply.
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0 || stopping) return;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return;
      in.append(buf, static_cast<size_t>(r));
      if (in.size() > 65536) return;
    }
    Request req;
    size_t lineEnd = in.find("\r\n");
    std::string line = in.substr(0, lineEnd);
    // The path lies between the first and last space of the request line; with fewer than two
    // spaces the request is dropped unrecorded.
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a) return;
    req.method = line.substr(0, a);
    req.path = line.substr(a + 1, b - a - 1);
    size_t pos = lineEnd + 2;
    while (true) {
      size_t e = in.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string h = in.substr(pos, e - pos);
      size_t c = h.find(':');
      if (c != std::string::npos) {
        std::string v = h.substr(c + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        req.headers[Lower(h.substr(0, c))] = v;
      }
      pos = e + 2;
    }

    std::optional<Fault> fault;
    std::string content;
    Body body;
    bool found = false;
    {
      // Content is copied under the lock, so a later SetPackage cannot alter a reply in progress,
      // and sending runs without the lock.
      std::lock_guard lock(mu);
      requests.push_back(req);
      fault = TakeFault(req.path);
      const std::string prefix = "/BKUpdate/";
      if (req.path == prefix + "update.xml") {
        found = !list.empty();
        content = list;
      } else if (req.path.rfind(prefix, 0) == 0) {
        std::string name = req.path.substr(prefix.size());
        if (auto it = packages.find(name); it != packages.end()) {
          found = true;
          content = it->second;
        } else if (auto v = virtualPackages.find(name); v != virtualPackages.end()) {
          found = true;
          body.size = v->second;
        }
      }
    }
    // Only a virtual package has set a size by now; list and real package point at the local copy.
    if (found && body.size == 0) {
      body.bytes = &content;
      body.size = content.size();
    }
    if (req.method != "GET" || !found || (fault && fault->kind == FaultKind::NotFound)) {
      const char* reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      SendAll(fd, reply, std::strlen(reply));
      return;
    }
    uint64_t size = body.size;
    // Changes the announced size and the bytes sent together. A 100-byte package with delta 5 is
    // sent as 105 bytes, the last five filled with 'x'.
    if (fault && fault->kind == FaultKind::WrongSize) size = static_cast<uint64_t>(static_cast<int64_t>(size) + fault->sizeDelta);

    uint64_t from = 0;
    bool partial = false;
    std::string range = req.Header("range");
    unsigned long long start = 0;
    // Only the start of the range is read, and the reply runs to the end. For size 1000,
    // "bytes=400-" gives length 600 and "400-999/1000".
    if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-", &start) == 1 &&
        !(fault && (fault->kind == FaultKind::IgnoreRange || fault->kind == FaultKind::IgnoreRangeDrop))) {
      if (start >= size) {
        std::string reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, reply.data(), reply.size());
        return;
      }
      from = start;
      partial = true;
    }
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    head += "Content-Length: " + std::to_string(size - from) + "\r\n";
    if (partial)
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
              std::to_string(size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return;

    // The header has already promised the full length, so a lower limit makes the client see the
    // body break off.
    uint64_t limit = size - from;
    if (fault && (fault->kind == FaultKind::Drop || fault->kind == FaultKind::Stall ||
                  fault->kind == FaultKind::IgnoreRangeDrop))
      limit = std::min<uint64_t>(limit, fault->afterBytes);
    const bool trickle = fault && fault->kind == FaultKind::Trickle;
    const bool split = (fault && fault->kind == FaultKind::Split) || trickle;
    if (split) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::string chunk;
    for (uint64_t off = 0; off < limit && !stopping;) {
      size_t n = split ? 1 : static_cast<size_t>(std::min<uint64_t>(65536, limit - off));
      chunk.resize(n);
      for (size_t i = 0; i < n; ++i) {
        uint64_t at = from + off + i;
        chunk[i] = at < body.size ? body.At(at) : 'x';
      }
      if (!SendAll(fd, chunk.data(), n)) return;
      off += n;
      // For this fault kind afterBytes is the pause in milliseconds after each byte.
      if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(fault->afterBytes));
    }
    if (fault && fault->kind == FaultKind::Stall) {
      std::unique_lock lock(mu);
      ++stalled;
      stallCv.wait(lock, [&] { return released || stopping; });
      --stalled;
    }
  }
};

UpdateServer::UpdateServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  if (::pipe2(m.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  m.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (m.listenFd < 0 || ::bind(m.listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(m.listenFd, 64) != 0)
    throw std::runtime_error("the update server cannot listen on loopback");
  // With port 0 the system picks a free port, so the real number is read back here.
  socklen_t len = sizeof sa;
  ::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
  m.port = ntohs(sa.sin_port);
  // Started last, because the thread uses the sockets and pipe set up above.
  m.acceptor = std::jthread([this] { impl_->AcceptLoop(); });
}

UpdateServer::~UpdateServer() {
  auto& m = *impl_;
  m.stopping = true;
  {
    // Taking the lock before notifying keeps a worker from missing the wake-up between testing
    // stopping and going to sleep.
    std::lock_guard lock(m.mu);
    m.stallCv.notify_all();
  }
  [[maybe_unused]] ssize_t w = ::write(m.wake[1], "x", 1);
  // Once the acceptor has ended, no new worker can be added to the list taken below.
  if (m.acceptor.joinable()) m.acceptor.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(m.mu);
    workers.swap(m.workers);
  }
  // Destroying the jthreads joins them. This happens outside the lock because workers may still
  // need mu to finish.
  workers.clear();
  ::close(m.listenFd);
  ::close(m.wake[0]);
  ::close(m.wake[1]);
}

uint16_t UpdateServer::Port() const { return impl_->port; }
std::string UpdateServer::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void UpdateServer::SetList(std::string xml) {
  std::lock_guard lock(impl_->mu);
  impl_->list = std::move(xml);
}

void UpdateServer::SetPackage(const std::string& name, std::string content) {
  std::lock_guard lock(impl_->mu);
  impl_->packages[name] = std::move(content);
}

void UpdateServer::SetVirtualPackage(const std::string& name, uint64_t size) {
  std::lock_guard lock(impl_->mu);
  impl_->virtualPackages[name] = size;
}

// Only builds the text; SetList must be called to serve it. Sizes are written as given, without
// comparing them to stored packages.
std::string UpdateServer::ListFor(const std::vector<std::pair<std::string, uint64_t>>& packages) const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Update>\r\n  <List>\r\n";
  for (const auto& [name, size] : packages)
    xml += "    <File Down=\"1\" Name=\"" + name + "\" FileSize=\"" + WithCommas(size) + "\"/>\r\n";
  xml += "  </List>\r\n</Update>\r\n";
  return xml;
}

void UpdateServer::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

// A request that has already taken its fault keeps its own copy and is unaffected.
void UpdateServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void UpdateServer::ReleaseStalls() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->stallCv.notify_all();
}

std::vector<Request> UpdateServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Counts workers waiting now; after ReleaseStalls it falls as each one wakes.
int UpdateServer::Stalled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalled;
}

}  // namespace updateserver
