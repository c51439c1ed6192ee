// Round trips between two processes over the bus (post and echo post, send, copy-data) against a
// raw Unix-socket ping-pong of the same message size. Every round measures the raw reference and
// the three bus figures, in alternating order; prints the median round trips per second with their
// spread, the latency of the last round and the median of the per-round ratios to the raw figure.
//
//   bus_bench [round trips per figure] [rounds]        (default 4000, 5)
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/Stats.h"
#include "platform/bus.h"
#include "platform/loop.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
// Used both ways: the client posts it and the echo process posts it back. The send test uses kPing
// + 100, so its handler is separate from this one.
constexpr uint32_t kPing = plat::kMsgUser + 1;
constexpr uint32_t kReady = plat::kMsgUser + 2;
constexpr size_t kMessageSize = plat::bus::kHeaderSize;  // the raw test moves frames of the same size

// One round's result for one transport. Latencies are in microseconds.
struct Figures {
  double perSecond = 0;
  double meanUs = 0;
  double p50Us = 0;
  double p99Us = 0;
};

// Sorts the caller's vector in place and needs at least one sample. Percentiles are picked by
// index: 4000 samples give p50 from index 2000 and p99 from index 3960. The rate comes from the
// wall time of the whole loop, so it also carries the clock reads between trips.
Figures Summarise(std::vector<double>& us, double seconds) {
  Figures f;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  f.perSecond = static_cast<double>(us.size()) / seconds;
  f.meanUs = sum / static_cast<double>(us.size());
  f.p50Us = us[us.size() / 2];
  f.p99Us = us[us.size() * 99 / 100];
  return f;
}

// Runs a tenth of the trips untimed, then restarts the index at 0 for the timed ones, so roundTrip
// sees the low indexes twice.
template <class Fn>
Figures Measure(int rounds, Fn roundTrip) {
  for (int i = 0; i < rounds / 10; ++i) roundTrip(i);  // warm-up
  std::vector<double> us;
  // Reserved up front so that no reallocation falls inside the timed loop.
  us.reserve(static_cast<size_t>(rounds));
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    roundTrip(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Summarise(us, seconds);
}

std::vector<double> PerSecond(const std::vector<Figures>& rounds) {
  std::vector<double> out;
  for (const auto& f : rounds) out.push_back(f.perSecond);
  return out;
}

// raw is null for the reference row itself, which then gets no ratio. rounds must not be empty,
// because the latencies come from its last element.
void Print(const char* name, const std::vector<Figures>& rounds, const std::vector<Figures>* raw) {
  const Figures& last = rounds.back();
  std::printf("%-22s %s round trips/s   last round: p50 %6.2f us, p99 %6.2f us", name,
              bench::Text(bench::Summarise(PerSecond(rounds)), 0).c_str(), last.p50Us, last.p99Us);
  if (raw != nullptr) {
    bench::Spread ratio = bench::RatioPerRound(PerSecond(rounds), PerSecond(*raw));
    std::printf("   ratio %s%s", bench::Text(ratio).c_str(), ratio.median >= 0.8 ? "" : "  (below 0.8)");
  }
  std::printf("\n");
}

// A stream socket may deliver a message in pieces, so this loops until n bytes have arrived. End
// of stream and errors both return false.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- the second process ----

int RawServer(const char* path) {
  int ls = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array into a zeroed struct keeps the path terminated.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ::unlink(path);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0) return 1;
  int fd = ::accept(ls, nullptr, nullptr);
  uint8_t buf[kMessageSize];
  // Echoes until the client closes its end; the read then fails and the process cleans up and
  // exits.
  while (ReadFull(fd, buf, sizeof buf) && WriteFull(fd, buf, sizeof buf)) {
  }
  ::close(fd);
  ::close(ls);
  ::unlink(path);
  return 0;
}

int BusServer() {
  plat::Loop loop;
  plat::Window w(loop, "BenchEcho");
  if (!w.Create()) return 1;
  // The client's window has to exist before this process starts, otherwise it exits with 2.
  auto client = plat::bus::FindByTitle("BenchClient");
  if (!client) return 2;
  // The echo is a post of its own rather than the handler's return value, so this figure covers
  // one post in each direction.
  w.On(kPing, [&](uint64_t wp, int64_t lp) -> int64_t {
    plat::bus::Post(*client, kPing, wp, lp);
    return 0;
  });
  w.On(kPing + 100, [](uint64_t, int64_t lp) -> int64_t { return lp + 1; });
  w.OnCopyData([](uint64_t dwData, std::span<const uint8_t> data) -> int64_t {
    return static_cast<int64_t>(dwData + data.size());
  });
  w.OnDestroy([&] { loop.Quit(0); });
  // Posted only after the handlers are registered, so the client's first ping finds them in place.
  plat::bus::Post(*client, kReady, 0, 0);
  return loop.Run();
}

