// Opens one of the agent's windows by itself, for a look by hand:
//   steward-ui-demo popup|shutdown|splash|login|tray [text]
// popup: the notification popup with the text (stays until clicked); shutdown: the shutdown dialog
// with nine days of sizes; splash: the splash window; login: the login dialog, logging in to the
// backup server of the host-map setting; tray: the tray icon with its menu. Ends when the window
// goes (the tray: with its "종료" item).
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/stdpaths.h>
#include <wx/timer.h>

#include <cstdio>
#include <memory>
#include <string>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Steward/ui/LoginDialogView.h"
#include "DataBackup/Steward/ui/SplashScreenView.h"
#include "DataBackup/Steward/ui/SystemOffDialogView.h"
#include "DataBackup/Steward/ui/TaskbarNotifierView.h"
#include "DataBackup/Steward/ui/TrayMenu.h"
#include "platform/loop.h"
#include "platform/wx/asserts.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

namespace {

using namespace steward::ui;

struct PrintEvents : SystemOffEvents {
  void WriteBackupLog(int type, const std::string& text, int error) override {
    std::printf("event %d %s %d\n", type, text.c_str(), error);
  }
  void SendBackupLogs() override { std::printf("send event log\n"); }
};

struct RelayLogin : LoginService {
  std::string Login(const std::string& id, const std::string& pw) override { return client.Login(id, pw, "D", "1"); }
  CRelaycall client;
};

class DemoApp : public wxApp {
 public:
  bool OnInit() override {
    plat::wx::RouteAssertionsTo(nullptr);  // to standard error, never a dialog
    if (argc < 2) {
      std::fprintf(stderr, "usage: steward-ui-demo popup|shutdown|splash|login|tray [text]\n");
      return false;
    }
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxInitAllImageHandlers();
    plat::ui::SetDefaultUi(&ui_);
    bridge_ = std::make_unique<plat::wx::LoopBridge>(loop_);
    const std::string what = argv[1].utf8_string();
    const std::string text = argc > 2 ? argv[2].utf8_string() : "백업이 완료되었습니다.\n(문서 폴더 12.06M)";
    if (what == "popup") {
      popup_ = std::make_unique<CTaskbarNotifier>(loop_, ui_);
      popupView_ = std::make_unique<TaskbarNotifierView>(*popup_);
      popup_->SetTextColours(vo::RGB(80, 80, 80), vo::RGB(80, 80, 80));
      popup_->Show(text, 0);
      Watch([this] { return popup_->GetState() != CTaskbarNotifier::kHidden; });
      return true;
    }
    if (what == "shutdown") {
      std::vector<DailyBackupSize> days;
      for (int d = 16; d >= 8; --d) days.push_back({"202612" + std::string(d < 10 ? "0" : "") + std::to_string(d), d % 4 ? 1 : 0,
                                            int64_t(d) * 7340032});
      auto* dlg = OpenSystemOffDialog(nullptr, "2026-12-16 21:00", days, events_, [](SystemOffChoice c) {
        std::printf("choice %d\n", int(c));
      });
      Watch([dlg] { return dlg->IsShown(); });
      return true;
    }
    if (what == "splash") {
      splash_ = std::make_unique<CSplashScreenEx>(loop_, ui_);
      splash_->Create();
      splashView_ = std::make_unique<SplashScreenView>(*splash_);
      splash_->SetStyle(splash_->StyleBits() | CSplashScreenEx::kHideOnInput);
      splash_->Show();
      Watch([this] { return !splash_->Ended(); });
      return true;
    }
    if (what == "login") {
      CallAfter([this] {
        RelayLogin service;
        LoginDialogView view(ui_);
        auto r = RunLoginDialog(view, service, ui_, "");
        std::printf("%s\n", r ? ("logged in: " + r->userId + " level " + std::to_string(r->loginLevel)).c_str()
                              : "cancelled");
        ExitMainLoop();
      });
      return true;
    }
    if (what == "tray") {
      wxString icon = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath() + "/Steward.png";
      tray_ = std::make_unique<StewardTray>(ui_, icon.utf8_string());
      tray_->OnCommand([this](int id) {
        std::printf("command %d\n", id);
        if (id == ID_TRAY_EXIT) ExitMainLoop();
      });
      if (!tray_->Icon().Available()) std::printf("no tray host on this display\n");
      return true;
    }
    std::fprintf(stderr, "steward-ui-demo: unknown window %s\n", what.c_str());
    return false;
  }
  int OnExit() override {
    // The windows go while wx still runs: it deletes what is left of them after this.
    timer_.Stop();
    tray_.reset();
    splashView_.reset();
    splash_.reset();
    popupView_.reset();
    popup_.reset();
    bridge_.reset();
    plat::ui::SetDefaultUi(nullptr);
    return wxApp::OnExit();
  }

 private:
  // Ends the program once the window is gone.
  template <class F>
  void Watch(F open) {
    timer_.Bind(wxEVT_TIMER, [this, open](wxTimerEvent&) {
      if (!open()) ExitMainLoop();
    });
    timer_.Start(200);
  }

  plat::Loop loop_;
  plat::wx::WxUi ui_;
  std::unique_ptr<plat::wx::LoopBridge> bridge_;
  PrintEvents events_;
  std::unique_ptr<CTaskbarNotifier> popup_;
  std::unique_ptr<TaskbarNotifierView> popupView_;
  std::unique_ptr<CSplashScreenEx> splash_;
  std::unique_ptr<SplashScreenView> splashView_;
  std::unique_ptr<StewardTray> tray_;
  wxTimer timer_;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(DemoApp);

int main(int argc, char** argv) { return wxEntry(argc, argv); }
