// The agent's windows: the wx application of Steward, built as the module StewardWindows.so that
// the program loads only when it has a display (main.cpp), so that a headless agent never maps wx
// and GTK.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/utils.h>

#include "DataBackup/Steward/host/HeadlessUi.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/ui/LoginDialogView.h"
#include "DataBackup/Steward/ui/SplashScreenView.h"
#include "DataBackup/Steward/ui/SystemOffDialogView.h"
#include "DataBackup/Steward/ui/TaskbarNotifierView.h"
#include "common/FileLog.h"
#include "platform/loop.h"
#include "platform/power.h"
#include "platform/session.h"
#include "platform/wx/asserts.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

// Last: its macros (None, Status, ...) stay out of the headers above.
#include <X11/Xlib.h>

namespace {

plat::Loop* g_loop = nullptr;
bool g_setGdkGl = false;  // GDK_GL was set here, for GTK's start only

// Ends the process when the toolkit holds the GUI thread past the agent's end: after a lost X
// server it can wait for the server for good (a window being realized waits for the server's
// time), where neither a signal nor a message reaches the loop. Told each step of the end; past a
// step's bound it says why in Backup.log and ends the process, and the lock goes with it.
class EndBackstop {
 public:
  static constexpr char kAsked = 'a';   // SIGTERM
  static constexpr char kLost = 'l';    // the display is gone
  static constexpr char kEnding = 'e';  // the window's end began: the work stops, the records close
  static constexpr char kClosed = 'c';  // the records are closed

