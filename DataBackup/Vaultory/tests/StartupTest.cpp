// The program Vaultory as a process beside a stub agent: no agent, no console; a second start
// raises the first and ends; WM_QUIT and WM_CLOSE from outside end the console; the details
// button shows the user's page from a loopback web server on the screen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "DataBackup/Vaultory/model/MainModel.h"
#include "DataBackup/Vaultory/model/DetailsModel.h"
#include "DataBackup/Vaultory/tests/ConsoleFixture.h"
#include "DataBackup/Vaultory/tests/PageServer.h"
#include "platform/bus.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testing/wxtest/WxTest.h"

namespace vaultory {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path Bin(const std::string& name) { return fs::path(VAULTORY_BINARY_DIR) / "bin" / name; }

class ConsoleProcess : public ::testing::Test {
 public:
  void SetUp() override {
    consoletest::SetConfig(m, "DBSYNC", "0");
    consoletest::SetConfig(m, "ID", "user01");
    log = m.root.Path() / "console.log";
  }
  void TearDown() override { EndAll(); }
  void EndAll() {
    for (auto* p : {&console, &second, &agent})
      if (*p && (*p)->Running()) {
        (*p)->Kill();
        (*p)->Wait(5s);
      }
  }
  std::optional<plat::ChildProcess> Start(const fs::path& program, const std::vector<std::string>& args = {}) {
    plat::SpawnOptions o;
    o.nullStdio = true;
    o.extraEnv = {"VAULTORY_CONSOLE_LOG=" + log.string()};
    return plat::Spawn(program, args, o);
  }
  std::string Log() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void StartAgentAndConsole() {
    agent = Start(Bin("vaultory-stub-agent"));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(WaitFor([] { return plat::bus::FindByTitle("Steward").has_value(); }, 5s)) << "no stub agent";
    console = Start(Bin("Vaultory"));
    ASSERT_TRUE(console);
    ASSERT_TRUE(WaitFor([] { return plat::bus::FindByClass(kConsoleClass).has_value(); }, 30s))
        << "the console's window never came; log: " << Log();
    // The window is on the bus a moment before the start is noted.
    EXPECT_TRUE(WaitFor([&] { return Log().find("started") != std::string::npos; }, 10s)) << Log();
  }

