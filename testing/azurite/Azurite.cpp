/*
 * Runs a local blob service for tests and offers two TCP proxies to put in front of it, one that
 * injects faults and one that adds delay. Azurite starts the service in a temporary folder, reads
 * its port from its output, and stops it and deletes the folder at the end. A proxy listens on a
 * loopback port given by the kernel, and a client reaches it by using its Endpoint instead of the
 * service's. Each accepted connection gets its own thread and its own connection to the service.
 * To stop, a proxy sets stop_, shuts down its listening socket and joins the acceptor before the
 * workers.
 */
#include "testing/azurite/Azurite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VAULTORY_SOURCE_DIR
#error "VAULTORY_SOURCE_DIR must be defined"
#endif

namespace testing_support {

namespace {

// The port is given in host order and converted here. Port 0 lets the kernel choose a free one at
// bind, which getsockname then reveals.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto a = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool SendAll(int fd, const char* data, size_t n) {
  // send may take only part of the data: if 600 of 1000 bytes go out, the next round sends the
  // remaining 400.
  while (n > 0) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and end the test program;
    // with it the call fails and false is returned.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A listening socket on a free loopback port; throws `failure` when there is none.
int ListenOnLoopback(int backlog, int& port, const char* failure) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(failure);
  }
  // getsockname has replaced the 0 in the address with the port the kernel chose.
  port = ntohs(a.sin_port);
  return fd;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  auto a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  // The socket is closed by now, so nothing reserves the port; it is free only as of this check.
  return ntohs(a.sin_port);
}

// ---------------- Azurite ----------------

Azurite::Azurite(AzuriteOptions options) : options_(std::move(options)) {
  if (options_.azuriteBin.empty()) {
    options_.azuriteBin = std::filesystem::path(VAULTORY_SOURCE_DIR) / ".deps/npm/node_modules/.bin/azurite-blob";
  }
  if (!std::filesystem::exists(options_.azuriteBin)) {
    throw std::runtime_error("Azurite is not installed at " + options_.azuriteBin.string() + " (run scripts/install-deps)");
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "vaultory-azurite-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so it needs a string it can change, and
  // tmpl then holds the folder's path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  std::string why;
  // A service that ends at start is tried again; one that never says where it listens is not.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (TryStart(why)) return;
    // TryStart sets pid_ to -1 when the process has exited, so a positive one means that it is
    // still running but was silent for the whole startTimeout.
    if (pid_ > 0) break;
  }
  // The destructor does not run when a constructor throws, so the process and the folder are
  // cleaned up here.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  throw std::runtime_error("Azurite did not start: " + why);
}

Azurite::~Azurite() {
  // The service is stopped first, so that it no longer writes into the folder being deleted. The
  // error code keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string Azurite::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + options_.account; }

std::string Azurite::Log() const {
  // Read afresh at each call, because the service keeps appending to it. A file that does not
  // exist yet gives an empty string.
  std::ifstream in(folder_ / "azurite.out");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The port in the service's line "... successfully listens on http://127.0.0.1:<port>", or 0.
static int ListeningPort(const std::string& log) {
  static const std::string kLine = "successfully listens on http://127.0.0.1:";
  auto at = log.find(kLine);
  if (at == std::string::npos) return 0;
  int port = 0;
  for (size_t i = at + kLine.size(); i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])); ++i) {
    port = port * 10 + (log[i] - '0');
    // Tested at every digit, so a long run of digits cannot overflow: "70000" returns 0 at its
    // fifth digit.
    if (port > 65535) return 0;
  }
  return port;
}

// The service binds a port of its own choosing (0) and names it in its output, so that no other
// listener that took a port picked beforehand can be mistaken for it.
bool Azurite::TryStart(std::string& why) {
  std::vector<std::string> args = {options_.azuriteBin.string(),
                                   "--blobHost", "127.0.0.1",
                                   "--blobPort", "0",
                                   "--disableTelemetry",
                                   "--skipApiVersionCheck"};
  if (options_.inMemory) {
    args.push_back("--inMemoryPersistence");
  } else {
    args.push_back("--location");
    args.push_back((folder_ / "data").string());
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Any inherited value is dropped (17 is the length of the name with its "="), so the account
    // set below is the only one the service sees.
    if (std::strncmp(*e, "AZURITE_ACCOUNTS=", 17) != 0) env.emplace_back(*e);
  }
  env.push_back("AZURITE_ACCOUNTS=" + options_.account + ":" + options_.key);
  // These arrays point into the strings of args and env, which must not change until execve. They
  // are built before the fork because the child of a threaded program should not allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A file left by an earlier attempt would give ListeningPort the old process's port.
  std::filesystem::remove(folder_ / "azurite.out");
  std::string out = (folder_ / "azurite.out").string();
  std::string cwd = folder_.string();
  std::filesystem::create_directories(folder_ / "data");

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The service goes away with the test program, whatever way that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, its death signal would never come. A changed
    // parent id reveals that, and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  port_ = 0;
  auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has reaped the process, so its number may be used again by another; -1 keeps Stop
      // from signalling it.
      pid_ = -1;
      why = "it exited at start: " + Log();
      return false;
    }
    int port = ListeningPort(Log());
    // The line in the output is not enough: the port is accepted only once a connection to it
    // succeeds.
    if (port > 0 && CanConnect(port)) {
      port_ = port;
      return true;
    }
    ::usleep(50 * 1000);
  }
  // pid_ stays set here, which tells the constructor not to try again and lets Stop end the
  // process.
  why = "it did not answer within " + std::to_string(options_.startTimeout.count()) + " ms: " + Log();
  return false;
}

