// The program Uplift: one instance, the hidden window "Uplift" and its update flow. Under a
// display the loop runs inside wx and the progress dialog is shown (unless the command line is
// exactly "hide"); without a display the flow runs the same, with its boxes written to stderr.
// Whatever happens, the program ends by starting Kickoff: an exception that reaches main, a
// terminate, or a run that outlives its deadline by far (a loop that hangs) start it here. A
// second updater ends at once, starting the agent when none runs.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DataBackup/Uplift/DownloadDlgView.h"
#include "DataBackup/Uplift/Leftovers.h"
#include "DataBackup/Uplift/UpliftWnd.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/loop.h"
#include "platform/ui.h"
#include "platform/wx/asserts.h"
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
    plat::wx::RouteAssertionsTo(nullptr);  // to standard error, never a dialog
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

// SIGTERM, SIGINT and SIGHUP end the run as its deadline does (a download stops, an install runs
// to its end; Kickoff follows). They are blocked before any thread starts and taken by a thread of
// their own, so no step is cut in half.
class EndSignals {
 public:
  EndSignals() {
    sigemptyset(&set_);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (done_) return;
        uplift::RequestEnd();
      }
    });
  }
  ~EndSignals() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Ends the process through Kickoff when the run's loop is still going well past its deadline.
class Backstop {
 public:
  explicit Backstop(std::chrono::milliseconds after)
      : thread_([this, after] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, after, [this] { return done_; })) return;
          std::fprintf(stderr, "Uplift: still running long after the deadline; ending\n");
          uplift::EnsureKickoff();
          std::_Exit(3);
        }) {}
  ~Backstop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

int Run(int argc, char** argv) {
  // The run's own deadline ends it through RunKickoff; this is for a loop that no longer runs.
  Backstop backstop(std::chrono::milliseconds(uplift::RunDeadlineMs()) + std::chrono::minutes(10));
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

}  // namespace

int main(int argc, char** argv) {
  // Silent only when the whole command line is exactly "hide".
  g_silent = argc == 2 && std::string(argv[1]) == "hide";
  // One updater at a time (two would install over each other); the run's deadline bounds its hold.
  std::string lockError;
  auto instance = plat::NamedLock::TryAcquire(uplift::kUpdaterLock, &lockError);
  if (!instance) {
    if (!lockError.empty()) {
      // No update without the guard; Kickoff still starts the agent, which records the refusal.
      std::fprintf(stderr, "Uplift: %s\n", lockError.c_str());
      uplift::EnsureKickoff();
      return 1;
    }
    // That updater ends through Kickoff; this one may have been started in the agent's place.
    std::fprintf(stderr, "Uplift: another updater is running\n");
    uplift::StartAgentIfNoneRuns();
    return 0;
  }
  EndSignals endSignals;
  std::set_terminate([] {
    uplift::EnsureKickoff();
    std::abort();
  });
  int rc = 1;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Uplift: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Uplift: an unknown fault\n");
  }
  // Every end of the updater starts Kickoff, but for a missing install folder (nothing to start).
  uplift::EnsureKickoff();
  return rc;
}
