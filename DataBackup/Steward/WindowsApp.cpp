// The agent's windows: the wx application of Steward, built as the module StewardWindows.so that
// the program loads only when it has a display (main.cpp), so that a headless agent never maps wx
// and GTK.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

void OnTerm(int) {
  if (g_loop != nullptr) g_loop->Quit(0);
}

// The X server went away: the agent ends as on SIGTERM (a running backup is closed as
// cancelled). Xlib ends the process once its handlers return: the exit handler returns instead,
// and the display's later calls do nothing.
int OnDisplayLost(Display*) {
  LogLine("display lost: the agent ends");
  if (g_loop != nullptr) g_loop->Quit(0);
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
    env.onDestroyed = [this] { CallAfter([this] { ExitMainLoop(); }); };
    // Joined before the start-up login, which may hold its dialog up for long.
    env.onWindow = [this](plat::WindowHandle window) { JoinSession(window); };
    wnd_ = std::make_unique<steward::CStewardWnd>(*loop_, env);
    bridge_->SetOnQuit([this](int) {
      if (wnd_ && wnd_->Alive()) wnd_->Destroy();
      ExitMainLoop();
    });
    if (!wnd_->Create()) return false;
    return true;
  }
  int OnExit() override {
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
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CStewardApp);

extern "C" __attribute__((visibility("default"))) int StewardWindowsMain(int argc, char** argv) {
  // The agent draws nothing with OpenGL: without this GTK opens the GL driver at its start to pick
  // a visual, which maps the driver's libraries (tens of MB resident with a software renderer).
  if (std::getenv("GDK_GL") == nullptr) g_setGdkGl = ::setenv("GDK_GL", "disable", 0) == 0;
  return wxEntry(argc, argv);
}
