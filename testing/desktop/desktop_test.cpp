// The installed programs on a desktop of the test's own (Xvfb, openbox, the tint2 panel with its
// tray), the agent started as its logon entry starts it (Uplift, Kickoff, Steward), everything
// driven by the X server's input as a user's mouse and keyboard: the tray icon and its menu, a
// backup and a restore from the console to their popups, the details page, the shutdown question
// through a session manager stand-in. Each step leaves build/artefacts/desktop-<step>.png and is
// checked by its pixels; no program may show or print a toolkit assertion.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "platform/bus.h"
#include "platform/power.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "testing/sandbox/Run.h"
#include "testing/sessionmanager/SessionManager.h"
#include "testing/updateserver/Packages.h"
#include "testing/updateserver/UpdateServer.h"
#include "testing/xdesk/XDesk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::x::Desk;
using testing_support::x::Image;
using Win = testing_support::x::WindowInfo;
using steward_rig::WaitFor;

constexpr const char* kInstalledVersion = "2026121700";  // what vaultory-install writes
constexpr int kConsoleWidth = 624, kConsoleHeight = 504;
constexpr int kPopupWidth = 240, kPopupHeight = 125;
constexpr int kDialogWidth = 636, kDialogHeight = 368;

// A process of the test's desktop, ended (and reaped) with it.
struct Proc {
  pid_t pid = -1;
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  bool Running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

class DesktopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = std::make_unique<Desk>();
    ASSERT_TRUE(desk_->Ok()) << desk_->Error();
    ASSERT_TRUE(desk_->StartTray()) << desk_->Error();
    display_ = desk_->Name();

    ASSERT_TRUE(sm_.Started()) << "the session manager stand-in did not start";
    rig_ = std::make_unique<steward_rig::AgentRig>();
    ASSERT_TRUE(rig_->Install());
    rig_->SaveLogin();
    // Power requests go to a recording command; the update server offers what is installed.
    ASSERT_TRUE(rig_->RecordPowerRequests());
    updates_ = std::make_unique<updateserver::UpdateServer>();
    ASSERT_TRUE(updateserver::OfferPackage(*updates_, rig_->Root() / "packages", kInstalledVersion,
                                           {{"readme.txt", "installed\n"}}));
    ASSERT_TRUE(plat::profile::WriteString(rig_->InstallDir() / "Update.ini", "IP", "Ip", updates_->Address()));

