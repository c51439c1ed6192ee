#pragma once
// Test peers for the blob client: an Azurite blob service on a free loopback port, and a fault
// proxy that sits in front of it and fails, cuts or stalls chosen requests.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

struct AzuriteOptions {
  std::string account = "vaultorytest";
  // Base64 account key (64 random-looking bytes).
  std::string key = "dGVzdC1rZXktb2YtdGhlLWxvY2FsLWJsb2Itc2VydmljZS1mb3ItdmF1bHRvcnktdGVzdHMtb25seS0wMDAxMg==";
  bool inMemory = true;             // otherwise the data lives in a temporary folder
  std::filesystem::path azuriteBin; // default: <source>/.deps/npm/node_modules/.bin/azurite-blob
  std::chrono::milliseconds startTimeout{30000};  // until it says where it listens
};

// Starts the blob service on a port that it picks itself and waits until it says where it
// listens; throws std::runtime_error when it cannot. Stops it (and removes its folder) on
// destruction; the service also ends when the thread that started it ends (a crashed test).
class Azurite {
 public:
  explicit Azurite(AzuriteOptions options = {});
  ~Azurite();
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& Account() const { return options_.account; }
  const std::string& Key() const { return options_.key; }
  // Path-style endpoint: http://127.0.0.1:<port>/<account>
  std::string Endpoint() const;
  // The service's own output so far (for failure messages).
  std::string Log() const;

 private:
  bool TryStart(std::string& why);
  void Stop();

  AzuriteOptions options_;
  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

enum class FaultAction {
  Fail,         // answer with `status` and a service-style error body; the service never sees it
  CutRequest,   // pass `afterBytes` bytes of the request body, then drop the connection
  CutResponse,  // pass `afterBytes` bytes of the answer (head included), then drop the connection
  Stall,        // pass the request, hold the answer back until the client gives up
  FailAfter,    // pass the request; once the service answers, answer with `status` in its place
};

struct FaultRule {
  std::string method;        // "" = any
  std::string pathContains;  // part of the raw request target ("" = any)
  FaultAction action = FaultAction::Fail;
  int64_t afterBytes = 0;
  int status = 500;
  int skip = 0;   // matching requests let through before the rule applies
  int times = 1;  // matching requests it applies to; -1 = every one
  double chance = 1.0;  // share of the matching requests it applies to, drawn from the proxy's seed
};

// A TCP proxy on a free loopback port in front of a local HTTP service. Every request goes on
// its own upstream connection ("Connection: close"), so rules see whole requests.
class FaultProxy {
 public:
  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }
  std::string Endpoint(const std::string& account) const;

  void AddRule(FaultRule rule);
  void ClearRules();
  void Seed(uint32_t seed);  // the draws of rules with a chance below 1
  int Faults() const { return faults_.load(); }          // requests a rule applied to
  std::vector<std::string> Requests() const;             // "METHOD target" of every request seen

 private:
  struct Rule {
    FaultRule r;
    int seen = 0;
    int applied = 0;
  };
  void AcceptLoop();
  void Serve(int client);
  bool Pick(const std::string& method, const std::string& target, FaultRule& out);
  void Track(int fd, bool add);

  int targetPort_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> faults_{0};
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::mt19937 rng_{1};
  std::vector<std::string> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A TCP proxy on a free loopback port in front of a local service that holds every byte back by
// `oneWay` in each direction, and the first bytes of a connection by one more round trip (its
// handshake), as a distant service would. Connections stay open as long as the client keeps them.
class DelayProxy {
 public:
  DelayProxy(int targetPort, std::chrono::milliseconds oneWay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int Port() const { return port_; }
  std::string Endpoint(const std::string& account) const;
  int Connections() const { return connections_.load(); }
  // Request heads seen from clients (the end of each head counted; bodies are not looked into).
  int64_t Requests() const { return requests_.load(); }

 private:
  void Serve(int client);

  int targetPort_;
  std::chrono::milliseconds oneWay_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> requests_{0};
  std::mutex mu_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

}  // namespace testing_support
