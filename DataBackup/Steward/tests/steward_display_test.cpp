// Steward with its windows on a display (the test's virtual one): it starts, logs in with the
// saved credentials, puts up its tray icon, and ends on WM_CLOSE as the watchdog ends it. Without
// its windows module it runs on headless.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <functional>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "platform/bus.h"
#include "platform/lock.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "testing/sessionmanager/SessionManager.h"
#include "testing/xdesk/XDesk.h"

namespace {

using namespace std::chrono_literals;

TEST(StewardOnADisplay, LogsInAndEndsOnClose) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test runs on a display (xvfb-run)";
  steward_rig::AgentRig rig;
  ASSERT_TRUE(rig.Install());
  rig.SaveLogin();
  ASSERT_TRUE(rig.StartAgent({}, true));
  ASSERT_TRUE(rig.WaitLog("LoginOk End", 60s)) << rig.BackupLog();
  EXPECT_NE(rig.BackupLog().find("자동 로그인 성공 ID: demo01"), std::string::npos);
  // The windows come from their module, and GTK has not opened an OpenGL driver.
  const std::string maps = rig.AgentMappings();
  for (const char* library : {"StewardWindows.so", "libwx_", "libgtk-"})
    EXPECT_NE(maps.find(library), std::string::npos) << library << " not mapped";
  for (const char* library : {"_dri.so", "libLLVM"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped";
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(plat::bus::PostClose(*w));
  auto code = rig.WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << "Steward did not end on WM_CLOSE";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);

  // The end of the desktop session (SIGTERM) ends it the same way.
  ASSERT_TRUE(rig.StartAgent({}, true));
  ASSERT_TRUE(steward_rig::WaitFor(
      [&] {
        std::string log = rig.BackupLog();  // the new run's log, not the last one's
        return log.find("LoginOk End") != std::string::npos && log.find("백업서비스 종료") == std::string::npos;
      },
      60s))
      << rig.BackupLog();
  ASSERT_EQ(::kill(rig.AgentPid(), SIGTERM), 0);
  code = rig.WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << "Steward did not end on SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);
}

TEST(StewardOnADisplay, WithoutItsWindowsModuleRunsHeadless) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test runs on a display (xvfb-run)";
  steward_rig::AgentRig rig;
  ASSERT_TRUE(rig.Install());
  std::filesystem::remove(rig.InstallDir() / "StewardWindows.so");
  rig.SaveLogin();
  ASSERT_TRUE(rig.StartAgent({}, true));
  ASSERT_TRUE(rig.WaitLog("LoginOk End", 60s)) << rig.BackupLog();
  EXPECT_EQ(rig.AgentMappings().find("libwx_"), std::string::npos);
  rig.StopAgent();
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);
}