    data_ = rig_->Root() / "data" / "문서";
    fs::create_directories(data_ / "장부");
    std::ofstream(data_ / "장부" / "2026-12.txt") << "12월 매출 3,456,000원\n";
    std::ofstream(data_ / "readme.txt") << "desktop test\n";
    // Enough not to pack below a tenth of a megabyte: the day's bar of the shutdown question shows.
    std::string scan(1 << 20, '\0');
    std::mt19937 bytes(7);
    for (auto& c : scan) c = static_cast<char>(bytes());
    std::ofstream(data_ / "scan.bin", std::ios::binary) << scan;
    ASSERT_NE(rig_->AddFolderJob("문서", data_), 0);
  }

  void TearDown() override {
    if (HasFailure() && rig_) std::fprintf(stderr, "---- Backup.log\n%s\n", rig_->BackupLog().c_str());
    if (rig_) {
      if (auto w = plat::bus::FindByClass(steward::kConsoleClass)) plat::bus::PostClose(*w);
      rig_->StopAgent();
      if (auto w = plat::bus::FindByTitle(steward::kWatchdogTitle)) plat::bus::PostClose(*w);
    }
    if (autostart_.pid > 0) autostart_.Stop();
    web_.Stop();
    desk_.reset();
  }

  // What the logon entry starts, as the desktop starts it.
  void StartFromLogonEntry() {
    const fs::path entry = rig_->Root() / "autostart" / "Vaultory.desktop";
    std::ifstream in(entry);
    ASSERT_TRUE(in) << "no logon entry at " << entry;
    std::string line, exec, path;
    while (std::getline(in, line)) {
      if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
      if (line.rfind("Path=", 0) == 0) path = line.substr(5);
    }
    ASSERT_FALSE(exec.empty());
    if (exec.size() > 1 && exec.front() == '"') exec = exec.substr(1, exec.find('"', 1) - 1);
    EXPECT_EQ(fs::path(exec).filename(), "Uplift");
    EXPECT_EQ(fs::path(path), fs::path(exec).parent_path());  // it runs in the install folder
    programsLog_ = rig_->Root() / "programs.log";
    autostart_.pid = testing_support::StartWithOutput(
        exec, {}, {}, programsLog_, programsLog_,
        {"DISPLAY=" + display_, "VAULTORY_ROOT=" + rig_->Root().string(), sm_.Env(),
         "ICEAUTHORITY=" + (rig_->Root() / "ICEauthority").string()});
    ASSERT_GT(autostart_.pid, 0);
  }

  // The whole screen saved as desktop-<name>.png.
  Image Shot(const std::string& name) { return desk_->Shot("desktop-" + name); }
  Image Grab(const Win& w) { return desk_->Capture().Crop(w.x, w.y, w.width, w.height); }
  // A window's pixels once it is drawn (more than a few colours, and what `drawn` looks for),
  // the whole screen saved as desktop-<name>.png.
  Image ShotOf(const Win& w, const std::string& name, int colours = 8,
               const std::function<bool(const Image&)>& drawn = {}) {
    Image shot;
    WaitFor(
        [&] {
          shot = Grab(w);
          return shot.Colours(0, 0, shot.width, shot.height) > colours && (!drawn || drawn(shot));
        },
        5s);
    Shot(name);
    return shot;
  }

  // The toolkit's assertion box: a framed window of one of our programs, titled with its name.
  std::vector<std::string> AssertionWindows() {
    std::vector<std::string> found;
    for (const auto& w : desk_->Windows())
      for (const char* program : {"Steward", "Vaultory", "Uplift", "Kickoff", "Warden"})
        if (w.name == program && w.width >= 300 && w.height >= 100 && w.height < 400 &&
            !(w.width == kConsoleWidth && w.height == kConsoleHeight))
          found.push_back(w.name + " " + std::to_string(w.width) + "x" + std::to_string(w.height));
    return found;
  }
  void ExpectNoAssertion(const std::string& step) {
    EXPECT_EQ(AssertionWindows(), std::vector<std::string>{}) << "an assertion box after " << step;
    for (const auto& [what, text] : {std::pair<std::string, std::string>{"Backup.log", rig_->BackupLog()},
                                     {"the programs' output", testing_support::ReadWholeFile(programsLog_)}}) {
      std::string lower = text;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t at = lower.find("assert");
      EXPECT_EQ(at, std::string::npos) << "a toolkit assertion in " << what << " after " << step << ": "
                                       << text.substr(at == std::string::npos ? 0 : at, 200);
    }
  }

  std::optional<Win> TrayIcon() {
    std::optional<Win> icon;
    WaitFor(
        [&] {
          for (const auto& w : desk_->TrayIcons())
            if (w.name == "Steward") icon = w;
          return icon.has_value();
        },
        30s);
    return icon;
  }
  std::optional<Win> Sized(int width, int height, std::chrono::milliseconds timeout) {
    return desk_->WaitWindow("", timeout, [=](const Win& w) { return w.width == width && w.height == height; });
  }
  std::optional<Win> Console() {
    return desk_->WaitWindow("Vaultory", 30s,
                             [](const Win& w) { return w.width == kConsoleWidth && w.height == kConsoleHeight; });
  }
  // Clicks at a point of the console's client area.
  void ConsoleClick(const Win& console, int x, int y) { desk_->Click(console.x + x, console.y + y); }

  // The popup that comes up next: its picture checked unless popups are not yet drawn.
  void ExpectPopup(const std::string& name) {
    ASSERT_TRUE(Sized(kPopupWidth, kPopupHeight, 30s)) << "no popup for " << name;
    // It slides in: found anew on every look until it shows its skin and its text.
    Image shot;
    auto drawn = [&] {
      auto popup = Sized(kPopupWidth, kPopupHeight, 1s);
      if (!popup) return false;
      shot = Grab(*popup);
      return shot.height == kPopupHeight && shot.Colours(0, 0, shot.width, shot.height) > 20 &&
             shot.Dark(10, 30, shot.width - 20, shot.height - 40, 120) > 40;
    };
    bool ok = WaitFor(drawn, 5s);
    Shot("popup-" + name);
    EXPECT_TRUE(ok) << "the " << name << " popup is blank (" << shot.Colours(0, 0, shot.width, shot.height)
                    << " colours, " << shot.Dark(10, 30, shot.width - 20, shot.height - 40, 120) << " text pixels)";
  }

  // The tray menu opened with a right click and one item taken with the keyboard (index among
  // the items, the separator not counted).
  void TrayItem(const Win& icon, int index, const std::string& name) {
    desk_->Click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    std::optional<Win> menu;
    WaitFor(
        [&] {
          menu = desk_->WaitWindow("Steward", 0ms,
                                   [](const Win& w) { return w.height > 120 && w.height < 400 && w.width < 400; });
          return menu || !AssertionWindows().empty();
        },
        10s);
    ExpectNoAssertion("the right click on the tray icon");
    ASSERT_TRUE(menu) << "no tray menu";
    if (name == "open") ShotOf(*menu, "tray-menu");
    for (int i = 0; i <= index; ++i) desk_->Key("Down");
    desk_->Key("Return");
    std::this_thread::sleep_for(300ms);
  }

  // A question box answered from the keyboard, as a user does: a click on its blank margin gives
  // it the focus first (on a busy machine the window manager may not have given it yet).
  void AnswerBox(const Win& box, const std::string& key) {
    desk_->Click(box.x + 8, box.y + 8);
    std::this_thread::sleep_for(300ms);
    desk_->Key(key);
  }

  std::string display_;
  Proc autostart_, web_;
  std::unique_ptr<Desk> desk_;
  testing_support::SessionManager sm_;
  std::unique_ptr<steward_rig::AgentRig> rig_;
  std::unique_ptr<updateserver::UpdateServer> updates_;
  fs::path data_, programsLog_;
};

