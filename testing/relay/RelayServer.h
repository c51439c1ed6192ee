#pragma once
// Fixture relay server: listens on port 5011 of its own loopback address (127.x.y.z, so tests run
// side by side on the fixed port), records what each connection sends and answers as scripted.
// Frames are written here byte by byte, apart from the client's codec.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RelayServer {
 public:
  // What the relay does once a whole 17-byte request has arrived (or at once, for the
  // misbehaving kinds that do not wait).
  struct Script {
    std::vector<uint8_t> reply;  // bytes sent in reply (may hold several frames or garbage)
    bool closeAfterReply = true;
    bool closeAtOnce = false;    // close the connection as soon as it is accepted
    bool replyAtOnce = false;    // send the reply without waiting for the request
  };

  // Throws std::runtime_error when no loopback address takes port 5011.
  explicit RelayServer(int port = 5011);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  void SetScript(Script script);
  // Bytes each connection sent, in order of connection.
  std::vector<std::vector<uint8_t>> Received() const;
  int Connections() const { return connections_.load(); }

  // Frames of the relay's replies.
  static std::vector<uint8_t> PackageFrame(int32_t code, const std::vector<std::pair<uint16_t, std::string>>& items);
  static std::vector<uint8_t> IdReply(const std::string& text) { return PackageFrame(51, {{51, text}}); }
  static std::vector<uint8_t> TextFrame(const std::string& text);

 private:
  void Serve();
  void Handle(int fd, size_t index);

  std::string address_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  Script script_;
  std::vector<std::vector<uint8_t>> received_;
  std::thread thread_;
};

}  // namespace testing_support
