/*
 * Plays the server side of a binary protocol on a random loopback address, with replies scripted
 * by the test. One background thread accepts connections and handles them one after another,
 * recording the bytes of each under its own index. The mutex guards the script and the recorded
 * bytes, which the test and the serving thread share. Handle works on a copy of the script, so
 * SetScript does not affect a connection already being handled.
 */
#include "testing/relay/RelayServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace {
// Appends v with the lowest byte first: 0x01020304 goes out as 04 03 02 01.
void Put(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
  out.push_back((v >> 16) & 0xFF);
  out.push_back((v >> 24) & 0xFF);
}
}  // namespace

std::vector<uint8_t> RelayServer::PackageFrame(int32_t code, const std::vector<std::pair<uint16_t, std::string>>& items) {
  std::vector<uint8_t> payload;
  Put(payload, static_cast<uint32_t>(code));
  for (const auto& [type, text] : items) {
    // The text length fills the upper 16 bits and the type the lower: type 51 with three bytes
    // gives 0x00030033. A text must therefore stay below 65536 bytes.
    Put(payload, static_cast<uint32_t>(text.size()) << 16 | type);
    payload.insert(payload.end(), text.begin(), text.end());
  }
  std::vector<uint8_t> frame;
  // The 5 covers the single byte 4 and the four-byte payload length, so a 10-byte payload gives
  // 15.
  Put(frame, static_cast<uint32_t>(payload.size() + 5));
  frame.push_back(4);
  Put(frame, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<uint8_t> RelayServer::TextFrame(const std::string& text) {
  std::vector<uint8_t> frame;
  // Counts the zero bytes before and after the text: "abc" gives 5.
  Put(frame, static_cast<uint32_t>(text.size() + 2));
  frame.push_back(0);
  frame.insert(frame.end(), text.begin(), text.end());
  frame.push_back(0);
  return frame;
}

RelayServer::RelayServer(int port) : port_(port) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> byte(1, 254);
  // An address whose port is already taken fails to bind, and the next attempt draws another one.
  for (int attempt = 0; attempt < 50 && listenFd_ < 0; ++attempt) {
    std::string addr = "127." + std::to_string(byte(gen)) + "." + std::to_string(byte(gen)) + "." +
                       std::to_string(byte(gen));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0) {
      listenFd_ = fd;
      address_ = addr;
    } else {
      ::close(fd);
    }
  }
  if (listenFd_ < 0) throw std::runtime_error("the fixture relay cannot listen on any loopback address");
  thread_ = std::thread([this] { Serve(); });
}

RelayServer::~RelayServer() {
  // The loops in Serve and Handle look at stop_ after polls of 50 ms, so the join ends soon. The
  // listening socket is closed after it, when the thread no longer uses it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

void RelayServer::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<std::vector<uint8_t>> RelayServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void RelayServer::Serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = received_.size();
      received_.emplace_back();
    }
    ++connections_;
    Handle(fd, index);
    ::close(fd);
  }
}

void RelayServer::Handle(int fd, size_t index) {
  Script script;
  {
    std::lock_guard lock(mu_);
    script = script_;
  }
  if (script.closeAtOnce) return;
  auto send = [&] {
    size_t sent = 0;
    while (sent < script.reply.size()) {
      // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE could
      // end the test process.
      ssize_t n = ::send(fd, script.reply.data() + sent, script.reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  if (script.replyAtOnce) send();
  bool replied = script.replyAtOnce;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    size_t total;
    {
      std::lock_guard lock(mu_);
      received_[index].insert(received_[index].end(), buf, buf + n);
      total = received_[index].size();
    }
    // Requests may arrive in pieces: 10 bytes bring no reply, 7 more reach 17 and trigger it once.
    if (!replied && total >= 17) {
      send();
      replied = true;
    }
    // With replyAtOnce this is reached only after the client has sent something, so until then the
    // connection stays open.
    if (replied && script.closeAfterReply) return;
  }
}

}  // namespace testing_support