void Azurite::Stop() {
  // Also protects the kill below: 0 or a negative number would address a whole group of processes
  // instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The service has five seconds to end by itself. After that SIGKILL cannot be ignored, so the
  // last waitpid can block without a limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---------------- FaultProxy ----------------

FaultProxy::FaultProxy(int targetPort) : targetPort_(targetPort) {
  // The socket listens before the thread exists, so a client may connect as soon as the
  // constructor returns; it waits in the queue until it is accepted.
  listenFd_ = ListenOnLoopback(64, port_, "the fault proxy cannot listen");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above makes a blocked accept return. With the acceptor gone, workers_ and
  // openFds_ get no new entries for connections, so they can be gone through below.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Wakes workers blocked in recv or send. The lock is released before they are joined, because
    // each of them takes it in Track on its way out.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::string FaultProxy::Endpoint(const std::string& account) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + account;
}

void FaultProxy::Seed(uint32_t seed) {
  std::lock_guard lk(mu_);
  // With the same seed, rules and order of requests, the same requests are hit again.
  rng_.seed(seed);
}

void FaultProxy::AddRule(FaultRule rule) {
  std::lock_guard lk(mu_);
  rules_.push_back(Rule{std::move(rule)});
}

void FaultProxy::ClearRules() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

std::vector<std::string> FaultProxy::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FaultProxy::Track(int fd, bool add) {
  std::lock_guard lk(mu_);
  if (add) {
    openFds_.push_back(fd);
  } else {
    std::erase(openFds_, fd);
  }
}

bool FaultProxy::Pick(const std::string& method, const std::string& target, FaultRule& out) {
  std::lock_guard lk(mu_);
  // Every request is recorded, whether or not a rule applies to it.
  requests_.push_back(method + " " + target);
  // Rules are tried in the order they were added and the first that fires ends the search, so
  // later rules do not count that request. An empty method or pathContains matches everything.
  for (auto& rule : rules_) {
    if (!rule.r.method.empty() && rule.r.method != method) continue;
    if (!rule.r.pathContains.empty() && target.find(rule.r.pathContains) == std::string::npos) continue;
    // Counts matching requests, also those let through. With skip 2 and times 1, requests 0 and 1
    // pass, request 2 gets the fault, and later ones go on to the next rule.
    int index = rule.seen++;
    if (index < rule.r.skip) continue;
    // A negative times means no limit.
    if (rule.r.times >= 0 && rule.applied >= rule.r.times) continue;
    // The draw is at least 0 and below 1, so a chance of 0 never fires. A chance of 1 draws no
    // number and leaves the random sequence as it was.
    if (rule.r.chance < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) >= rule.r.chance) continue;
    ++rule.applied;
    out = rule.r;
    return true;
  }
  return false;
}

