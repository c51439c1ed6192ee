// Second process for the bus and process tests. Modes:
//   window <title> <class> <reply-to-title>  a window that echoes posts back, answers sends and
//                                            copy-data, hangs on request, ends on WM_CLOSE/WM_QUIT
//                                            and on copy-data command 4 (replying 1)
//   stranger <socket path> <uid> caps|plain  drops to another uid and writes a valid post frame;
//                                            with caps it keeps CAP_DAC_OVERRIDE to reach the
//                                            0700 folder (exit 13 when that is not allowed here)
//   strangerwindow <socket path> <uid> caps|plain
//                                            drops to another uid (as stranger), listens on the
//                                            path and exits 0 on a connection that writes "QUIT",
//                                            1 as soon as anything else arrives
//   post <title> <count>                    posts count echoes (i, -i), then sends add(2, 3); exit 0
//                                            when the reply is 5
//   postexit <title> <count>                 posts count echoes (i, -i) and ends at once
//   argv <file> args...                      writes its arguments (one per line) and the cwd to file
//   sleep <ms>                               sleeps, then exits 0
//   exit <code>                              exits with the code
#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/bus.h"
#include "platform/loop.h"
#include "platform/tests/bus_peer_protocol.h"

namespace {

int RunWindow(const std::string& title, const std::string& cls, const std::string& replyTo) {
  plat::Loop loop;
  plat::Window w(loop, title, cls);
  if (!w.Create()) return 3;
  w.On(peer::kEcho, [&](uint64_t wp, int64_t lp) -> int64_t {
    plat::bus::PostToTitle(replyTo, peer::kEcho, wp, lp);
    return 0;
  });
  w.On(peer::kAdd, [](uint64_t wp, int64_t lp) -> int64_t { return static_cast<int64_t>(wp) + lp; });
  w.On(peer::kHang, [](uint64_t wp, int64_t) -> int64_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(wp));
    return 99;
  });
  w.On(peer::kPid, [](uint64_t, int64_t) -> int64_t { return ::getpid(); });
  w.OnCopyData([&](uint64_t dwData, std::span<const uint8_t> data) -> int64_t {
    // Command 4 ends the program from inside the call, as the agent's exit command does.
    if (dwData == 4) {
      w.Destroy();
      return 1;
    }
    // Command 1: int32 count, then count int32 values: the reply is their sum plus 1000 * dwData.
    if (dwData == 1) {
      if (data.size() < 4) return -1;
      int32_t n;
      std::memcpy(&n, data.data(), 4);
      if (n < 0 || data.size() < 4 + 4 * static_cast<size_t>(n)) return -2;
      int64_t sum = 0;
      for (int32_t i = 0; i < n; ++i) {
        int32_t v;
        std::memcpy(&v, data.data() + 4 + 4 * i, 4);
        sum += v;
      }
      return sum + 1000;
    }
    return static_cast<int64_t>(data.size()) + 1000 * static_cast<int64_t>(dwData);
  });
  w.OnDestroy([&] { loop.Quit(0); });
  // Tell the test we are up.
  plat::bus::PostToTitle(replyTo, peer::kReady, static_cast<uint64_t>(::getpid()), 0);
  return loop.Run();
}

// The uid change of a stranger; 0 when done.
int BecomeStranger(int uid, bool keepCaps) {
  if (keepCaps && ::prctl(PR_SET_KEEPCAPS, 1) != 0) return 10;
  ::setgroups(0, nullptr);
  if (::setgid(static_cast<gid_t>(uid)) != 0) return 11;
  if (::setuid(static_cast<uid_t>(uid)) != 0) return 12;
  if (keepCaps) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = 1u << CAP_DAC_OVERRIDE;
    data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &hdr, data) != 0) return 13;
  }
  return ::geteuid() == static_cast<uid_t>(uid) ? 0 : 14;
}

int RunStranger(const std::string& path, int uid, bool keepCaps) {
  // Keep the right to reach the 0700 runtime folder after the uid change, so that only the
  // receiver's peer check can refuse us.
  if (int rc = BecomeStranger(uid, keepCaps); rc != 0) return rc;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 20;
  plat::bus::Frame f;
  f.kind = plat::bus::FrameKind::Post;
  f.msg = peer::kEcho;
  f.wParam = 666;
  auto bytes = plat::bus::EncodeFrame(f);
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
  // Connected and written (or refused at once): either way nothing may be delivered.
  return n == static_cast<ssize_t>(bytes.size()) || n < 0 ? 0 : 21;
}

int RunStrangerWindow(const std::string& path, int uid, bool keepCaps) {
  if (int rc = BecomeStranger(uid, keepCaps); rc != 0) return rc;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 20;
  ::chmod(path.c_str(), 0777);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return 21;
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    ::close(c);
    if (got == "QUIT") return 0;
    if (!got.empty()) return 1;
  }
}

int RunPost(const std::string& title, int count) {
  auto w = plat::bus::FindByTitle(title);
  if (!w) return 3;
  for (int i = 0; i < count; ++i) {
    if (!plat::bus::Post(*w, peer::kEcho, static_cast<uint64_t>(i), -i)) return 4;
  }
  auto r = plat::bus::Send(*w, peer::kAdd, 2, 3, std::chrono::seconds(20));
  return r.ok() && r.value == 5 ? 0 : 5;
}

int RunPostAndExit(const std::string& title, int count) {
  auto w = plat::bus::FindByTitle(title);
  if (!w) return 3;
  for (int i = 0; i < count; ++i) {
    if (!plat::bus::Post(*w, peer::kEcho, static_cast<uint64_t>(i), -i)) return 4;
  }
  return 0;
}

int RunArgv(int argc, char** argv) {
  std::ofstream out(argv[2], std::ios::binary);
  char cwd[4096];
  out << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
  for (int i = 3; i < argc; ++i) out << argv[i] << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "window" && argc == 5) return RunWindow(argv[2], argv[3], argv[4]);
  if (mode == "stranger" && argc == 5) return RunStranger(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "caps");
  if (mode == "strangerwindow" && argc == 5)
    return RunStrangerWindow(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "caps");
  if (mode == "post" && argc == 4) return RunPost(argv[2], std::atoi(argv[3]));
  if (mode == "postexit" && argc == 4) return RunPostAndExit(argv[2], std::atoi(argv[3]));
  if (mode == "argv" && argc >= 3) return RunArgv(argc, argv);
  if (mode == "sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  return 2;
}
