#pragma once
// Fixture update server: plain HTTP on loopback, serving "/BKUpdate/update.xml" and the packages
// "/BKUpdate/<name>" as scripted, with Content-Length, Range requests answered 206, and faults:
// dropped and stalled connections, wrong sizes, a server that ignores Range (also one that cuts
// every reply at the same point), 404, and bodies written one byte at a time (also slowly). Records every request. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace updateserver {

enum class FaultKind {
  Drop,         // headers and `afterBytes` of the body, then the connection closes
  Stall,        // headers and `afterBytes` of the body, then nothing until ReleaseStalls or the end
  WrongSize,    // the reply claims and sends size + `sizeDelta` bytes
  IgnoreRange,  // 200 with the whole body, whatever Range asked
  NotFound,     // 404
  Split,        // the body goes out one byte per write
  IgnoreRangeDrop,  // 200 with the whole length whatever Range asked, `afterBytes` of the body, then close
  Trickle,      // the body goes out one byte every `afterBytes` milliseconds
};

struct Fault {
  FaultKind kind = FaultKind::Drop;
  std::string path;        // request path it applies to; empty: every path
  uint64_t afterBytes = 0;
  int64_t sizeDelta = 0;
  int count = 1;           // requests it applies to
  int skip = 0;            // matching requests it lets pass first
};

struct Request {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& name) const;
};

class UpdateServer {
 public:
  // Listens on 127.0.0.1 (port 0: any free one). Throws std::runtime_error when it cannot.
  explicit UpdateServer(uint16_t port = 0);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>": what [IP] Ip of Update.ini takes

  void SetList(std::string xml);  // empty: the list answers 404
  void SetPackage(const std::string& name, std::string content);
  // A package whose byte i is PatternByte(i), never held in memory (sizes above 4 GiB).
  void SetVirtualPackage(const std::string& name, uint64_t size);
  static char PatternByte(uint64_t i);
  // update.xml offering these packages (Down="1", FileSize with "," separators).
  std::string ListFor(const std::vector<std::pair<std::string, uint64_t>>& packages) const;

  void AddFault(Fault fault);
  void ClearFaults();
  void ReleaseStalls();
  std::vector<Request> Requests() const;
  // How many connections currently wait in a stall.
  int Stalled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace updateserver