// The shutdown question as the desktop's session manager brings it up: the agent cancels the
// end of the session and shows its dialog, whose four buttons (clicked through the X server) do
// what they say; the power requests go to a recording command.
class ShutdownQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk.Ok()) << desk.Error();
    ASSERT_TRUE(sm.Started()) << "the session manager stand-in did not start";
    ASSERT_TRUE(rig.Install());
    ASSERT_TRUE(rig.RecordPowerRequests());
  }
  void TearDown() override {
    rig.StopAgent();
    // The agent's own shutdown starts the watchdog anew.
    if (auto w = plat::bus::FindByTitle(steward::kWatchdogTitle)) plat::bus::PostClose(*w);
  }

  // loggedIn: with the saved login; else the agent stays at its login dialog.
  void Start(bool loggedIn = true) {
    if (loggedIn) rig.SaveLogin();
    const size_t from = sm.Lines().size();
    ASSERT_TRUE(
        rig.StartAgent({desk.Env(), sm.Env(), "ICEAUTHORITY=" + (rig.Root() / "ICEauthority").string()}, true));
    if (loggedIn) {
      ASSERT_TRUE(rig.WaitLog("LoginOk End", 60s)) << rig.BackupLog();
    }
    ASSERT_TRUE(rig.WaitLog("session manager: joined", 10s)) << rig.BackupLog();
    ASSERT_GE(sm.WaitLine("save-yourself-done success=1", 10s, from), 0) << sm.Transcript();
  }
  // Asks for a shutdown and returns what the manager concluded.
  std::string AskShutdown() {
    const size_t from = sm.Lines().size();
    EXPECT_TRUE(sm.Send("save-yourself shutdown"));
    return sm.WaitResult(30s, from);
  }
  std::optional<testing_support::x::WindowInfo> Dialog() {
    return desk.WaitWindow("Vaultory", 10s, [](const auto& w) { return w.width == 636 && w.height == 368; });
  }
  // Another window of the agent: the login dialog, or a box (neither the question's size).
  std::optional<testing_support::x::WindowInfo> LoginDialog() {
    return desk.WaitWindow("Vaultory", 30s, [](const auto& w) { return w.width == 528 && w.height == 356; });
  }
  std::optional<testing_support::x::WindowInfo> Box() {
    return desk.WaitWindow("Vaultory", 10s, [](const auto& w) { return w.width != 636 && w.height < 300; });
  }
  size_t Count(const std::string& text) {
    const std::string log = rig.BackupLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // With another window of the agent open (`under`, found again by `find`), the session manager
  // asks for a shutdown: the question comes up over it and takes the mouse and the keyboard. Esc,
  // 취소 and the close button cancel it (the agent and the window under it stay); with powerOff,
  // 컴퓨터 끄기 then asks for the power-off.
  void AnswerOver(const std::string& name, const std::function<bool()>& underStays, bool powerOff) {
    SCOPED_TRACE(name);
    const std::string cancelled = "shutdown question answered: 종료 취소 동작";
    auto gone = [&] {
      return steward_rig::WaitFor(
          [&] { return !desk.WaitWindow("Vaultory", 0ms, [](const auto& w) { return w.width == 636; }); }, 10s);
    };
    for (const char* way : {"Escape", "cancel", "close"}) {
      SCOPED_TRACE(way);
      const size_t before = Count(cancelled);
      ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript() << rig.BackupLog();
      auto dialog = Dialog();
      ASSERT_TRUE(dialog) << "no shutdown question";
      testing_support::x::Image shot;
      steward_rig::WaitFor(
          [&] {
            shot = desk.Capture().Crop(dialog->x, dialog->y, dialog->width, dialog->height);
            return shot.Count(20, 45, 600, 30, {100, 50, 0}, 40) > 50;
          },
          5s);
      if (std::string(way) == "Escape") {
        desk.Shot("steward-shutdown-over-" + name);
        EXPECT_GT(shot.Count(20, 45, 600, 30, {100, 50, 0}, 40), 50) << "the question is not on top";
        desk.Click(dialog->x + 10, dialog->y + 106);  // its margin: the focus, wherever it was
        std::this_thread::sleep_for(300ms);
        desk.Key("Escape");
      } else if (std::string(way) == "cancel") {
        Press(*dialog, 241);
      } else {
        desk.Click(dialog->x + dialog->width - 29 + 12, dialog->y + 3 + 12);
      }
      ASSERT_TRUE(steward_rig::WaitFor([&] { return Count(cancelled) == before + 1; }, 10s))
          << "the answer was not taken\n" << rig.BackupLog();
      EXPECT_TRUE(gone()) << "the question stays";
      std::this_thread::sleep_for(300ms);  // a key that reached the window under it has acted by now
      ASSERT_TRUE(rig.AgentRunning()) << rig.BackupLog();
      EXPECT_EQ(rig.BackupLog().find("백업서비스 종료"), std::string::npos);
      ASSERT_TRUE(underStays()) << "the window under the question went";
    }
    if (!powerOff) return;
    ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript();
    auto dialog = Dialog();
    ASSERT_TRUE(dialog);
    Press(*dialog, 96);  // 컴퓨터 끄기
    ASSERT_TRUE(WaitPower("poweroff")) << rig.BackupLog();
    EXPECT_EQ(rig.PowerRequests(), "poweroff\n");
  }
  // The centre of a button of the dialog (its template's places).
  void Press(const testing_support::x::WindowInfo& dialog, int templateX) {
    desk.Click(dialog.x + templateX * 2 + 63, dialog.y + 164 * 15 / 8 + 13);
  }
  bool WaitPower(const std::string& text) {
    return steward_rig::WaitFor([&] { return rig.PowerRequests().find(text) != std::string::npos; }, 30s);
  }

  testing_support::x::Desk desk;  // a display of the test's own
  testing_support::SessionManager sm;
  steward_rig::AgentRig rig;
};