TEST_F(DesktopRun, TheProgramsAsAUserMeetsThem) {
  StartFromLogonEntry();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig_->WaitLog("LoginOk End", 60s)) << testing_support::ReadWholeFile(programsLog_);
  auto icon = TrayIcon();
  ASSERT_TRUE(icon) << "no tray icon in the panel";
  EXPECT_TRUE(WaitFor([&] { return Grab(*icon).Colours(0, 0, 99, 99) > 4; }, 10s))
      << "the tray icon is blank";
  Shot("tray");
  ExpectNoAssertion("the start");

  // ---- the console: from the tray menu's 열기
  TrayItem(*icon, 0, "open");
  if (HasFatalFailure()) return;
  auto console = Console();
  ASSERT_TRUE(console) << "the console did not open";
  ShotOf(*console, "console-home", 20);
  ExpectNoAssertion("opening the console");

  // ---- a backup from the console: home page's 선택백업, 전체선택, 백업시작, to the agent's popup
  const int page = 10, pageTop = 83;
  ConsoleClick(*console, page + 384 + 50, pageTop + 33 + 40);  // 선택백업
  std::this_thread::sleep_for(500ms);
  ShotOf(*console, "console-backup-page", 20);
  ConsoleClick(*console, page + 14 + 40, pageTop + 356 + 12);  // 전체선택
  std::this_thread::sleep_for(300ms);
  ConsoleClick(*console, page + 382 + 40, pageTop + 356 + 12);  // 백업시작
  ASSERT_TRUE(rig_->WaitLog("OnBackupEnd", 60s)) << "the backup did not end";
  ExpectPopup("backup");
  EXPECT_FALSE(rig_->ContainerBlobs().empty()) << "nothing in the container";
  ShotOf(*console, "console-backup-done", 20);
  ExpectNoAssertion("the backup");

  // ---- the restore: 복원관리, 조회, 전체선택, 복원시작, to the popup
  ConsoleClick(*console, 248 + 50, 40 + 20);  // 복원관리
  std::this_thread::sleep_for(500ms);
  ConsoleClick(*console, page + 530 + 30, pageTop + 13 + 10);  // 조회
  std::this_thread::sleep_for(1s);
  ConsoleClick(*console, page + 14 + 40, pageTop + 358 + 12);  // 전체선택
  std::this_thread::sleep_for(300ms);
  ShotOf(*console, "console-restore-page", 20);
  ConsoleClick(*console, page + 382 + 40, pageTop + 358 + 12);  // 복원시작
  ASSERT_TRUE(rig_->WaitLog("OnRestoreEnd", 60s)) << "the restore did not end";
  ExpectPopup("restore");
  {
    // The restored copy, byte for byte, in the restore folder below the install folder.
    std::string restored;
    for (const auto& e : fs::recursive_directory_iterator(rig_->InstallDir() / "restore"))
      if (e.is_regular_file() && e.path().filename() == "2026-12.txt") restored = testing_support::ReadWholeFile(e.path());
    EXPECT_EQ(restored, "12월 매출 3,456,000원\n");
  }
  ExpectNoAssertion("the restore");

  // ---- the details page of a host that takes the connection and never answers: the window says
  // so, stands centred on the console, and Esc closes it
  {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_TRUE(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(silent, 8) == 0 &&
                ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    ASSERT_TRUE(plat::SetSetting("Vaultory.WebHost", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
    ASSERT_TRUE(plat::SetSetting("Vaultory.WebTimeoutMs", "2000"));
    ConsoleClick(*console, 10 + 50, 40 + 20);  // 홈
    std::this_thread::sleep_for(500ms);
    ConsoleClick(*console, page + 511 + 30, pageTop + 318 + 10);  // 상세정보
    std::optional<Win> details;
    Image shot;
    const bool said = WaitFor(
        [&] {
          if (!(details = desk_->WaitWindow("상세정보", 1s))) return false;
          shot = Grab(*details);
          return shot.Dark(0, 0, 500, 160) > 800;
        },
        20s);
    Shot("details-unreachable");
    ::close(silent);
    ASSERT_TRUE(details) << "no details window";
    EXPECT_TRUE(said) << "the details page of a host that does not answer shows no message";
    EXPECT_NEAR(details->x + details->width / 2, console->x + console->width / 2, 16) << "not centred on the console";
    EXPECT_NEAR(details->y + details->height / 2, console->y + console->height / 2, 16) << "not centred on the console";
    desk_->Click(details->x + details->width / 2, details->y + details->height - 40);
    std::this_thread::sleep_for(300ms);
    desk_->Key("Escape");
    EXPECT_TRUE(desk_->WaitGone("상세정보", 10s)) << "Esc did not close the details page";
    ExpectNoAssertion("the details page of a host that does not answer");
  }

  // ---- the details page (상세정보 on the home page) against a page of the test's own
  {
    const fs::path site = rig_->Root() / "site";
    const fs::path webLog = rig_->Root() / "web.log";
    web_.pid = testing_support::StartWithOutput(
        "python3",
        {"-c",
         "import http.server,sys\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "  def do_GET(s):\n"
         "    b='<html><body style=\"background:#fff\"><h1 style=\"font-size:64px;color:#000\">DETAILS 상세</h1>"
         "</body></html>'.encode()\n"
         "    s.send_response(200);s.send_header('Content-Type','text/html; charset=utf-8');"
         "s.send_header('Content-Length',str(len(b)));s.end_headers();s.wfile.write(b)\n"
         "srv=http.server.HTTPServer(('127.0.0.1',0),H)\n"
         "print('port',srv.server_port,flush=True)\n"
         "srv.serve_forever()\n"},
        {}, webLog, webLog);
    std::smatch m;
    std::string out;
    ASSERT_TRUE(WaitFor(
        [&] {
          out = testing_support::ReadWholeFile(webLog);
          return std::regex_search(out, m, std::regex("port (\\d+)"));
        },
        10s));
    ASSERT_TRUE(plat::SetSetting("Vaultory.WebHost", "http://127.0.0.1:" + m[1].str()));
    ConsoleClick(*console, 10 + 50, 40 + 20);  // 홈
    std::this_thread::sleep_for(500ms);
    ConsoleClick(*console, page + 511 + 30, pageTop + 318 + 10);  // 상세정보
    ASSERT_TRUE(desk_->WaitWindow("상세정보", 20s)) << "no details window";
    // The window manager may still move it: found anew on every look.
    Image shot;
    bool drawn = WaitFor(
        [&] {
          auto details = desk_->WaitWindow("상세정보", 1s);
          if (!details) return false;
          shot = Grab(*details);
          return shot.Dark(0, 0, shot.width, shot.height, 60) > 500;
        },
        20s);
    Shot("details");
    EXPECT_TRUE(drawn) << "the details page shows no text";
    desk_->Chord({"Alt_L", "F4"});  // the window manager's close
    EXPECT_TRUE(desk_->WaitGone("상세정보", 10s));
    ExpectNoAssertion("the details page");
  }

  // ---- the shutdown question: the session manager asks; the chart shows today's green bar
  {
    const size_t from = sm_.Lines().size();
    ASSERT_TRUE(sm_.Send("save-yourself shutdown"));
    ASSERT_EQ(sm_.WaitResult(30s, from), "cancelled") << sm_.Transcript() << rig_->BackupLog();
    auto dialog = desk_->WaitWindow("Vaultory", 10s, [](const Win& w) {
      return w.width == kDialogWidth && w.height == kDialogHeight;
    });
    ASSERT_TRUE(dialog) << "no shutdown question";
    // Drawn once its dark-brown headline is there (it opens over the console).
    Image shot = ShotOf(*dialog, "shutdown-question", 20,
                        [](const Image& i) { return i.Count(20, 45, 600, 30, {100, 50, 0}, 40) > 50; });
    EXPECT_GT(shot.Count(0, 200, shot.width, 90, {0, 255, 0}, 90), 50) << "no green bar for today's backup";
    EXPECT_GT(shot.Dark(20, 45, 600, 30, 140), 100) << "no headline";
    desk_->Click(dialog->x + 241 * 2 + 63, dialog->y + 164 * 15 / 8 + 13);  // 취소
    EXPECT_TRUE(rig_->WaitLog("shutdown question answered: 종료 취소 동작", 10s));
    EXPECT_TRUE(desk_->WaitGone("Vaultory", 10s) || Console().has_value());
    EXPECT_EQ(rig_->PowerRequests(), "");
    ExpectNoAssertion("the shutdown question");
  }

  // ---- the rest of the tray menu
  const size_t updateRequests = updates_->Requests().size();
  TrayItem(*icon, 5, "update");  // 업데이트: the updater asks the server, finds nothing newer
  EXPECT_TRUE(WaitFor([&] { return updates_->Requests().size() > updateRequests; }, 20s)) << "no update check";
  TrayItem(*icon, 4, "remote");  // 원격지원: no page set, nothing opens
  TrayItem(*icon, 6, "logout");  // 로그아웃: the question, answered No
  {
    auto box = desk_->WaitWindow("Vaultory", 10s, [](const Win& w) {
      return w.width != kConsoleWidth && w.width != kDialogWidth && w.height < 300;
    });
    ASSERT_TRUE(box) << "no logout question";
    ShotOf(*box, "logout-question");
    // The session manager asks meanwhile: the question comes over the box and takes the input.
    const size_t from = sm_.Lines().size();
    ASSERT_TRUE(sm_.Send("save-yourself shutdown"));
    ASSERT_EQ(sm_.WaitResult(30s, from), "cancelled") << sm_.Transcript();
    auto dialog = desk_->WaitWindow("Vaultory", 10s, [](const Win& w) {
      return w.width == kDialogWidth && w.height == kDialogHeight;
    });
    ASSERT_TRUE(dialog) << "no shutdown question over the logout question";
    ShotOf(*dialog, "shutdown-over-logout-question", 20,
           [](const Image& i) { return i.Count(20, 45, 600, 30, {100, 50, 0}, 40) > 50; });
    const auto answered = [&] {  // a second time: the first question was cancelled too
      const std::string log = rig_->BackupLog(), line = "shutdown question answered: 종료 취소 동작";
      return log.rfind(line) != log.find(line);
    };
    desk_->Click(dialog->x + 241 * 2 + 63, dialog->y + 164 * 15 / 8 + 13);  // 취소
    EXPECT_TRUE(WaitFor(answered, 10s)) << "the click on 취소 over the box was not taken";
    box = desk_->WaitWindow("Vaultory", 10s, [](const Win& w) {
      return w.width != kConsoleWidth && w.width != kDialogWidth && w.height < 300;
    });
    ASSERT_TRUE(box) << "the logout question went with the shutdown question";
    AnswerBox(*box, "Escape");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig_->BackupLog().find("로그아웃"), std::string::npos);
  }
  TrayItem(*icon, 1, "select");  // 선택백업: the console's backup page
  ShotOf(*console, "console-select-backup", 20);
  TrayItem(*icon, 2, "full");  // 전체백업 실행
  ASSERT_TRUE(WaitFor([&] { return rig_->BackupLog().rfind("OnBackupEnd") != rig_->BackupLog().find("OnBackupEnd"); },
                      60s))
      << "no full backup";
  ExpectPopup("full-backup");
  TrayItem(*icon, 3, "backup-shutdown");  // 백업 후 컴퓨터 끄기: backs up, then powers off
  EXPECT_TRUE(WaitFor([&] { return rig_->PowerRequests() == "poweroff\n"; }, 60s)) << "no power-off after the backup";
  TrayItem(*icon, 7, "exit");  // 종료: the question, answered Yes
  auto box = desk_->WaitWindow("Vaultory", 10s, [](const Win& w) {
    return w.width != kConsoleWidth && w.width != kDialogWidth && w.height < 300;
  });
  ASSERT_TRUE(box) << "no exit question";
  ShotOf(*box, "exit-question");
  AnswerBox(*box, "Return");
  EXPECT_TRUE(rig_->WaitLog("백업서비스 종료", 30s)) << "the agent did not end";
  ExpectNoAssertion("the tray menu");
}

}  // namespace
