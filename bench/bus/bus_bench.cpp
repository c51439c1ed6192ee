// Round trips between two processes over the bus (post and echo post, send, copy-data) against a
// raw Unix-socket ping-pong of the same message size, in the same run. Prints messages per second,
// latency and the ratio to the raw figure.
//
//   bus_bench [round trips]        (default 20000)
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bus.h"
#include "platform/loop.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPing = plat::kMsgUser + 1;
constexpr uint32_t kReady = plat::kMsgUser + 2;
constexpr size_t kMessageSize = plat::bus::kHeaderSize;  // the raw test moves frames of the same size

struct Figures {
  double perSecond = 0;
  double meanUs = 0;
  double p50Us = 0;
  double p99Us = 0;
};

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

template <class Fn>
Figures Measure(int rounds, Fn roundTrip) {
  for (int i = 0; i < rounds / 10; ++i) roundTrip(i);  // warm-up
  std::vector<double> us;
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

void Print(const char* name, const Figures& f, const Figures* raw) {
  std::printf("%-28s %10.0f round trips/s   mean %7.2f us   p50 %7.2f us   p99 %7.2f us", name, f.perSecond, f.meanUs,
              f.p50Us, f.p99Us);
  if (raw != nullptr) std::printf("   ratio %.2f%s", f.perSecond / raw->perSecond, f.perSecond / raw->perSecond >= 0.8 ? "" : "  (below 0.8)");
  std::printf("\n");
}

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
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ::unlink(path);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0) return 1;
  int fd = ::accept(ls, nullptr, nullptr);
  uint8_t buf[kMessageSize];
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
  auto client = plat::bus::FindByTitle("BenchClient");
  if (!client) return 2;
  w.On(kPing, [&](uint64_t wp, int64_t lp) -> int64_t {
    plat::bus::Post(*client, kPing, wp, lp);
    return 0;
  });
  w.On(kPing + 100, [](uint64_t, int64_t lp) -> int64_t { return lp + 1; });
  w.OnCopyData([](uint64_t dwData, std::span<const uint8_t> data) -> int64_t {
    return static_cast<int64_t>(dwData + data.size());
  });
  w.OnDestroy([&] { loop.Quit(0); });
  plat::bus::Post(*client, kReady, 0, 0);
  return loop.Run();
}

// One raw ping-pong figure: a fresh server process, blocking write and read of the same size.
Figures RawPingPong(const std::filesystem::path& self, const std::filesystem::path& rawPath, int rounds) {
  auto rawServer = plat::Spawn(self, {"raw-server", rawPath.string()});
  if (!rawServer) std::exit(1);
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, rawPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
      ::usleep(2000);
    }
  }
  if (fd < 0) std::exit(1);
  uint8_t msg[kMessageSize] = {};
  Figures raw = Measure(rounds, [&](int) {
    WriteFull(fd, msg, sizeof msg);
    ReadFull(fd, msg, sizeof msg);
  });
  ::close(fd);
  rawServer->Wait(std::chrono::seconds(5));
  return raw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "raw-server") == 0) return RawServer(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "bus-server") == 0) return BusServer();
  int rounds = argc >= 2 ? std::max(100, std::atoi(argv[1])) : 20000;

  // A private machine root: the bus folder of this run only.
  char tmpl[] = "/tmp/vaultory-bus-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path root = tmpl;
  ::setenv("VAULTORY_ROOT", root.c_str(), 1);
  auto self = std::filesystem::read_symlink("/proc/self/exe");

  std::printf("bus benchmark: %d round trips per figure, %zu-byte messages, two processes\n", rounds, kMessageSize);

  // Raw ping-pong before and after the bus runs; the better one is the reference.
  auto rawPath = root / "raw.sock";
  Figures rawBefore = RawPingPong(self, rawPath, rounds);

  // The bus.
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

  Figures post = Measure(rounds, [&](int i) {
    plat::bus::Post(*echo, kPing, 0, i);
    while (echoed != i) loop.RunOnce(std::chrono::milliseconds(1000));
  });
  Figures send = Measure(rounds, [&](int i) {
    auto r = plat::bus::Send(*echo, kPing + 100, 0, i, std::chrono::seconds(5));
    if (!r.ok() || r.value != i + 1) std::exit(3);
  });
  std::vector<uint8_t> payload(16, 1);
  Figures copy = Measure(rounds, [&](int) {
    auto r = plat::bus::CopyData(*echo, 1, payload, std::chrono::seconds(5));
    if (!r.ok() || r.value != 17) std::exit(4);
  });

  plat::bus::PostClose(*echo);
  busServer->Wait(std::chrono::seconds(5));
  Figures rawAfter = RawPingPong(self, rawPath, rounds);
  const Figures& raw = rawAfter.perSecond > rawBefore.perSecond ? rawAfter : rawBefore;

  Print("raw ping-pong (first run)", rawBefore, nullptr);
  Print("raw ping-pong (last run)", rawAfter, nullptr);
  Print("bus post + echo post", post, &raw);
  Print("bus send (reply)", send, &raw);
  Print("bus copy-data (reply)", copy, &raw);
  std::printf("goal: ratio >= 0.8 of the raw figure\n");
  std::filesystem::remove_all(root);
  return 0;
}