TEST_F(ShutdownQuestion, CancelThenPowerOff) {
  Start();
  ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript() << rig.BackupLog();
  auto dialog = Dialog();
  ASSERT_TRUE(dialog) << "no shutdown question on the screen";
  EXPECT_NE(rig.BackupLog().find("shutdown question: "), std::string::npos);
  {
    // Drawn: the skin's white body with the dark-brown headline and the button strip.
    testing_support::x::Image shot;
    steward_rig::WaitFor(
        [&] {
          shot = desk.Capture().Crop(dialog->x, dialog->y, dialog->width, dialog->height);
          return shot.Colours(0, 0, shot.width, shot.height) > 20;
        },
        5s);
    EXPECT_TRUE(shot.SavePng(testing_support::x::ArtefactDir() / "steward-shutdown-question.png"));
    EXPECT_GT(shot.Dark(20, 45, 600, 30, 140), 100) << "no headline text";
    EXPECT_GT(shot.Colours(0, 0, dialog->width, dialog->height), 20) << "a blank box";
  }
  Press(*dialog, 241);  // 취소
  ASSERT_TRUE(rig.WaitLog("shutdown question answered: 종료 취소 동작", 10s)) << rig.BackupLog();
  EXPECT_TRUE(desk.WaitGone("Vaultory", 10s));
  EXPECT_EQ(rig.PowerRequests(), "");

  ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript();
  dialog = Dialog();
  ASSERT_TRUE(dialog);
  Press(*dialog, 96);  // 컴퓨터 끄기
  ASSERT_TRUE(WaitPower("poweroff")) << rig.BackupLog();
  EXPECT_EQ(rig.PowerRequests(), "poweroff\n");
  // The agent's own shutdown is never questioned.
  EXPECT_EQ(AskShutdown(), "proceeding") << sm.Transcript();
}

// The system refuses the power-off (a command that fails, as logind does for a user it does not
// allow): the user is told in the popup, and the next end of the session is questioned again.
TEST_F(ShutdownQuestion, ARefusedPowerOffIsToldAndAskedAgain) {
  ASSERT_TRUE(rig.RecordPowerRequests(true));
  Start();
  ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript() << rig.BackupLog();
  auto dialog = Dialog();
  ASSERT_TRUE(dialog) << "no shutdown question";
  Press(*dialog, 96);  // 컴퓨터 끄기
  ASSERT_TRUE(WaitPower("poweroff")) << rig.BackupLog();
  ASSERT_TRUE(rig.WaitUi("popup 컴퓨터를 끄지 못했습니다.", 30s)) << rig.UiRecord();
  // On the screen: the popup at the bottom right, its text drawn.
  const auto wa = desk.WorkArea();
  testing_support::x::Image shot;
  const bool drawn = steward_rig::WaitFor(
      [&] {
        shot = desk.Capture().Crop(wa.x + wa.width - 240, wa.y + wa.height - 125, 240, 125);
        auto top = shot.At(120, 1);  // slid out fully
        return top.r + top.g + top.b > 0 && shot.Count(2, 2, 236, 52, {38, 91, 155}, 40) > 3000 &&
               shot.Dark(10, 60, 220, 62) > 60;
      },
      10s);
  EXPECT_TRUE(shot.SavePng(testing_support::x::ArtefactDir() / "steward-shutdown-refused-popup.png"));
  EXPECT_TRUE(drawn) << "no popup saying the computer was not turned off";
  EXPECT_TRUE(rig.AgentRunning());
  // Asked again, not let through as the agent's own shutdown.
  EXPECT_EQ(AskShutdown(), "cancelled") << sm.Transcript() << rig.BackupLog();
  EXPECT_TRUE(Dialog()) << "the question did not come again";
  EXPECT_EQ(Count("shutdown question: "), 2u) << rig.BackupLog();
}