// The raw reference: a server process of its own, blocking write and read of the same size.
class RawPingPong {
 public:
  RawPingPong(const std::filesystem::path& self, const std::filesystem::path& path) {
    server_ = plat::Spawn(self, {"raw-server", path.string()});
    if (!server_) std::exit(1);
    // The server may not be listening yet, so connecting is retried up to 500 times with 2 ms
    // between tries, about a second in all.
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        ::usleep(2000);
      }
    }
    if (fd_ < 0) std::exit(1);
  }
  // Closing comes first: the server leaves its echo loop on end of stream, and waiting before that
  // would use up the whole timeout.
  ~RawPingPong() {
    ::close(fd_);
    server_->Wait(std::chrono::seconds(5));
  }
  Figures Run(int rounds) {
    uint8_t msg[kMessageSize] = {};
    return Measure(rounds, [&](int) {
      WriteFull(fd_, msg, sizeof msg);
      ReadFull(fd_, msg, sizeof msg);
    });
  }

 private:
  std::optional<plat::ChildProcess> server_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // Both helper processes are this same executable, started with a role as the first argument.
  if (argc >= 3 && std::strcmp(argv[1], "raw-server") == 0) return RawServer(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "bus-server") == 0) return BusServer();
  // Text that is not a number parses as 0 and is raised to the minimum. With at least 100 trips
  // the warm-up has at least 10, so it ends on an index other than 0 and the first timed post
  // cannot match a stale echo.
  int trips = argc >= 2 ? std::max(100, std::atoi(argv[1])) : 4000;
  int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5;

  // A private machine root: the bus folder of this run only.
  char tmpl[] = "/tmp/vaultory-bus-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path root = tmpl;
  ::setenv("VAULTORY_ROOT", root.c_str(), 1);
  auto self = std::filesystem::read_symlink("/proc/self/exe");

  std::printf("bus benchmark: %d rounds of %d round trips per figure, %zu-byte messages, two processes\n", rounds,
              trips, kMessageSize);

  auto raw = std::make_unique<RawPingPong>(self, root / "raw.sock");

  plat::Loop loop;
  plat::Window client(loop, "BenchClient");
  if (!client.Create()) return 1;
  bool ready = false;
  int64_t echoed = -1;
  client.On(kReady, [&](uint64_t, int64_t) -> int64_t {
    ready = true;
    return 0;
  });
  client.On(kPing, [&](uint64_t, int64_t lp) -> int64_t {
    echoed = lp;
    return 0;
  });
  auto busServer = plat::Spawn(self, {"bus-server"});
  if (!busServer) return 1;
  while (!ready) loop.RunOnce(std::chrono::milliseconds(100));
  auto echo = plat::bus::FindByTitle("BenchEcho");
  if (!echo) return 1;

  std::vector<uint8_t> payload(16, 1);
  std::vector<Figures> rawRounds, post, send, copy;
  auto busFigures = [&] {
    // A trip ends when the echo carrying its own index has been dispatched by the loop on this
    // thread.
    post.push_back(Measure(trips, [&](int i) {
      plat::bus::Post(*echo, kPing, 0, i);
      while (echoed != i) loop.RunOnce(std::chrono::milliseconds(1000));
    }));
    send.push_back(Measure(trips, [&](int i) {
      auto r = plat::bus::Send(*echo, kPing + 100, 0, i, std::chrono::seconds(5));
      if (!r.ok() || r.value != i + 1) std::exit(3);
    }));
    copy.push_back(Measure(trips, [&](int) {
      auto r = plat::bus::CopyData(*echo, 1, payload, std::chrono::seconds(5));
      // The echo process answers dwData plus the payload length: 1 + 16 = 17.
      if (!r.ok() || r.value != 17) std::exit(4);
    }));
  };
  // Whichever side goes first, element r of every vector belongs to round r, which the per-round
  // ratios rely on.
  for (int r = 0; r < rounds; ++r) {
    if (bench::AFirst(r)) {
      rawRounds.push_back(raw->Run(trips));
      busFigures();
    } else {
      busFigures();
      rawRounds.push_back(raw->Run(trips));
    }
  }

  plat::bus::PostClose(*echo);
  busServer->Wait(std::chrono::seconds(5));
  // Ends the raw server, which unlinks its socket, before the folder is removed.
  raw.reset();

  std::printf("median (lowest-highest round):\n");
  Print("raw ping-pong", rawRounds, nullptr);
  Print("bus post + echo post", post, &rawRounds);
  Print("bus send (reply)", send, &rawRounds);
  Print("bus copy-data (reply)", copy, &rawRounds);
  std::printf("ratio = bus / raw round trips per second of the same round; goal >= 0.8\n");
  std::filesystem::remove_all(root);
  return 0;
}
