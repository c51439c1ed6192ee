// The agent Steward: one per user (the lock "CStewardMutax"; a second start ends silently), the
// hidden window "Steward" on the bus, and its loop. With a display the windows are wx ones;
// without one (or with --headless) the agent runs with its headless UI:
//   VAULTORY_UI_ANSWERS   answers to its boxes, "yes,no,..." in order (then: No to a question)
//   VAULTORY_UI_RECORD    a file that gets one line per box, popup and login dialog
//   VAULTORY_LOGIN_ANSWERS a file of "ID<TAB>password" lines, one per login dialog shown
//   VAULTORY_CLOCK=manual the clock stands still and moves only by message 8061 (tests)
//   VAULTORY_INHIBITOR=record  the shutdown lock is only noted in the record (tests)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <wx/app.h>
#include <wx/image.h>

#include "DataBackup/Steward/host/HeadlessUi.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/ui/LoginDialogView.h"
#include "DataBackup/Steward/ui/SplashScreenView.h"
#include "common/FileLog.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/loop.h"
#include "platform/power.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

namespace {

plat::Loop* g_loop = nullptr;

void OnTerm(int) {
  if (g_loop != nullptr) g_loop->Quit(0);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The shutdown lock of a test run: noted, never asked of logind.
class NotedInhibitor final : public plat::ShutdownInhibitor {
 public:
  explicit NotedInhibitor(steward::HeadlessUi& ui) : ui_(ui) {}
  bool Hold(const std::string& why, std::string*) override {
    held_ = true;
    ui_.Note("inhibit " + why);
    return true;
  }
  void Release() override {
    if (held_) ui_.Note("release");
    held_ = false;
  }
  bool Held() const override { return held_; }

 private:
  steward::HeadlessUi& ui_;
  bool held_ = false;
};

struct ManualTime {
  plat::FakeClock clock{plat::ToLocal(std::chrono::system_clock::now())};
  plat::FakeSleeper sleeper{&clock};
};

int RunHeadless() {
  std::unique_ptr<ManualTime> manual;
  if (Env("VAULTORY_CLOCK") == "manual") {
    manual = std::make_unique<ManualTime>();
    plat::SetDefaultClock(&manual->clock);
    plat::SetDefaultSleeper(&manual->sleeper);
  }
  steward::HeadlessUi ui(Env("VAULTORY_UI_ANSWERS"), Env("VAULTORY_UI_RECORD"));
  plat::ui::SetDefaultUi(&ui);
  steward::HeadlessLoginPrompt prompt(Env("VAULTORY_LOGIN_ANSWERS"), &ui);
  plat::Loop loop(manual ? &manual->clock : nullptr);
  g_loop = &loop;
  std::signal(SIGTERM, OnTerm);
  std::signal(SIGINT, OnTerm);
  std::signal(SIGPIPE, SIG_IGN);

  steward::HostEnv env;
  env.ui = &ui;
  env.loginPrompt = &prompt;
  env.note = [&ui](std::string_view text) { ui.Note(text); };
  env.onDestroyed = [&loop] { loop.Quit(0); };
  plat::LogindInhibitor logind;
  NotedInhibitor noted(ui);
  env.inhibitor = Env("VAULTORY_INHIBITOR") == "record" ? static_cast<plat::ShutdownInhibitor*>(&noted) : &logind;
  env.openFolder = [&ui](const std::string& folder) { ui.Note("open-folder " + folder); };
  if (manual) {
    env.clock = &manual->clock;
    env.sleeper = &manual->sleeper;
    env.advanceClock = [&manual](uint64_t ms) { manual->clock.AdvanceMs(ms); };
  }
  int code = 0;
  {
    steward::CStewardWnd wnd(loop, env);
    if (wnd.Create()) {
      ui.Note("ready");
      if (wnd.Alive()) code = loop.Run();
      if (wnd.Alive()) wnd.Destroy();  // a signal: ends as WM_CLOSE would
    }
  }
  g_loop = nullptr;
  plat::ui::SetDefaultUi(nullptr);
  U_LOG::Instance().Write("", {});
  return code;
}

class CStewardApp : public wxApp {
 public:
  bool OnInit() override {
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

int main(int argc, char** argv) {
  auto instance = plat::NamedLock::TryAcquire(steward::kAgentMutex);
  if (!instance) return 0;  // a second agent ends silently
  bool headless = Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  if (headless) return RunHeadless();
  return wxEntry(argc, argv);
}