// An agent still at its start-up login dialog has joined the session manager: the question comes
// over the dialog and its answers work there.
TEST_F(ShutdownQuestion, OverTheLoginDialogAtStartUp) {
  ASSERT_TRUE(desk.StartTray()) << desk.Error();  // a window manager, as on a desktop
  Start(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(LoginDialog()) << "no login dialog";
  AnswerOver("startup-login", [&] { return LoginDialog().has_value(); }, true);
  rig.KillAgent();  // held by its dialog
}

// The tray's 로그아웃: the question comes over its yes/no box, then over the login dialog that
// follows the Yes.
TEST_F(ShutdownQuestion, OverTheLogoutBoxAndTheLoginDialog) {
  ASSERT_TRUE(desk.StartTray()) << desk.Error();
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desk.OpenTrayMenu("Steward")) << "no tray menu";
  for (int i = 0; i < 7; ++i) desk.Key("Down");  // 로그아웃
  desk.Key("Return");
  auto box = Box();
  ASSERT_TRUE(box) << "no logout question";
  AnswerOver("logout-box", [&] { return Box().has_value(); }, false);
  if (HasFatalFailure()) return;
  box = Box();
  ASSERT_TRUE(box);
  desk.Click(box->x + 8, box->y + 8);
  std::this_thread::sleep_for(300ms);
  desk.Key("Return");  // Yes
  ASSERT_TRUE(LoginDialog()) << "no login dialog after the logout";
  AnswerOver("logout-login", [&] { return LoginDialog().has_value(); }, true);
  rig.KillAgent();
}

TEST_F(ShutdownQuestion, Restart) {
  Start();
  ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript() << rig.BackupLog();
  auto dialog = Dialog();
  ASSERT_TRUE(dialog);
  Press(*dialog, 168);  // 다시시작
  ASSERT_TRUE(WaitPower("reboot")) << rig.BackupLog();
  EXPECT_EQ(rig.PowerRequests(), "reboot\n");
  EXPECT_EQ(AskShutdown(), "proceeding") << sm.Transcript();
}

TEST_F(ShutdownQuestion, NotAskedWhereItMustNotBe) {
  Start();
  // A manager that lets no client interact: nothing can be refused, nothing is shown.
  size_t from = sm.Lines().size();
  ASSERT_TRUE(sm.Send("save-yourself logout-none"));
  EXPECT_EQ(sm.WaitResult(30s, from), "proceeding") << sm.Transcript();
  // The "QOR" edition is never asked.
  steward::OpenAgentDb(steward::LocalDb::Service)
      .Exec("insert or replace into BACKUP_CONFIG (Key,Value) values ('PRO_TYPE','QOR')");
  EXPECT_EQ(AskShutdown(), "proceeding") << sm.Transcript();
  EXPECT_FALSE(desk.WaitWindow("Vaultory", 1s));
  EXPECT_EQ(rig.BackupLog().find("shutdown question: "), std::string::npos);
  EXPECT_EQ(rig.PowerRequests(), "");
  // The manager ends the session: the agent ends as on WM_CLOSE and leaves the manager.
  from = sm.Lines().size();
  ASSERT_TRUE(sm.Send("die"));
  auto code = rig.WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << "the agent did not end when the session ended";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);
  EXPECT_GE(sm.WaitLine("closed", 5s, from), 0) << sm.Transcript();
}