void FaultProxy::AcceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up before it was accepted, is no reason to stop listening.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stop_) {
      ::close(fd);
      return;
    }
    std::lock_guard lk(mu_);
    // Entered before the worker starts and under the lock, so the destructor can find the
    // descriptor and the worker's own Track call removes it later.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FaultProxy::Serve(int client) {
  // One connection carries one request: the head is read and rewritten, a rule is picked, and then
  // bytes are passed both ways until one side ends.
  int upstream = -1;
  auto finish = [&] {
    if (upstream >= 0) {
      // Taken off the list before it is closed. Otherwise the number could be given to a new
      // socket in between, and the destructor would shut down the wrong one.
      Track(upstream, false);
      ::close(upstream);
    }
    Track(client, false);
    ::close(client);
  };

  // Request head.
  std::string buf;
  char tmp[64 * 1024];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::recv(client, tmp, sizeof tmp, 0);
    if (r <= 0 || buf.size() > 1024 * 1024) return finish();
    buf.append(tmp, static_cast<size_t>(r));
  }
  // The + 2 keeps the line end of the last header and the + 4 skips the blank line. What was read
  // beyond it is the start of the body and is kept in rest.
  std::string head = buf.substr(0, headEnd + 2);
  std::string rest = buf.substr(headEnd + 4);
  std::istringstream lines(head);
  std::string requestLine;
  std::getline(lines, requestLine);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
  // For "PUT /acc/c?x=1 HTTP/1.1" the method is "PUT"; the remainder is then cut at its last
  // space, which leaves "/acc/c?x=1" as the target.
  std::string method = requestLine.substr(0, requestLine.find(' '));
  std::string target = requestLine.substr(method.size() + 1);
  target = target.substr(0, target.rfind(' '));
  std::string newHead = requestLine + "\r\n";
  int64_t contentLength = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string name = Lower(line.substr(0, line.find(':')));
    // The client's own wishes are dropped in favour of the close added below. The service then
    // ends the connection after its answer, which is how the loop below knows that the answer is
    // complete.
    if (name == "connection" || name == "keep-alive") continue;
    if (name == "content-length") contentLength = std::atoll(line.substr(line.find(':') + 1).c_str());
    newHead += line + "\r\n";
  }
  newHead += "Connection: close\r\n\r\n";

  FaultRule rule;
  bool faulty = Pick(method, target, rule);
  if (faulty) ++faults_;

  const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>InternalError</Code>"
                           "<Message>Injected fault.\nRequestId:0</Message></Error>";
  const std::string injected = "HTTP/1.1 " + std::to_string(rule.status) + " Injected\r\n"
                               "Content-Type: application/xml\r\nx-ms-error-code: InternalError\r\n"
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
  if (faulty && rule.action == FaultAction::Fail) {
    // Take the whole body first, so that the client reads the answer rather than a reset.
    int64_t left = contentLength - static_cast<int64_t>(rest.size());
    // Part of the body may have come with the head: for a length of 5000 with 1200 bytes in rest,
    // 3800 are still to be read.
    while (left > 0) {
      ssize_t r = ::recv(client, tmp, sizeof tmp, 0);
      if (r <= 0) return finish();
      left -= r;
    }
    SendAll(client, injected.data(), injected.size());
    return finish();
  }

  upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(targetPort_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return finish();
  Track(upstream, true);

  // The largest value stands for no cut. The request's budget counts body bytes only, as the head
  // is sent whole.
  int64_t requestBudget = faulty && rule.action == FaultAction::CutRequest ? rule.afterBytes : INT64_MAX;
  // This one counts from the first byte of the answer, so a small afterBytes cuts within the
  // status line or the headers.
  int64_t answerBudget = faulty && rule.action == FaultAction::CutResponse ? rule.afterBytes : INT64_MAX;
  bool stall = faulty && rule.action == FaultAction::Stall;
  const bool failAfter = faulty && rule.action == FaultAction::FailAfter;

  if (!SendAll(upstream, newHead.data(), newHead.size())) return finish();
  auto sendBody = [&](const char* data, size_t n) -> bool {
    // With a budget of 100, a first piece of 60 leaves 40. A second piece of 60 then sends 40 and
    // returns false, which closes both connections. A body of exactly 100 goes through whole.
    size_t take = static_cast<size_t>(std::min<int64_t>(requestBudget, static_cast<int64_t>(n)));
    if (take > 0 && !SendAll(upstream, data, take)) return false;
    requestBudget -= static_cast<int64_t>(take);
    return take == n;
  };
  if (!rest.empty() && !sendBody(rest.data(), rest.size())) return finish();

  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool clientOpen = true;
  while (!stop_) {
    // The limit of 100 ms lets the loop notice stop_ even when neither side sends.
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // A hang-up or an error counts as readable too, so that recv reports it and the loop ends.
    if (clientOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::recv(client, tmp, sizeof tmp, 0);
      if (r <= 0) {
        // The client is gone (or has given up on a stalled answer).
        break;
      }
      if (!sendBody(tmp, static_cast<size_t>(r))) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(upstream, tmp, sizeof tmp, 0);
      if (r <= 0) {
        if (!stall) break;  // the answer is complete
        // poll ignores a negative descriptor. The closed socket would otherwise be reported as
        // ready at every round.
        fds[1].fd = -1;     // a stalled answer is never finished: wait for the client to give up
        continue;
      }
      // The bytes are read and thrown away, so the service can finish while the client hears
      // nothing.
      if (stall) continue;
      if (failAfter) {
        // The service has answered, so it has done what was asked: the client hears otherwise.
        SendAll(client, injected.data(), injected.size());
        break;
      }
      // The part within the budget is still delivered, so the client sees an answer that breaks
      // off after exactly afterBytes bytes.
      size_t take = static_cast<size_t>(std::min<int64_t>(answerBudget, r));
      if (take > 0 && !SendAll(client, tmp, take)) break;
      answerBudget -= static_cast<int64_t>(take);
      if (take < static_cast<size_t>(r)) break;
    }
  }
  finish();
}

