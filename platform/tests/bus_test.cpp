// The bus between two processes: a window in a peer program and one in this test.
#include "platform/bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/loop.h"
#include "platform/process.h"
#include "platform/tests/bus_peer_protocol.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using plat::bus::SendStatus;

std::string PeerProgram() { return std::string(VAULTORY_BINARY_DIR) + "/bin/platform_test_peer"; }

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::bus::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMu_);
      log_.emplace_back(line);
    });
    collector_ = std::make_unique<plat::Window>(loop_, "Collector");
    ASSERT_TRUE(collector_->Create());
    collector_->On(peer::kReady, [this](uint64_t pid, int64_t) -> int64_t {
      readyPid_ = static_cast<pid_t>(pid);
      return 0;
    });
    collector_->On(peer::kEcho, [this](uint64_t w, int64_t l) -> int64_t {
      echoes_.emplace_back(w, l);
      return 0;
    });
  }

  void TearDown() override {
    if (peer_ && peer_->Running()) {
      peer_->Kill();
      peer_->Wait();
    }
    collector_.reset();
    plat::bus::DropConnections();
    plat::bus::SetLogSink(nullptr);
  }

  void StartPeer(const std::string& title, const std::string& cls) {
    readyPid_ = 0;
    peer_ = plat::Spawn(PeerProgram(), {"window", title, cls, "Collector"});
    ASSERT_TRUE(peer_.has_value());
    ASSERT_TRUE(RunUntil([this] { return readyPid_ != 0; }, 10s)) << "peer did not come up";
    EXPECT_EQ(readyPid_, peer_->Pid());
  }

  template <class Pred>
  bool RunUntil(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.RunOnce(20ms);
    }
    return true;
  }

  bool LogHas(std::string_view text) {
    std::lock_guard<std::mutex> lock(logMu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing_support::ScopedMachineRoot root_;
  plat::Loop loop_;
  std::unique_ptr<plat::Window> collector_;
  std::optional<plat::ChildProcess> peer_;
  pid_t readyPid_ = 0;
  std::vector<std::pair<uint64_t, int64_t>> echoes_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(BusTest, PostedMessagesArriveInOrderWithTheirParameters) {
  StartPeer("Peer", "PeerClass");
  auto byTitle = plat::bus::FindByTitle("Peer");
  auto byClass = plat::bus::FindByClass("PeerClass");
  ASSERT_TRUE(byTitle && byClass);
  constexpr int kCount = 3000;
  std::vector<std::pair<uint64_t, int64_t>> sent;
  for (int i = 0; i < kCount; ++i) {
    uint64_t w = (uint64_t{1} << 40) + static_cast<uint64_t>(i);
    int64_t l = -3 * static_cast<int64_t>(i) - 1;
    sent.emplace_back(w, l);
    ASSERT_TRUE(plat::bus::Post(i % 2 ? *byTitle : *byClass, peer::kEcho, w, l)) << i;
  }
  ASSERT_TRUE(RunUntil([&] { return echoes_.size() >= kCount; }, 20s)) << echoes_.size();
  EXPECT_EQ(echoes_, sent);
}

TEST_F(BusTest, PostsToManyGoneWindowsLeaveTheLiveOnesServed) {
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  for (int i = 0; i < 300; ++i) {
    plat::bus::WindowRef gone{plat::bus::BusDir() / ("w-999999-" + std::to_string(i)), "gone"};
    EXPECT_FALSE(plat::bus::Post(gone, peer::kEcho, 1, 1));
    EXPECT_EQ(plat::bus::Send(gone, peer::kAdd, 1, 1, 1s).status, SendStatus::NoWindow);
    ASSERT_TRUE(plat::bus::Post(*w, peer::kEcho, i, 0));
  }
  ASSERT_TRUE(RunUntil([&] { return echoes_.size() >= 300; }, 20s)) << echoes_.size();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(echoes_[i].first, static_cast<uint64_t>(i));
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(BusTest, ConnectionsToWindowsThatHaveGoneAreClosed) {
  // A console that is opened and closed again and again: each one gets posts and sends, then goes.
  auto round = [&] {
    StartPeer("Console", "");
    auto w = plat::bus::FindByTitle("Console");
    ASSERT_TRUE(w);
    ASSERT_TRUE(plat::bus::Post(*w, peer::kEcho, 1, 1));
    ASSERT_TRUE(plat::bus::Send(*w, peer::kAdd, 1, 2, 5s).ok());
    ASSERT_TRUE(plat::bus::PostClose(*w));
    ASSERT_EQ(peer_->Wait(10s), 0);
  };
  round();
  size_t before = OpenFds();
  for (int i = 0; i < 25; ++i) round();
  // Each cache holds at most what a live window needs (the last console's connections may wait
  // until a new window is seen).
  EXPECT_LE(OpenFds(), before + 2) << "connections to windows that have gone stay open";
}

TEST_F(BusTest, TitleAndClassFindTheSameWindowOfThePeerProcess) {
  StartPeer("Peer", "PeerClass");
  auto byTitle = plat::bus::FindByTitle("Peer");
  auto byClass = plat::bus::FindByClass("PeerClass");
  ASSERT_TRUE(byTitle && byClass);
  EXPECT_FALSE(plat::bus::FindByClass("Peer"));  // a title is not a class
  EXPECT_EQ(plat::bus::WindowProcess(*byTitle), peer_->Pid());
  auto r = plat::bus::Send(*byClass, peer::kPid, 0, 0, 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, peer_->Pid());
}

TEST_F(BusTest, SendAndCopyDataReturnTheHandlersValue) {
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  auto add = plat::bus::Send(*w, peer::kAdd, 40, 2, 5s);
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(add.value, 42);

  // Command 1 payload: int32 count, then the values.
  std::vector<int32_t> payload = {3, 10, 20, -5};
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size() * 4);
  auto sum = plat::bus::CopyData(*w, 1, bytes, 5s);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum.value, 1025);

  struct Case {
    uint64_t dwData;
    size_t size;
    int64_t reply;
  };
  for (const Case& c : {Case{7, 0, 7000}, Case{2, 5, 2005}, Case{9, plat::bus::kMaxPayload, 9000 + 1048576}}) {
    std::vector<uint8_t> data(c.size, 0xAB);
    auto r = plat::bus::CopyData(*w, c.dwData, data, 10s);
    ASSERT_TRUE(r.ok()) << c.dwData;
    EXPECT_EQ(r.value, c.reply) << c.dwData;
  }
  // The reply is an int32: a larger handler value is cut as a Windows LRESULT of copy-data would be.
  std::vector<uint8_t> over(plat::bus::kMaxPayload + 1);
  EXPECT_EQ(plat::bus::CopyData(*w, 1, over, 1s).status, SendStatus::Failed);
}

TEST_F(BusTest, ASendToAMissingWindowFailsAtOnce) {
  EXPECT_FALSE(plat::bus::FindByTitle("Nobody"));
  plat::bus::WindowRef nobody{plat::bus::EndpointPath(plat::bus::NameKind::Title, "Nobody"), "Nobody"};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::bus::Send(nobody, peer::kAdd, 1, 1, 10s).status, SendStatus::NoWindow);
  EXPECT_EQ(plat::bus::CopyData(nobody, 1, {}, 10s).status, SendStatus::NoWindow);
  EXPECT_FALSE(plat::bus::Post(nobody, peer::kEcho));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // A peer killed outright leaves its socket file behind: still no window, still at once.
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  ASSERT_TRUE(plat::bus::Post(*w, peer::kEcho, 1, 1));  // the post channel is open now
  ASSERT_TRUE(peer_->Kill());
  peer_->Wait();
  EXPECT_TRUE(std::filesystem::exists(w->path));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(plat::bus::FindByTitle("Peer"));
  EXPECT_EQ(plat::bus::Send(*w, peer::kAdd, 1, 1, 10s).status, SendStatus::NoWindow);
  EXPECT_FALSE(plat::bus::Post(*w, peer::kEcho, 2, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The stale name is free for a new window.
  plat::Window again(loop_, "Peer");
  EXPECT_TRUE(again.Create());
}

TEST_F(BusTest, ASendToAHungHandlerTimesOutAndALateReplyIsNeverTakenForALaterOne) {
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  auto start = std::chrono::steady_clock::now();
  auto hung = plat::bus::Send(*w, peer::kHang, 1500, 0, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hung.status, SendStatus::TimedOut);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1200ms);
  // Once the handler is done, the window answers again with the right reply (not the hung one's 99).
  auto add = plat::bus::Send(*w, peer::kAdd, 5, 6, 10s);
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(add.value, 11);
}

TEST_F(BusTest, PostsToABusyWindowNeverBlockThePoster) {
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  ASSERT_TRUE(plat::bus::Post(*w, peer::kHang, 800, 0));  // the peer's handler is busy for 0.8 s
  auto start = std::chrono::steady_clock::now();
  constexpr int kCount = 2000;  // far more than a socket buffer holds
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(plat::bus::Post(*w, peer::kEcho, i, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_TRUE(RunUntil([&] { return echoes_.size() >= kCount; }, 20s)) << echoes_.size();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(echoes_[i].first, static_cast<uint64_t>(i));
}

TEST_F(BusTest, PostsOfAProgramThatEndsRightAwayAreNotLost) {
  constexpr int kCount = 2000;  // more than the socket takes while this window does not read
  auto poster = plat::Spawn(PeerProgram(), {"postexit", "Collector", std::to_string(kCount)});
  ASSERT_TRUE(poster);
  std::this_thread::sleep_for(150ms);  // not reading: the poster's posts wait on its side
  ASSERT_TRUE(RunUntil([&] { return echoes_.size() >= kCount; }, 20s)) << echoes_.size();
  EXPECT_EQ(poster->Wait(10s), 0);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(echoes_[i].first, static_cast<uint64_t>(i));
}

TEST_F(BusTest, CloseAndQuitEndThePeer) {
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  ASSERT_TRUE(plat::bus::PostClose(*w));
  auto code = peer_->Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(std::filesystem::exists(w->path));  // the window removed its socket file

  StartPeer("Peer", "PeerClass");
  auto c = plat::bus::FindByClass("PeerClass");
  ASSERT_TRUE(c);
  ASSERT_TRUE(plat::bus::PostQuit(*c, 7));
  code = peer_->Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
}

TEST_F(BusTest, AWindowThatStopsAcceptingNeverHoldsASenderBeyondItsTimeOut) {
  // A window whose loop is stuck: it listens but accepts nothing, so its queue of new connections
  // fills up with the sends that timed out.
  auto stuck = plat::bus::Listener::Create({});
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->ClaimName(plat::bus::NameKind::Title, "Stuck"));
  std::atomic<bool> done{false};
  std::vector<SendStatus> statuses;
  bool alwaysFound = true, postAfterDrop = true, findAfterDrop = false, nameTaken = true;
  std::chrono::steady_clock::duration longest{};
  std::jthread sender([&] {
    for (int i = 0; i < 300; ++i) {
      auto w = plat::bus::FindByTitle("Stuck");
      if (!w) {
        alwaysFound = false;
        continue;
      }
      auto start = std::chrono::steady_clock::now();
      statuses.push_back(plat::bus::Send(*w, peer::kAdd, 1, 1, 5ms).status);
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    // Without a cached connection a post to it is dropped at once; the window is still found.
    plat::bus::DropConnections();
    findAfterDrop = plat::bus::FindByTitle("Stuck").has_value();
    postAfterDrop = plat::bus::PostToTitle("Stuck", peer::kEcho, 1, 1);
    // Nor does a second window take its name.
    auto other = plat::bus::Listener::Create({});
    nameTaken = other && other->ClaimName(plat::bus::NameKind::Title, "Stuck");
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  bool finished = done;
  stuck.reset();  // closing the socket releases a sender caught in connect
  sender.join();
  ASSERT_TRUE(finished) << "a sender blocked on a window that does not accept";
  EXPECT_TRUE(alwaysFound);
  EXPECT_TRUE(findAfterDrop);
  EXPECT_FALSE(postAfterDrop);
  EXPECT_LT(longest, 1s);
  ASSERT_EQ(statuses.size(), 300u);
  for (auto st : statuses) EXPECT_EQ(st, SendStatus::TimedOut);
  EXPECT_FALSE(nameTaken) << "the name of a live window that does not accept was taken over";
}

TEST_F(BusTest, ACopyDataWhoseHandlerEndsTheProgramStillGetsItsReply) {
  StartPeer("Peer", "");
  auto w = plat::bus::FindByTitle("Peer");
  ASSERT_TRUE(w);
  auto r = plat::bus::CopyData(*w, 4, {}, 10s);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.status);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(peer_->Wait(10s), 0);
  EXPECT_FALSE(plat::bus::FindByTitle("Peer"));
}

// Writes raw bytes to a window's socket from this process (same uid).
bool RawSend(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

std::vector<uint8_t> EchoFrame(uint64_t w) {
  plat::bus::Frame f;
  f.msg = peer::kEcho;
  f.wParam = w;
  return plat::bus::EncodeFrame(f);
}

TEST_F(BusTest, ASenderOfAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the helper of another uid cannot start";
  auto path = plat::bus::EndpointPath(plat::bus::NameKind::Title, "Collector");
  // Control: the same frame from our own uid is delivered.
  ASSERT_TRUE(RawSend(path, EchoFrame(555)));
  ASSERT_TRUE(RunUntil([&] { return !echoes_.empty(); }, 5s));
  EXPECT_EQ(echoes_.front().first, 555u);
  echoes_.clear();

  // The helper drops to uid 65534 but keeps the right to reach the folder, so it really connects
  // and writes: only the peer-credential check stands in its way. Where capabilities cannot be
  // kept (a restricted container), the test opens this temporary root to others instead.
  auto stranger = plat::Spawn(PeerProgram(), {"stranger", path.string(), "65534", "caps"});
  ASSERT_TRUE(stranger);
  auto code = stranger->Wait(10s);
  ASSERT_TRUE(code.has_value());
  if (*code == 13) {
    for (auto p = path.parent_path(); p.string().size() >= root_.Path().string().size(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0711);
    }
    ::chmod(std::filesystem::canonical(path).c_str(), 0777);
    stranger = plat::Spawn(PeerProgram(), {"stranger", path.string(), "65534", "plain"});
    ASSERT_TRUE(stranger);
    code = stranger->Wait(10s);
    ASSERT_TRUE(code.has_value());
  }
  ASSERT_EQ(*code, 0) << "the stranger could not connect (exit " << *code << ")";
  RunUntil([&] { return LogHas("uid 65534"); }, 3s);
  for (int i = 0; i < 10; ++i) loop_.RunOnce(10ms);
  EXPECT_TRUE(echoes_.empty());
  EXPECT_TRUE(LogHas("refused a sender of uid 65534"));
  // The window still works.
  ASSERT_TRUE(RawSend(path, EchoFrame(556)));
  ASSERT_TRUE(RunUntil([&] { return !echoes_.empty(); }, 5s));
  EXPECT_EQ(echoes_.front().first, 556u);
}

// Windows that start together and find a name left by a dead window: one of them gets it.
TEST_F(BusTest, OneOfManyWindowsClaimingAStaleNameGetsIt) {
  auto name = plat::bus::EndpointPath(plat::bus::NameKind::Title, "Contested");
  for (int round = 0; round < 40; ++round) {
    std::filesystem::remove(name);
    ASSERT_EQ(::symlink("w-dead-window", name.c_str()), 0);
    constexpr int kClaimers = 6;
    std::vector<std::unique_ptr<plat::bus::Listener>> listeners;
    for (int i = 0; i < kClaimers; ++i) listeners.push_back(plat::bus::Listener::Create({}));
    std::atomic<int> ready{0}, won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimers; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kClaimers) {
        }
        if (listeners[size_t(i)]->ClaimName(plat::bus::NameKind::Title, "Contested")) won.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
  }
}

// Making a window socket leaves the process's umask alone (other threads create files meanwhile).
TEST_F(BusTest, WindowSocketsAreMadeWithoutTouchingTheUmask) {
  auto readUmask = [] {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
    return -1;
  };
  mode_t old = ::umask(022);
  std::atomic<bool> done{false};
  std::thread maker([&] {
    for (int i = 0; i < 3000; ++i) {
      auto l = plat::bus::Listener::Create({});
      if (i == 0) {
        struct stat st {};
        EXPECT_EQ(::stat(l->Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << "the socket is the user's alone";
      }
    }
    done = true;
  });
  std::set<int> seen;
  while (!done.load()) seen.insert(readUmask());
  maker.join();
  ::umask(old);
  EXPECT_EQ(seen, std::set<int>{022});
}

// A window socket of another user under one of our names gets nothing from us.
TEST_F(BusTest, AWindowOfAnotherUidGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the window of another uid cannot start";
  auto name = plat::bus::EndpointPath(plat::bus::NameKind::Title, "Planted");
  auto socket = name.parent_path() / "w-stranger";
  auto start = [&](const char* mode) { return plat::Spawn(PeerProgram(), {"strangerwindow", socket.string(), "65534", mode}); };
  auto stranger = start("caps");
  ASSERT_TRUE(stranger);
  if (auto early = stranger->Wait(300ms); early && *early == 13) {
    ::chmod(name.parent_path().c_str(), 0777);  // this temporary root only
    stranger = start("plain");
    ASSERT_TRUE(stranger);
  }
  for (int i = 0; i < 250 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the window of uid 65534 did not come up";
  ASSERT_EQ(::symlink("w-stranger", name.c_str()), 0);
  EXPECT_FALSE(plat::bus::FindByTitle("Planted"));
  EXPECT_FALSE(plat::bus::PostToTitle("Planted", peer::kEcho, 1, 2));
  plat::bus::WindowRef ref{socket, "Planted"};
  EXPECT_FALSE(plat::bus::Send(ref, peer::kAdd, 2, 3, 500ms).ok());
  std::vector<uint8_t> payload = {'x'};
  EXPECT_FALSE(plat::bus::CopyData(ref, 1, payload, 500ms).ok());
  EXPECT_FALSE(plat::bus::WindowProcess(ref).has_value());
  EXPECT_TRUE(LogHas("refused a window of another user"));
  ASSERT_TRUE(RawSend(socket, {'Q', 'U', 'I', 'T'}));
  auto code = stranger->Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << "something reached the window of another user";
}

TEST_F(BusTest, MalformedAndOversizedInputIsDroppedAndLoggedNeverFatal) {
  auto path = plat::bus::EndpointPath(plat::bus::NameKind::Title, "Collector");
  std::vector<uint8_t> oversized = EchoFrame(1);
  oversized[32] = 0xFF;  // payload length 0xFF.. on a post
  oversized[35] = 0x7F;
  std::vector<uint8_t> garbage(200, 0x5A);
  std::vector<uint8_t> badKind = EchoFrame(1);
  badKind[4] = 9;
  auto truncated = EchoFrame(1);
  truncated.resize(20);
  for (const auto& bytes : {garbage, oversized, badKind, truncated}) ASSERT_TRUE(RawSend(path, bytes));
  // A valid frame after garbage on the same connection is not delivered (the stream is dropped),
  // but a fresh connection is served.
  auto mixed = garbage;
  auto good = EchoFrame(2);
  mixed.insert(mixed.end(), good.begin(), good.end());
  ASSERT_TRUE(RawSend(path, mixed));
  ASSERT_TRUE(RawSend(path, EchoFrame(3)));
  ASSERT_TRUE(RunUntil([&] { return !echoes_.empty(); }, 5s));
  for (int i = 0; i < 10; ++i) loop_.RunOnce(10ms);
  ASSERT_EQ(echoes_.size(), 1u);
  EXPECT_EQ(echoes_.front().first, 3u);
  EXPECT_TRUE(LogHas("malformed"));
  EXPECT_TRUE(LogHas("truncated"));
}

}  // namespace