// The agent ends on the close message (as the watchdog, the updater, the uninstaller and the
// session manager send it) and on SIGTERM whatever window it has open: its dialogs and boxes are
// ended, the process goes within seconds and its one-per-user lock with it.
class AgentEnds : public ShutdownQuestion {
 protected:
  enum class Way { Close, Sigterm };
  struct State {
    const char* name;
    bool loggedIn;
    std::function<bool()> open;  // brings the window up; false when it did not come
  };
  void TearDown() override {
    ShutdownQuestion::TearDown();
    if (exitCommand.joinable()) exitCommand.join();
  }
  // The states named, in their order (a test's session manager takes one shutdown question: the
  // stand-in does not conclude once a client of an earlier case has left).
  void EndsIn(Way way, const std::vector<std::string>& names) {
    ASSERT_TRUE(desk.StartTray()) << desk.Error();
    const State all[] = {
        {"login-dialog", false, [&] { return LoginDialog().has_value(); }},
        {"shutdown-dialog-over-the-login-dialog", false,
         [&] { return LoginDialog() && sm.Send("save-yourself shutdown") && Dialog(); }},
        {"yes-no-box", true,
         [&] {
           auto w = plat::bus::FindByTitle(steward::kAgentTitle);
           if (!w) return false;
           // Command 4 replies once its question is answered: sent beside the test.
           exitCommand = std::thread([w = *w] { plat::bus::CopyData(w, 4, {}, 30s); });
           return Box().has_value();  // the exit question
         }},
        {"shutdown-dialog", true, [&] { return sm.Send("save-yourself shutdown") && Dialog(); }},
        {"popup", true,
         [&] {
           return plat::bus::PostToTitle(steward::kAgentTitle, steward::kMsgRestoreEnd, 0, 0) &&
                  steward_rig::WaitFor([&] { return rig.UiRecord().find("popup ") != std::string::npos; }, 10s);
         }},
        {"tray-menu", true, [&] { return desk.OpenTrayMenu("Steward"); }},
    };
    for (const auto& name : names) {
      const State* found = nullptr;
      for (const auto& s : all)
        if (name == s.name) found = &s;
      ASSERT_NE(found, nullptr) << name;
      const State& state = *found;
      SCOPED_TRACE(state.name);
      std::filesystem::remove(rig.UiRecordPath());
      Start(state.loggedIn);
      if (HasFatalFailure()) return;
      const size_t ended = Count("백업서비스 종료");
      const bool opened = state.open();
      desk.Shot(std::string("steward-ends-from-") + state.name);
      std::string windows;
      for (const auto& w : desk.Windows())
        windows += w.name + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "\n";
      ASSERT_TRUE(opened) << "the window did not come\n" << windows << rig.BackupLog();
      if (way == Way::Close) {
        auto w = plat::bus::FindByTitle(steward::kAgentTitle);
        ASSERT_TRUE(w);
        ASSERT_TRUE(plat::bus::PostClose(*w));
      } else {
        ASSERT_EQ(::kill(rig.AgentPid(), SIGTERM), 0);
      }
      auto code = rig.WaitAgentExit(15s);
      if (!code) rig.KillAgent();
      if (exitCommand.joinable()) exitCommand.join();
      ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << rig.BackupLog();
      EXPECT_EQ(*code, 0);
      EXPECT_FALSE(plat::NamedLockExists(steward::kAgentMutex)) << "the lock stays";
      EXPECT_EQ(Count("백업서비스 종료"), ended + 1) << rig.BackupLog();
      EXPECT_EQ(rig.BackupLog().find("the agent ends:"), std::string::npos) << "ended by the backstop, not by its loop";
      EXPECT_EQ(rig.BackupLog().find("서비스 연결에 실패"), std::string::npos) << rig.BackupLog();
      EXPECT_TRUE(desk.WaitGone("Vaultory", 5s)) << "a window of the agent stays";
    }
  }
  std::thread exitCommand;
};

const std::vector<std::string> kWindows = {"login-dialog", "yes-no-box", "popup", "tray-menu"};

TEST_F(AgentEnds, OnTheCloseMessageFromEveryWindow) { EndsIn(Way::Close, kWindows); }
TEST_F(AgentEnds, OnSigtermFromEveryWindow) { EndsIn(Way::Sigterm, kWindows); }
TEST_F(AgentEnds, OnTheCloseMessageFromTheShutdownQuestionOverTheLoginDialog) {
  EndsIn(Way::Close, {"shutdown-dialog-over-the-login-dialog"});
}
TEST_F(AgentEnds, OnSigtermFromTheShutdownQuestionOverTheLoginDialog) {
  EndsIn(Way::Sigterm, {"shutdown-dialog-over-the-login-dialog"});
}
TEST_F(AgentEnds, OnTheCloseMessageFromTheShutdownQuestion) { EndsIn(Way::Close, {"shutdown-dialog"}); }
TEST_F(AgentEnds, OnSigtermFromTheShutdownQuestion) { EndsIn(Way::Sigterm, {"shutdown-dialog"}); }

TEST_F(ShutdownQuestion, BackupThenPowerOff) {
  const auto folder = rig.Root() / "books";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ledger.txt") << "accounts of the day";
  ASSERT_NE(rig.AddFolderJob("books", folder), 0);
  Start();
  ASSERT_EQ(AskShutdown(), "cancelled") << sm.Transcript() << rig.BackupLog();
  auto dialog = Dialog();
  ASSERT_TRUE(dialog);
  Press(*dialog, 22);  // 백업후 종료
  ASSERT_TRUE(rig.WaitLog("shutdown question answered: 백업후 종료 동작", 10s)) << rig.BackupLog();
  // Powered off once the backup is in.
  ASSERT_TRUE(WaitPower("poweroff")) << rig.BackupLog();
  EXPECT_FALSE(rig.ContainerBlobs().empty());
  EXPECT_EQ(AskShutdown(), "proceeding") << sm.Transcript();
}

}  // namespace