// ---------------- DelayProxy ----------------

DelayProxy::DelayProxy(int targetPort, std::chrono::milliseconds oneWay) : targetPort_(targetPort), oneWay_(oneWay) {
  listenFd_ = ListenOnLoopback(128, port_, "the delay proxy cannot listen");
  acceptor_ = std::jthread([this] {
    while (!stop_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lk(mu_);
      // Tested under the lock, after accept: a connection that comes in while the proxy is
      // stopping is closed and gets no worker.
      if (stop_) {
        ::close(fd);
        return;
      }
      ++connections_;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

DelayProxy::~DelayProxy() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before workers_ is emptied, because the acceptor adds to that list.
  acceptor_.join();
  workers_.clear();  // each ends within its poll period once stop_ is set
  ::close(listenFd_);
}

std::string DelayProxy::Endpoint(const std::string& account) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + account;
}

void DelayProxy::Serve(int client) {
  using Clock = std::chrono::steady_clock;
  // The connection to the service below is made at once; the round trip is only counted, by
  // letting no bytes be due before it has passed.
  const Clock::time_point usable = Clock::now() + 2 * oneWay_;  // the handshake's round trip
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(targetPort_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  // A piece of data as it was read, with the time at which it may be passed on.
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // [0]: client to service, [1]: service to client.
  std::deque<Chunk> pending[2];
  // Direction d reads from from[d] and writes to to[d], so one loop serves both.
  const int from[2] = {client, upstream}, to[2] = {upstream, client};
  // open[d] tells whether from[d] may still send; chunks already queued are delivered even after
  // it is false.
  bool open[2] = {true, true};
  std::string tail;  // the last bytes from the client, for heads split between reads
  char buf[64 * 1024];
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    for (int d = 0; d < 2; ++d) {
      // Due times never decrease within a queue, so the bytes keep their order and only the front
      // has to be tested.
      while (!pending[d].empty() && pending[d].front().due <= now) {
        const std::string& bytes = pending[d].front().bytes;
        // The receiver is gone, so nothing more is read from either side.
        if (!SendAll(to[d], bytes.data(), bytes.size())) open[d] = open[1 - d] = false;
        pending[d].pop_front();
      }
    }
    // A side that has closed ends the connection once what it sent has gone through.
    if ((!open[0] && pending[0].empty()) || (!open[1] && pending[1].empty())) break;
    int waitMs = 100;
    for (auto& q : pending) {
      if (q.empty()) continue;
      // The cast rounds down, so 0.4 ms would become a wait of 0 and the loop would spin until the
      // chunk is due. The + 1 makes it wait 1 ms instead.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q.front().due - now).count() + 1;
      waitMs = std::min<int>(waitMs, static_cast<int>(left));
    }
    // A side that has closed is always reported as readable, so it is left out by giving -1.
    pollfd fds[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? upstream : -1, POLLIN, 0}};
    // After a timeout or a signal the loop starts again, which sends what has become due and tests
    // stop_.
    if (::poll(fds, 2, std::max(waitMs, 0)) <= 0) continue;
    for (int d = 0; d < 2; ++d) {
      if (!(fds[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(from[d], buf, sizeof buf, 0);
      if (r <= 0) {
        open[d] = false;
        continue;
      }
      std::string bytes(buf, static_cast<size_t>(r));
      if (d == 0) {
        std::string seen = tail + bytes;
        for (size_t at = seen.find("\r\n\r\n"); at != std::string::npos; at = seen.find("\r\n\r\n", at + 4))
          if (at + 4 > tail.size()) ++requests_;
        // Three bytes are one fewer than the separator, so a split one is found but none is
        // counted twice: with "\r\n\r" kept and "\n" read next, the search finds it at 0.
        tail = seen.substr(seen.size() > 3 ? seen.size() - 3 : 0);
      }
      // With a delay of 50 ms and a connection made at 0, usable is 100. A request read at 5 is
      // due at 150, and its answer, read at 160, at 210.
      pending[d].push_back({std::max(Clock::now(), usable) + oneWay_, std::move(bytes)});
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace testing_support
