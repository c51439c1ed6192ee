// The program Uplift: one instance, the hidden window "Uplift" and its update flow. Under a
// display the loop runs inside wx and the progress dialog is shown (unless the command line is
// exactly "hide"); without a display the flow runs the same, with its boxes written to stderr.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DataBackup/Uplift/DownloadDlgView.h"
#include "DataBackup/Uplift/UpliftWnd.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/loop.h"
#include "platform/ui.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

namespace {

bool g_silent = false;

// Message boxes without a display: written to stderr, answered as nobody would (Ok / No).
class StderrUi final : public plat::ui::Ui {
 public:
  plat::ui::Answer ShowMessageBox(std::string_view title, std::string_view text, plat::ui::Buttons buttons,
                                  plat::ui::Icon icon,
                                  std::optional<plat::ui::Answer> defaultButton) override {
    std::fprintf(stderr, "Uplift: [%.*s] %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    return recording_.ShowMessageBox(title, text, buttons, icon, defaultButton);
  }
  std::unique_ptr<plat::ui::TrayIcon> CreateTrayIcon(std::string_view p, std::string_view t) override {
    return recording_.CreateTrayIcon(p, t);
  }
  std::unique_ptr<plat::ui::PopupHost> CreatePopupHost() override { return recording_.CreatePopupHost(); }
  plat::ui::ScreenArea Screen() const override { return recording_.Screen(); }

 private:
  plat::ui::RecordingUi recording_;
};

class UpliftApp final : public wxApp {
 public:
  bool OnInit() override {
    delete wxLog::SetActiveTarget(new wxLogStderr);
    SetExitOnFrameDelete(false);
    bridge_ = std::make_unique<plat::wx::LoopBridge>(loop_);
    plat::ui::SetDefaultUi(&ui_);
    uplift::CUpliftWnd::Env env;
    env.loop = &loop_;
    env.ui = &ui_;
    env.silent = g_silent;
    env.makeView = [](uplift::CHlDownloadDlg& dlg) { return uplift::ShowDownloadDlgView(dlg); };
    wnd_ = std::make_unique<uplift::CUpliftWnd>(env);
    // The flow starts once wx's loop runs, so that its end can end that loop.
    CallAfter([this] {
      if (!wnd_->Create()) {
        std::fprintf(stderr, "Uplift: %s\n", wnd_->Error().c_str());
        exitCode_ = 1;
        ExitMainLoop();
      }
    });
    return true;
  }
  int OnExit() override {
    wnd_.reset();
    plat::ui::SetDefaultUi(nullptr);
    bridge_.reset();
    return exitCode_;
  }
  int OnRun() override {
    wxApp::OnRun();
    return exitCode_;
  }

 private:
  plat::Loop loop_;
  std::unique_ptr<plat::wx::LoopBridge> bridge_;
  plat::wx::WxUi ui_;
  std::unique_ptr<uplift::CUpliftWnd> wnd_;
  int exitCode_ = 0;
};

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Silent only when the whole command line is exactly "hide".
  g_silent = argc == 2 && std::string(argv[1]) == "hide";
  auto instance = plat::NamedLock::TryAcquire("UpliftMutex");
  if (!instance) {
    std::fprintf(stderr, "Uplift: another updater is running\n");
    return 0;
  }
  if (HaveDisplay()) {
    wxApp::SetInstance(new UpliftApp);
    return wxEntry(argc, argv);
  }
  plat::Loop loop;
  StderrUi ui;
  plat::ui::SetDefaultUi(&ui);
  uplift::CUpliftWnd::Env env;
  env.loop = &loop;
  env.ui = &ui;
  env.silent = true;
  uplift::CUpliftWnd wnd(env);
  if (!wnd.Create()) {
    std::fprintf(stderr, "Uplift: %s\n", wnd.Error().c_str());
    return 1;
  }
  return loop.Run();
}
