/*
 * The constructor opens a listening socket and starts a thread that serves one connection at a
 * time until the destructor shuts the socket down. That thread appends to the recorded lines and
 * Lines() copies them, both under the mutex. The page and port are set before the thread starts,
 * so they are read without it.
 */
#pragma once
// A loopback web server for the details page: every request is answered with one page, and the
// request lines are recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace consoletest {

class PageServer {
 public:
  explicit PageServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; on failure port_ stays 0 and no
    // thread starts.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // A request can arrive in pieces, so reading goes on to the blank line ending the headers,
      // or until the peer closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // With no line end, find gives npos and the whole text is kept; a connection that sent
        // nothing adds an empty line.
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::write(c, reply.data() + sent, reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A page a screenshot can recognise: a heading in dark text on white and a big magenta block.
inline constexpr const char* kDetailsTestPage =
    "<html><head><meta charset='utf-8'><title>사용자 정보</title></head>"
    "<body style='margin:0;background:#ffffff;font-family:NanumGothic'>"
    "<h1 style='margin:0;padding:8px;font-size:40px;color:#000000'>사용자 정보</h1>"
    "<div style='margin:20px 8px;width:400px;height:200px;background:#e0107a'></div></body></html>";
// The block's #e0107a split into channels; change both together.
inline constexpr int kBlockR = 0xe0, kBlockG = 0x10, kBlockB = 0x7a;

}  // namespace consoletest