  void Start() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    std::thread([this] { Run(); }).detach();
  }
  // Safe in a signal handler.
  void Tell(char step) {
    if (fds_[1] >= 0) {
      ssize_t n = ::write(fds_[1], &step, 1);
      (void)n;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kToBegin = std::chrono::seconds(5);   // from SIGTERM or a lost display
  static constexpr auto kToClose = std::chrono::seconds(60);  // stopping a run, the closing rows
  static constexpr auto kToCloseWithoutDisplay = std::chrono::seconds(20);
  static constexpr auto kToExit = std::chrono::seconds(5);    // the windows' end after the records'

  void Run() {
    std::optional<Clock::time_point> until;
    const char* why = "";
    bool ending = false, closed = false;
    for (;;) {
      int wait = -1;
      if (until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
        wait = left > 0 ? int(left) : 0;
      }
      pollfd p{fds_[0], POLLIN, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0) continue;  // EINTR
      if (r == 0) break;
      char step = 0;
      if (::read(fds_[0], &step, 1) != 1) continue;
      const auto now = Clock::now();
      if (step == kClosed) {
        closed = true;
        until = now + kToExit;
        why = "the agent ends: its windows did not end";
      } else if (closed) {
        continue;
      } else if (step == kEnding) {
        ending = true;
        until = now + kToClose;
        why = "the agent ends: its records did not close in time";
      } else if (!ending && !until) {
        until = now + kToBegin;
        why = "the agent ends: its windows do not answer";
      } else if (ending && step == kLost) {
        until = std::min(*until, now + kToCloseWithoutDisplay);
      }
    }
    // Said if the log can take it at once; the process ends either way.
    std::atomic<bool> said{false};
    std::thread([why, &said] {
      LogLine(why);
      U_LOG::Instance().Write("", {});
      said = true;
    }).detach();
    for (int i = 0; i < 100 && !said.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(0);
  }

  int fds_[2] = {-1, -1};
};

EndBackstop g_backstop;
std::function<void()> g_end;  // the app's end, run where the display is found lost

void OnTerm(int) {
  g_backstop.Tell(EndBackstop::kAsked);
  if (g_loop != nullptr) g_loop->Quit(0);
}

// The X server went away: the agent ends as on SIGTERM (a running backup is closed as
// cancelled), at once and right here: the toolkit may never return to the loop. Xlib ends the
// process once its handlers return: the exit handler returns instead, and the display's later
// calls do nothing.
int OnDisplayLost(Display*) {
  LogLine("display lost: the agent ends");
  g_backstop.Tell(EndBackstop::kLost);
  if (g_end) g_end();
  return 0;
}
void KeepRunning(Display*, void*) {}

class CStewardApp : public wxApp {
 public:
  bool OnInit() override {
    plat::wx::RouteAssertionsTo([](const std::string& line) { LogLine(line); });
    if (g_setGdkGl) ::unsetenv("GDK_GL");  // GTK has read it; the programs the agent starts get the user's
    wxInitAllImageHandlers();
    SetExitOnFrameDelete(false);
    plat::ui::SetDefaultUi(&ui_);
    loop_ = std::make_unique<plat::Loop>();
    g_loop = loop_.get();
    g_backstop.Start();
    g_end = [this] { End(); };
    std::signal(SIGTERM, OnTerm);  // the end of the desktop session: ends as WM_CLOSE does
    std::signal(SIGPIPE, SIG_IGN);
    if (Display* display = wxGetX11Display()) {
      ::XSetIOErrorHandler(OnDisplayLost);
      ::XSetIOErrorExitHandler(display, KeepRunning, nullptr);
    }
    bridge_ = std::make_unique<plat::wx::LoopBridge>(*loop_);
    if (!bridge_->Attached()) {
      std::fprintf(stderr, "Steward: cannot watch the message loop\n");
      return false;
    }
    prompt_ = std::make_unique<steward::ui::LoginDialogView>(ui_);
    steward::HostEnv env;
    env.ui = &ui_;
    env.loginPrompt = prompt_.get();
    env.inhibitor = &inhibitor_;
    // What the agent showed, for whoever set a record file (the tests' rig).
    env.note = [this](std::string_view text) { record_.Note(text); };
    env.splashView = [](steward::ui::CSplashScreenEx& model) -> std::shared_ptr<void> {
      return std::make_shared<steward::ui::SplashScreenView>(model);
    };
    env.openSystemOffDialog = [this](steward::ui::SystemOffDialogModel model, steward::ui::SystemOffEvents& events,
                                     std::function<void(steward::ui::SystemOffChoice)> onChoice) {
      if (systemOff_ != nullptr) systemOff_->Destroy();  // a new question shows the days as they are now
      systemOff_ = steward::ui::OpenSystemOffDialog(nullptr, std::move(model), events, std::move(onChoice));
    };
    env.drawPending = &plat::wx::DrawPendingNow;
    env.popupView = [](steward::ui::CTaskbarNotifier& model) -> std::shared_ptr<void> {
      return std::make_shared<steward::ui::TaskbarNotifierView>(model);
    };
    env.onEnding = [] { g_backstop.Tell(EndBackstop::kEnding); };
    env.onDestroyed = [this] {
      g_backstop.Tell(EndBackstop::kClosed);
      plat::wx::EndModalLoops();  // a dialog or a box open under the end
      CallAfter([this] { ExitMainLoop(); });
    };
    // Joined before the start-up login, which may hold its dialog up for long.
    env.onWindow = [this](plat::WindowHandle window) { JoinSession(window); };
    wnd_ = std::make_unique<steward::CStewardWnd>(*loop_, env);
    bridge_->SetOnQuit([this](int) { End(); });
    if (!wnd_->Create()) return false;
    return true;
  }
  int OnExit() override {
    g_end = nullptr;
    g_loop = nullptr;
    session_.reset();  // leaves the session manager before the window goes
    if (systemOff_ != nullptr) systemOff_->Destroy();
    systemOff_ = nullptr;
    wnd_.reset();
    plat::ui::SetDefaultUi(nullptr);
    bridge_.reset();
    loop_.reset();
    U_LOG::Instance().Write("", {});
    return wxApp::OnExit();
  }

 private:
  // SIGTERM, a lost display: the window ends (the work stopped, the records closed), then every
  // loop that holds the GUI thread, then the main loop.
  void End() {
    if (ending_) return;
    ending_ = true;
    if (wnd_ && wnd_->Alive()) wnd_->Destroy();
    plat::wx::EndModalLoops();
    ExitMainLoop();
  }

  // The desktop's session manager asks before the session ends; the answer comes from the
  // window's thread. Without a manager the end of the session arrives as SIGTERM.
  void JoinSession(plat::WindowHandle window) {
    plat::session::Handlers h;
    h.queryEnd = [window](bool canRefuse) {
      auto answer = window.Send(steward::kMsgQueryEndSession, canRefuse ? 1 : 0, 0);
      return !answer || *answer != 0;
    };
    h.die = [window] { window.Post(plat::kMsgClose); };
    std::string error;
    session_ = plat::session::JoinXsmp(std::move(h), &error);
    LogLine(session_ ? "session manager: joined as " + session_->ClientId() : "session manager: " + error);
  }

  plat::wx::WxUi ui_;
  steward::UiRecordFile record_{std::getenv("VAULTORY_UI_RECORD") != nullptr ? std::getenv("VAULTORY_UI_RECORD") : ""};
  plat::LogindInhibitor inhibitor_;
  std::unique_ptr<plat::Loop> loop_;
  std::unique_ptr<plat::wx::LoopBridge> bridge_;
  std::unique_ptr<steward::ui::LoginDialogView> prompt_;
  std::unique_ptr<steward::CStewardWnd> wnd_;
  steward::ui::CSystemOffDlg* systemOff_ = nullptr;
  std::unique_ptr<plat::session::Client> session_;
  bool ending_ = false;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CStewardApp);

extern "C" __attribute__((visibility("default"))) int StewardWindowsMain(int argc, char** argv) {
  // The agent draws nothing with OpenGL: without this GTK opens the GL driver at its start to pick
  // a visual, which maps the driver's libraries (tens of MB resident with a software renderer).
  if (std::getenv("GDK_GL") == nullptr) g_setGdkGl = ::setenv("GDK_GL", "disable", 0) == 0;
  return wxEntry(argc, argv);
}
