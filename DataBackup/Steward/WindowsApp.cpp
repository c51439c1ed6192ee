// The agent's windows: the wx application of Steward, built as the module StewardWindows.so that
// the program loads only when it has a display (main.cpp), so that a headless agent never maps wx
// and GTK.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <wx/app.h>
#include <wx/image.h>

#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/ui/LoginDialogView.h"
#include "DataBackup/Steward/ui/SplashScreenView.h"
#include "DataBackup/Steward/ui/TaskbarNotifierView.h"
#include "common/FileLog.h"
#include "platform/loop.h"
#include "platform/power.h"
#include "platform/wx/asserts.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

namespace {

plat::Loop* g_loop = nullptr;
bool g_setGdkGl = false;  // GDK_GL was set here, for GTK's start only

void OnTerm(int) {
  if (g_loop != nullptr) g_loop->Quit(0);
}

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
    env.splashView = [](steward::ui::CSplashScreenEx& model) -> std::shared_ptr<void> {
      return std::make_shared<steward::ui::SplashScreenView>(model);
    };
    env.drawPending = &plat::wx::DrawPendingNow;
    env.popupView = [](steward::ui::CTaskbarNotifier& model) -> std::shared_ptr<void> {
      return std::make_shared<steward::ui::TaskbarNotifierView>(model);
    };
    env.onDestroyed = [this] { CallAfter([this] { ExitMainLoop(); }); };
    wnd_ = std::make_unique<steward::CStewardWnd>(*loop_, env);
    bridge_->SetOnQuit([this](int) {
      if (wnd_ && wnd_->Alive()) wnd_->Destroy();
      ExitMainLoop();
    });
    return wnd_->Create();
  }
  int OnExit() override {
    g_loop = nullptr;
    wnd_.reset();
    plat::ui::SetDefaultUi(nullptr);
    bridge_.reset();
    loop_.reset();
    U_LOG::Instance().Write("", {});
    return wxApp::OnExit();
  }

 private:
  plat::wx::WxUi ui_;
  plat::LogindInhibitor inhibitor_;
  std::unique_ptr<plat::Loop> loop_;
  std::unique_ptr<plat::wx::LoopBridge> bridge_;
  std::unique_ptr<steward::ui::LoginDialogView> prompt_;
  std::unique_ptr<steward::CStewardWnd> wnd_;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CStewardApp);

extern "C" __attribute__((visibility("default"))) int StewardWindowsMain(int argc, char** argv) {
  // The agent draws nothing with OpenGL: without this GTK opens the GL driver at its start to pick
  // a visual, which maps the driver's libraries (tens of MB resident with a software renderer).
  if (std::getenv("GDK_GL") == nullptr) g_setGdkGl = ::setenv("GDK_GL", "disable", 0) == 0;
  return wxEntry(argc, argv);
}