  synctest::Machine m;
  fs::path log;
  std::optional<plat::ChildProcess> agent, console, second;
};

TEST_F(ConsoleProcess, WithoutTheAgentNothingStarts) {
  console = Start(Bin("Vaultory"));
  ASSERT_TRUE(console);
  EXPECT_EQ(console->Wait(10s), std::optional<int>(0));
  EXPECT_FALSE(plat::bus::FindByClass(kConsoleClass));
  EXPECT_EQ(Log(), "");
}

TEST_F(ConsoleProcess, ASecondStartRaisesTheFirstAndEnds) {
  StartAgentAndConsole();
  second = Start(Bin("Vaultory"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(10s), std::optional<int>(0));
  ASSERT_TRUE(WaitFor([&] { return Log().find("raised") != std::string::npos; }, 10s)) << Log();
  EXPECT_NE(Log().find("second start"), std::string::npos);
  EXPECT_TRUE(console->Running());

  // WM_QUIT from the agent ends the console.
  ASSERT_TRUE(plat::bus::PostQuit(*plat::bus::FindByClass(kConsoleClass)));
  EXPECT_EQ(console->Wait(10s), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("ended"), std::string::npos);
  EXPECT_FALSE(plat::bus::FindByClass(kConsoleClass));
}

TEST_F(ConsoleProcess, CloseFromOutsideEndsTheConsole) {
  StartAgentAndConsole();
  ASSERT_TRUE(plat::bus::PostShow(*plat::bus::FindByClass(kConsoleClass)));
  ASSERT_TRUE(WaitFor([&] { return Log().find("raised") != std::string::npos; }, 10s)) << Log();
  ASSERT_TRUE(plat::bus::PostClose(*plat::bus::FindByClass(kConsoleClass)));
  EXPECT_EQ(console->Wait(10s), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("ended"), std::string::npos);
}

// The console started with the details page on `host`: the details button clicked on the screen;
// the details window's place (nullopt when it did not open).
std::optional<wxRect> OpenDetails(ConsoleProcess& t, const std::string& host) {
  namespace wxt = testing_support::wx;
  plat::SetSetting(kWebHostSetting, host);
  t.StartAgentAndConsole();
  std::optional<wxRect> main, details;
  if (!t.WaitFor([&] { return (main = wxt::FindScreenWindow("Vaultory")).has_value(); }, 10s)) return std::nullopt;
  // The details button (71 x 24) at (511, 318) of the home page, which is at (10, 83).
  wxt::ClickScreen(main->x + 10 + 511 + 35, main->y + 83 + 318 + 12);
  t.WaitFor([&] { return (details = wxt::FindScreenWindow(kDetailsTitle)).has_value(); }, 10s);
  return details;
}

// Screenshots of the window until `drawn` holds of one (at most 20 s); the last one's path.
fs::path ShootUntil(ConsoleProcess& t, const wxRect& window, const std::string& name,
                    const std::function<bool(const fs::path&)>& drawn) {
  const auto shot = testing_support::wx::ArtefactDir() / (name + ".png");
  t.WaitFor([&] { return testing_support::wx::SaveScreenArea(window, shot) && drawn(shot); }, 20s);
  return shot;
}

// The details button of the running console opens the user's page, and the page is drawn: its
// heading and its coloured block are on the screen.
TEST_F(ConsoleProcess, DetailsButtonShowsTheUsersPage) {
  namespace wxt = testing_support::wx;
  ASSERT_TRUE(wxt::Ready()) << wxt::Error();
  consoletest::PageServer server(consoletest::kDetailsTestPage);
  ASSERT_GT(server.Port(), 0) << "the loopback web server did not start";
  auto details = OpenDetails(*this, server.Host());
  ASSERT_TRUE(details) << "no details window";
  ASSERT_TRUE(WaitFor([&] { return !server.Lines().empty(); }, 20s)) << "the page was never asked for";
  EXPECT_EQ(server.Lines()[0], "GET /user/info.asp?userId=user01&logType=1 HTTP/1.1");
  const wxt::Rgb block{consoletest::kBlockR, consoletest::kBlockG, consoletest::kBlockB};
  auto blockPixels = [&](const fs::path& shot) {
    return wxt::PixelsOf(shot, 0, 0, details->width, details->height, block, 24);
  };
  auto shot = ShootUntil(*this, *details, "details-page-console",
                         [&](const fs::path& p) { return blockPixels(p) > 400 * 200 * 9 / 10; });
  EXPECT_GT(blockPixels(shot), 400 * 200 * 9 / 10) << "the page's block (400 x 200) is not on the screen: " << shot;
  EXPECT_GT(wxt::DarkPixels(shot, 0, 0, 300, 60), 300) << "the page's heading is not on the screen";
}

// A host that takes connections and never answers, as one behind a dropping firewall looks.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentHost() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A page that cannot be loaded leaves a message in the window, not an empty white one: a host that
// never answers, a refused connection, and a port the web engine itself will not connect to (it
// reports no error: it ends the load on an empty page). The window stands centred on the console,
// and Esc closes it.
TEST_F(ConsoleProcess, DetailsPageThatCannotBeLoadedSaysSo) {
  namespace wxt = testing_support::wx;
  ASSERT_TRUE(wxt::Ready()) << wxt::Error();
  enum class Host { kSilent, kRefused, kBlockedPort };
  // Where the engine ends the load itself, the time limit is far beyond the wait for the message:
  // the message comes from that end, not from the limit.
  const struct {
    Host host;
    const char* shot;
    const char* timeLimitMs;
  } cases[] = {
      {Host::kSilent, "details-page-unreachable", "1500"},
      {Host::kRefused, "details-page-refused", "120000"},
      {Host::kBlockedPort, "details-page-blocked-port", "120000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot);
    SilentHost silent;
    int port = silent.Port();
    if (c.host == Host::kRefused) {
      consoletest::PageServer gone("");  // its port, free again once it has closed
      port = gone.Port();
    }
    if (c.host == Host::kBlockedPort) port = 9;
    ASSERT_GT(port, 0);
    plat::SetSetting(kWebTimeoutSetting, c.timeLimitMs);
    auto details = OpenDetails(*this, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(details) << "no details window";
    auto main = wxt::FindScreenWindow("Vaultory");
    ASSERT_TRUE(main);
    const wxPoint consoleCentre(main->x + main->width / 2, main->y + main->height / 2);
    const wxPoint detailsCentre(details->x + details->width / 2, details->y + details->height / 2);
    EXPECT_LE(std::abs(detailsCentre.x - consoleCentre.x), 2) << "not centred on the console";
    EXPECT_LE(std::abs(detailsCentre.y - consoleCentre.y), 2) << "not centred on the console";
    // Until its first paint the new window shows what lies under it (the console, the black root
    // around it): a picture counts once its top rows, outside the console, are light.
    auto painted = [&](const fs::path& p) {
      return wxt::PixelsOf(p, 0, 0, details->width, 8, {255, 255, 255}, 60) > details->width * 8 * 9 / 10;
    };
    auto shot = ShootUntil(*this, *details, c.shot,
                           [&](const fs::path& p) { return painted(p) && wxt::DarkPixels(p, 0, 0, 500, 160) > 800; });
    ASSERT_TRUE(painted(shot)) << "the window was never drawn: " << shot;
    // The message's lines of text in the window's upper part; far from every pixel white.
    EXPECT_GT(wxt::DarkPixels(shot, 0, 0, 500, 160), 800) << "no message in the window: " << shot;
    EXPECT_LT(wxt::PixelsOf(shot, 0, 0, details->width, details->height, {255, 255, 255}, 0),
              details->width * details->height - 800)
        << "the window is white: " << shot;

    // Esc from the keyboard, the window focused by a click on it.
    wxt::ClickScreen(details->x + details->width / 2, details->y + details->height - 40);
    wxUIActionSimulator().Char(WXK_ESCAPE);
    EXPECT_TRUE(WaitFor([] { return !wxt::FindScreenWindow(kDetailsTitle).has_value(); }, 10s))
        << "Esc did not close the details window";
    EXPECT_TRUE(console->Running());
    EndAll();
  }
}

}  // namespace
}  // namespace vaultory
