/*
 * Hosts the backup agent's message window: it builds the session, the backup engine, the restore
 * manager, the tray and the popup, and turns window messages, timers, copy-data commands and tray
 * choices into calls on them. Results of background work come back as posted messages and are
 * handled on the loop. AwaitServer runs a server call on a thread while the loop keeps serving, so
 * other handlers can run in the middle of a waiting one; Defer and WhenFree queue what must not.
 * Create comes first, and OnDestroy stops the work before the members go.
 */
#include "DataBackup/Steward/host/StewardWnd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/engine/RunWiring.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/host/CopyData.h"
#include "DataBackup/Steward/host/UpdateCheck.h"
#include "DataBackup/Steward/restore/LoginUpkeep.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/VoSyncManager.h"
#include "DataBackup/Steward/ui/LoginDialog.h"
#include "DataBackup/Steward/ui/SplashScreen.h"
#include "DataBackup/Steward/ui/TaskbarNotifier.h"
#include "DataBackup/Steward/ui/TrayMenu.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "common/FileLog.h"
#include "common/Heartbeat.h"
#include "common/InstallFolder.h"
#include "platform/autostart.h"
#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/power.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/winpath.h"

namespace steward {

namespace fs = std::filesystem;

namespace {

// Posts to the console's window when it runs; drops the message otherwise.
class ConsolePoster final : public MessagePoster {
 public:
  bool Post(uint32_t message, uint64_t wParam, int64_t lParam) override {
    return plat::bus::PostToClass(kConsoleClass, message, wParam, lParam);
  }
};

void CloseWatchdog() {
  if (auto w = plat::bus::FindByTitle(kWatchdogTitle)) plat::bus::PostClose(*w);
}

void QuitConsole() {
  if (auto c = plat::bus::FindByClass(kConsoleClass)) plat::bus::PostQuit(*c);
}

// Only the install folder is checked here; a program that is absent from it shows up when it is
// spawned.
std::optional<fs::path> InstallProgram(const char* name) {
  auto folder = vo::InstallHostFolder();
  if (!folder) return std::nullopt;
  return *folder / name;
}

fs::path OwnFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Without an install folder the path is empty, and it goes to the profile reader with a default
// beside it.
fs::path UpdateIni() {
  auto folder = vo::InstallHostFolder();
  return folder ? *folder / "Update.ini" : fs::path();
}

// The time text of a finished run: before 13:00 the morning form with 24-hour digits, from
// 13:00 the afternoon form with the hour less 12.
std::string BackupEndTime(const plat::LocalTime& t) {
  if (t.hour <= 12) return fmt::format("{:04}-{:02}-{:02} 오전 {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
  return fmt::format("{}-{:02}-{:02} 오후 {:02}:{:02}", t.year, t.month, t.day, t.hour - 12, t.minute);
}

// The session's login for the dialog: the reply's code only reaches the log.
class SessionLogin final : public ui::LoginService {
 public:
  using Await = std::function<void(const std::function<void()>&)>;
  SessionLogin(AgentSession& s, Await await) : s_(s), await_(std::move(await)) {}
  std::string Login(const std::string& userId, const std::string& password) override {
    std::string code;
    // The code is written through a reference to a local, so an Await must not return before the
    // call has finished. AwaitServer meets this by joining its thread.
    await_([&] { code = s_.LoginUser(userId, password); });
    LogLine("Login:" + code);
    if (!code.empty() && code[0] == '#') LogLine("Login Fail:" + code);
    return code;
  }

 private:
  AgentSession& s_;
  Await await_;
};

// The splash window while a snapshot rebuilds the job tables. The rebuild runs on the thread of
// an awaited server call; the window lives on the loop, where each step is handed.
class HostSplash final : public SnapshotSplash {
 public:
  using OnLoop = std::function<void(std::function<void()>)>;
  // The State is shared because each step is queued and may run after the splash object itself is
  // gone. Every step holds its own reference, and the destructor hands over the last one held
  // here.
  HostSplash(plat::Loop& loop, plat::ui::Ui& ui, const HostEnv& env, OnLoop onLoop)
      : state_(std::make_shared<State>(loop, ui, env)), onLoop_(std::move(onLoop)) {}
  ~HostSplash() override {
    onLoop_([state = std::move(state_)] {});  // the window goes on the loop
  }
  void Show() override {
    onLoop_([s = state_] {
      auto& m = s->Model();
      m.Create();
      if (s->env.splashView) s->view = s->env.splashView(m);
      m.SetTextRect({5, 10, 325, 60});
      m.SetTextColour(vo::RGB(255, 255, 255));
      // No fade-in: the display is not served while the rebuild's call is awaited, so it shows at
      // once, drawn now.
      m.SetStyle(m.StyleBits() & ~ui::CSplashScreenEx::kFadeIn);
      m.Show();
      s->Draw();
      if (s->env.note) s->env.note("splash " + m.Text());
    });
  }
  void SetText(const std::string& text) override {
    onLoop_([s = state_, text] {
      s->Model().SetText(text);
      s->Draw();
    });
  }
  void Hide() override {
    onLoop_([s = state_] {
      auto& m = s->Model();
      m.Hide();
      if (s->env.note) s->env.note("splash end " + m.Text());
    });
  }

 private:
  struct State {
    State(plat::Loop& l, plat::ui::Ui& u, const HostEnv& e) : loop(l), ui(u), env(e) {}
    ~State() {
      view.reset();  // the view before its model
      model.reset();
    }
    // The model is made on first use, inside a step on the loop; the constructor of HostSplash
    // runs on the thread of the server call and must not make it.
    ui::CSplashScreenEx& Model() {
      if (!model) model.emplace(loop, ui);
      return *model;
    }
    void Draw() {
      if (model && model->Host()) model->Host()->Redraw();
      if (env.drawPending) env.drawPending();
    }
    plat::Loop& loop;
    plat::ui::Ui& ui;
    // Held by reference, so the HostEnv must outlive the queued steps; it is the window's own
    // env_.
    const HostEnv& env;
    std::optional<ui::CSplashScreenEx> model;
    std::shared_ptr<void> view;
  };
  std::shared_ptr<State> state_;
  OnLoop onLoop_;
};

// The shutdown question's events go to the engine's event log.
class SessionEvents final : public ui::SystemOffEvents {
 public:
  SessionEvents(AgentSession& s, std::function<void()> send) : s_(s), send_(std::move(send)) {}
  void WriteBackupLog(int type, const std::string& text, int error) override {
    // A failed write to the event log is only logged, so it cannot break off the shutdown dialog
    // that reports the event.
    try {
      steward::WriteBackupLog(s_, type, text, error);
    } catch (const std::exception& e) {
      LogLine(std::string("WriteBackupLog: ") + e.what());
    }
  }
  void SendBackupLogs() override { send_(); }

 private:
  AgentSession& s_;
  std::function<void()> send_;
};

// Used when the host supplies no prompt: the false answer counts as a cancelled dialog, so a login
// that needs the user cannot go on.
class NoPrompt final : public ui::LoginPrompt {
 public:
  bool Prompt(ui::LoginDialogModel&) override { return false; }
};

}  // namespace

std::string FormatBackupEndTime(const plat::LocalTime& t) { return BackupEndTime(t); }

// True means that an entry is in place, either found or just written. TryLogin passes false, so an
// entry that the user has changed is not overwritten at each login attempt.
bool CreateStartupShortcut(bool replace) {
  if (!replace && plat::autostart::Exists(kStartupEntryId)) return true;  // an existing entry stays
  auto folder = vo::InstallHostFolder();
  if (!folder) return false;
  plat::autostart::Entry e;
  e.name = "Vaultory";
  e.comment = "Vaultory 바로가기";
  // The entry starts the same program that OnUpdate spawns, not the agent itself.
  e.program = *folder / kUpdaterProgram;
  e.workDir = *folder;
  return plat::autostart::Write(kStartupEntryId, e);
}

CStewardWnd::CStewardWnd(plat::Loop& loop, HostEnv env) : loop_(loop), env_(std::move(env)) {}

// Destroy comes first because OnDestroy still needs the session and the engine to stop work and
// send the last rows. The resets then take the users before what they use: the event sink, the
// restore manager and the engine hold the session, so it goes after them.
CStewardWnd::~CStewardWnd() {
  if (window_ && window_->Alive()) Destroy();
  systemOffEvents_.reset();
  popup_.reset();
  restore_.reset();
  engine_.reset();
  session_.reset();
  tray_.reset();
}

plat::ui::Ui& CStewardWnd::Ui() { return env_.ui != nullptr ? *env_.ui : plat::ui::DefaultUi(); }

// Turns false as soon as destroying_ is set, before the window is gone. Code that has waited in
// AwaitServer or a dialog must ask again, since a close may have been handled meanwhile.
bool CStewardWnd::Alive() const { return window_ && window_->Alive() && !destroying_; }

bool CStewardWnd::Create() {
  window_ = std::make_unique<plat::Window>(loop_, kAgentTitle);
  if (!window_->Create()) {
    window_.reset();
    return false;
  }
  // Needs the handle, so it follows the window's creation. The engine and the disk-full handler
  // keep raw pointers to this poster.
  poster_ = std::make_unique<WindowHandlePoster>(window_->Handle());
  console_ = std::make_unique<ConsolePoster>();
  window_->OnTimer([this](uint32_t id) { OnTimer(id); });
  window_->OnCopyData([this](uint64_t cmd, std::span<const uint8_t> data) { return OnCopyData(cmd, data); });
  window_->OnDestroy([this] { OnDestroy(); });
  // Wraps handlers that have no result of their own, so that their message is answered with 0. The
  // end-of-session query is registered directly because its reply matters.
  auto on = [this](uint32_t msg, std::function<void(uint64_t, int64_t)> f) {
    window_->On(msg, [f = std::move(f)](uint64_t w, int64_t l) -> int64_t {
      f(w, l);
      return 0;
    });
  };
  on(kMsgBackupEnd, [this](uint64_t w, int64_t) { OnBackupEnd(w); });
  on(kMsgManualBackupFail, [this](uint64_t w, int64_t) {
    // The reasons of the failure, when the engine knows them, follow a line each.
    const std::string reason = engine_->m_strRunFailReason.Get();
    if (w != 0) {
      if (!IsQor()) Popup(WithReasons("즉시백업 실패 잠시 후\n\r다시시도 하세요.", reason));
    } else {
      Popup(WithReasons("백업 실패 잠시 후\n\r다시시도 하세요.", reason));
    }
    LogLine("OnManualBackupFail" + (reason.empty() ? std::string() : " " + reason));
  });
  on(kMsgBackupCancel, [this](uint64_t, int64_t) {
    if (!IsQor()) Popup("백업 취소 되었습니다.");
    LogLine("OnBackupCancel");
  });
  on(kMsgRestoreEnd, [this](uint64_t, int64_t) {
    Popup("복원 완료 되었습니다.");
    LogLine("OnRestoreEnd");
  });
  on(kMsgRestoreFail, [this](uint64_t, int64_t) {
    const std::string reason = restore_->FailReason();
    Popup(WithReasons("복원 실패 하였습니다.", reason));
    LogLine("OnRestoreFail" + (reason.empty() ? std::string() : " " + reason));
  });
  on(kMsgRestoreCancel, [this](uint64_t, int64_t) {
    Popup("복원취소 하였습니다.");
    LogLine("OnRestoreCancel");
  });
  on(kMsgScheduleBackupStart, [this](uint64_t, int64_t) {
    if (!IsQor()) Popup("(LedgeraPro)\n\r스케줄 백업 중입니다.\n\r컴퓨터 종료 하지 마세요.");
  });
  on(kMsgDupLogout, [this](uint64_t, int64_t) {
    // A logout opens the login dialog and makes server calls of its own, so it is not started
    // inside another call's wait; WhenFree queues it until that call has ended.
    WhenFree([this] {
      Popup(session_->GetLastError());
      Logout(true);
      LogLine("OnDupLogout");
    });
  });
  on(kMsgUploadSpeed, [this](uint64_t w, int64_t) {
    Popup(fmt::format("인터넷 업로드 속도가 초당 {} kb 입니다.\r\n전송시간이 오래 걸릴수 있습니다.", static_cast<int32_t>(w)));
  });
  on(kMsgRetryFtp, [this](uint64_t, int64_t) { window_->SetTimer(TIMER_RETRY_FTP, 30000); });
  on(kMsgWebBackupStart, [this](uint64_t, int64_t) {
    if (!IsQor()) Popup("웹 선택백업 시작합니다.", 10000);
  });
  on(kMsgCancelAgentKill, [](uint64_t, int64_t) { plat::bus::PostToTitle(kWatchdogTitle, kMsgCancelAgentKill, 1, 0); });
  on(kMsgScrapShutdown, [this](uint64_t, int64_t) {
    LogLine("OnScrapShutDown");
    engine_->AskScheduleToday();  // the answer comes back as kMsgScheduleTodayDone
  });
  on(kMsgScheduleTodayDone, [this](uint64_t dueToday, int64_t) {
    if (dueToday != 0) {
      SystemEvent("스크랩핑 원도우 종료 취소");
    } else {
      SystemEvent("스크랩핑 원도우 종료");
      // Set before the shutdown is requested, so that OnQueryEndSession lets the session end
      // without putting its question and UpdateInhibitor takes no lock.
      session_->m_bSelfShutdown = 1;
      session_->ShutDownWindows();
    }
  });
  on(kMsgWebLogout, [this](uint64_t, int64_t) { WhenFree([this] { Logout(true); }); });
  on(kMsgBackupShutdownRetry, [this](uint64_t, int64_t) {
    LogLine("OnBackupShutdownRetry call");
    Popup("백업 실패 \n\r 잠시후 다시 백업 합니다", 60000);
    window_->SetTimer(TIMER_BACKUP_SHUTDOWN, 60000);
  });
  on(kMsgTrayNotify, [this](uint64_t w, int64_t l) { OnTrayNotify(w, l); });
  on(kMsgUploadProgress, [this](uint64_t w, int64_t l) { OnUploadProgress(w, l); });
  on(kMsgDownloadProgress, [this](uint64_t w, int64_t l) { restore_->OnDownloadProgress(l, static_cast<double>(w)); });
  // Queued during a wait, because a lost session makes OnPollDone log out and show the login
  // dialog.
  on(kMsgPollDone, [this](uint64_t w, int64_t) { WhenFree([this, w] { OnPollDone(static_cast<int32_t>(w)); }); });
  on(kMsgDeferred, [this](uint64_t, int64_t) { RunDeferred(); });
  on(kMsgDiskFull, [this](uint64_t, int64_t) {
    LogLine(fmt::format("disk full: rows dropped {}, lines dropped {}", DroppedLogRows(), U_LOG::Instance().Dropped()));
    if (!IsQor()) Popup(kDiskFullText, 60000);
  });
  // The agent stays, and asks again at the next end of the session.
  on(kMsgPowerRefused, [this](uint64_t powerOff, int64_t) {
    Popup(powerOff != 0 ? kPowerOffRefusedText : kRestartRefusedText, 60000);
  });
  on(kMsgManualStartDecided, [this](uint64_t end, int64_t) {
    // Ends of manual starts matter here only while the waiting notice has been shown. With two
    // starts waiting, the first end leaves one, so the flag stays true and the second end is
    // announced as well.
    if (!manualWaitShown_) return;
    manualWaitShown_ = engine_->ManualStartsWaiting() > 0;
    if (end == kManualStarted) {
      Popup(kManualStartedText);
    } else if (end == kManualBusy) {
      // When nothing was started, the popup is hidden only if it still carries the waiting text; a
      // later notice that replaced it is left alone.
      Popup(kManualBusyText);
    } else if (end == kManualNothing && popup_ && popup_->Text() == kManualWaitText) {
      popup_->Hide();
    }
  });
  on(kMsgTaskbarCreated, [this](uint64_t, int64_t) {
    if (tray_) tray_->OnTaskbarCreated();
  });
  on(plat::kMsgShow, [](uint64_t, int64_t) {});
  // The reply is the decision: 1 lets the session end, 0 refuses.
  window_->On(kMsgQueryEndSession, [this](uint64_t w, int64_t) -> int64_t { return OnQueryEndSession(w != 0) ? 1 : 0; });
  if (env_.advanceClock) {
    on(kMsgAdvanceClock, [this](uint64_t w, int64_t) {
      env_.advanceClock(w);
      loop_.Wake();
    });
  }
  if (OnCreate() != 0) {
    Destroy();
    return false;
  }
  return true;
}

// Builds the parts in order of dependence: the log and its handlers, the tray, the session, then
// the engine and the restore manager that use the session, then the popup. Timers and the login
// come last, because TryLogin already serves the loop while it waits and handlers may then run
// against any of these parts.
int CStewardWnd::OnCreate() {
  m_bLogin = false;
  // The trace log opens (and empties) Backup.log in the install folder.
  std::string folder = env_.logFolder;
  if (folder.empty()) {
    if (auto f = vo::InstallHostFolder()) folder = f->string();
  }
  U_LOG::Instance().Write("---------------------START LOG------------------------", folder);
  // What a full disk keeps out is dropped; the user is told (once a series) from the loop.
  SetDiskFullHandler([poster = poster_.get()] { poster->Post(kMsgDiskFull, 0, 0); });
  U_LOG::Instance().SetNoSpaceHandler([] { NoteDiskFull(); });
  // The product synchronisation's own lines (refused product folders among them) go to Backup.log.
  VaultorySync::SetSyncLogSink([](const std::string& line) { LogLine(line); });
  if (env_.onWindow) env_.onWindow(window_->Handle());

  tray_ = std::make_unique<ui::StewardTray>(Ui(), (OwnFolder() / "Steward.png").string());
  tray_->OnCommand([this](int id) { OnTrayCommand(id); });

  SessionOptions so;
  so.clock = env_.clock;
  so.sleeper = env_.sleeper;
  so.power = env_.power;
  so.powerRefused = [poster = poster_.get()](bool powerOff) { poster->Post(kMsgPowerRefused, powerOff ? 1 : 0, 0); };
  so.client.clock = env_.clock;
  so.client.sleeper = env_.sleeper;
  // One flag shared with the session's client: AwaitServer and OnDestroy raise it so that a close
  // does not have to sit out a slow network call.
  so.client.cancel = serverCancel_;
  so.snapshotCheck = [this](AgentSession& s, const std::string& stamp, bool& rebuilt) {
    // The check runs inside an awaited call, so its steps are deferred with anytime set. Without
    // that they would wait for the end of the very call they are to illustrate.
    HostSplash splash(loop_, Ui(), env_, [this](std::function<void()> step) { Defer(std::move(step), true); });
    return CheckSnapshot(s, stamp, rebuilt, &splash);
  };
  session_ = std::make_unique<AgentSession>(so);

  RunHooks hooks;
  hooks.uploadSyncTable = [](AgentSession& s) { UploadSnapshot(s); };
  hooks.startSyncTable = [](AgentSession& s) { return StartSnapshotUpload(s); };
  hooks.console = console_.get();
  hooks.library = env_.sevenZip;
  engine_ = std::make_unique<BackupEngine>(session_.get(), poster_.get());
  WireRun(*engine_, hooks);
  // Called before any timer or login, so no run of this process can be open yet. The same holds
  // for the restores closed further down.
  engine_->CloseLeftOpenRuns();

  RestoreOptions ro;
  ro.sevenZip = env_.sevenZip;
  if (env_.openFolder) ro.openFolder = env_.openFolder;
  restore_ = std::make_unique<RestoreManager>(ro);
  restore_->SetSession(session_.get());
  restore_->SetWindows(poster_.get(), console_.get());
  restore_->CloseLeftOpenRestores();
  RemoveSnapshotLeftovers();

  popup_ = std::make_unique<ui::CTaskbarNotifier>(loop_, Ui());
  popup_->Create();
  popup_->SetSkin(ui::CTaskbarNotifier::kSkinWidth, ui::CTaskbarNotifier::kSkinHeight);
  if (env_.popupView) popupView_ = env_.popupView(*popup_);  // the skin's own size and drawing
  popup_->SetTextColours(vo::RGB(80, 80, 80), vo::RGB(80, 80, 80));

  session_->m_nLoginLevel = 20;

  m_strLocalVersion = plat::profile::GetString(UpdateIni(), "VERSION", "Version", "");
  std::string started = "프로그램시작 Ver:" + m_strLocalVersion;
  WriteEventLog(*session_, 0, started);
  // Recorded without sending: nobody is logged in yet.
  SystemEvent(started, 0, false);

  MakeSharedBlocks();
  // Follows MakeSharedBlocks because the write goes to the heartbeat block by name, which should
  // exist by then.
  ResetHeartbeat();
  window_->SetTimer(TIMER_HEARTBEAT, 120000);
  window_->SetTimer(TIMER_INHIBIT, 5000);

  // The watchdog is started unless Update.ini has the value 1 under WATCH, Type. It is spawned
  // detached, so it does not depend on this process staying up.
  if (plat::profile::GetString(UpdateIni(), "WATCH", "Type", "") != "1") {
    if (auto warden = InstallProgram(kWatchdogProgram)) {
      plat::SpawnOptions opt;
      opt.workDir = warden->parent_path();
      opt.nullStdio = true;
      plat::SpawnDetached(*warden, {}, opt);
      session_->Sleeper().SleepMs(200);
    }
  }

  TryLogin();
  // TryLogin closes the agent when the login dialog is cancelled; the update check is then left
  // out.
  if (Alive()) CheckAutoUpdate();
  return 0;
}

// ------------------------------------------------------------------ small helpers

bool CStewardWnd::IsQor() {
  // When the type cannot be read the answer is false, so notices are shown rather than suppressed.
  try {
    return session_->GetProType() == "QOR";
  } catch (const std::exception& e) {
    LogLine(std::string("GetProType: ") + e.what());
    return false;
  }
}

// Writes the row first and sends afterwards, so a row is kept locally even when the server cannot
// be reached. With send true this waits in AwaitServer and other handlers may run before it
// returns; callers that must not be interleaved, such as OnDestroy, pass false.
void CStewardWnd::SystemEvent(std::string_view text, int error, bool send) {
  try {
    WriteBackupLog(*session_, kLogSystem, text, error);
  } catch (const std::exception& e) {
    LogLine(std::string("WriteBackupLog: ") + e.what());
  }
  if (send) AwaitServer([this] { SendBackupLogs(*session_); });
}

// The host's note is made even before the popup exists. A time of 0 is passed for the notice that
// has to stay until something replaces it.
void CStewardWnd::Popup(const std::string& text, uint32_t ms) {
  if (env_.note) env_.note("popup " + text);
  if (popup_) popup_->Show(text, ms);
}

// While a backup runs the engine cancels the backup-then-shutdown request: the user is told that,
// not that the computer will be turned off.
void CStewardWnd::PopupBackupThenShutdown() {
  Popup(session_->IsBackUping() ? "현재 백업 진행중 입니다.\r\n백업후 컴퓨터 종료 취소 되었습니다."
                                : "백업시작합니다.\r\n완료후 컴퓨터 종료 합니다.");
}

void CStewardWnd::MakeSharedBlocks() {
  // A block that cannot be made is said once (until it is made); no room for it is told as a full
  // disk. The agent goes on without it: readers see zeros, the watchdog no heartbeat.
  bool noSpace = false;
  // Each block has its own flag, set by the first failure and cleared by a success. The heartbeat
  // timer retries every two minutes, so a lasting failure gives one log line, while a failure
  // after a success is told anew. The full-disk notice follows the same rhythm, since noSpace is
  // set only past the early return.
  auto say = [&](bool& told, const char* what, int err) {
    if (told) return;
    told = true;
    LogLine(fmt::format("{} cannot be created: {}", what, std::strerror(err)));
    noSpace = noSpace || plat::IsNoSpace(err);
  };
  int err = 0;
  if (CreateProgressBlock(kProgressBlockName, &err))
    progressTold_ = false;
  else
    say(progressTold_, "VoZipArchive: the progress block", err);
  if (!heartbeat_) {
    heartbeat_ = vo::CreateHeartbeat(vo::kHeartbeatName, &err);
    // EEXIST counts as made, since a block of that name is there. heartbeat_ stays empty, though,
    // so the next tick tries again.
    if (heartbeat_ || err == EEXIST)
      heartbeatTold_ = false;
    else
      say(heartbeatTold_, "VoHeartbeat: the heartbeat block", err);
  }
  if (noSpace) NoteDiskFull();
}

// Reads the record before writing it so that the fields other than the counter keep their values.
// It runs on the loop, so a loop that is stuck stops resetting the counter.
void CStewardWnd::ResetHeartbeat() {
  vo::HeartbeatRecord r;
  vo::ReadHeartbeat(vo::kHeartbeatName, &r);
  r.counter = 0;
  vo::WriteHeartbeat(vo::kHeartbeatName, r);
}

// Queues an action for the loop and may be called from another thread, as the splash steps do.
// With anytime set the action may run in the middle of an awaited server call, so it must not rely
// on that call's result.
void CStewardWnd::Defer(std::function<void()> action, bool anytime) {
  {
    std::lock_guard<std::mutex> lock(deferredLock_);
    deferred_.push_back({std::move(action), anytime});
  }
  // Posted after the lock is released, since RunDeferred takes the same lock.
  poster_->Post(kMsgDeferred, 0, 0);
}

void CStewardWnd::RunDeferred() {
  // One message empties as much of the queue as it can; the messages of actions already run find
  // nothing and return.
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(deferredLock_);
      // While a server call is awaited only what may run then; the rest waits for its end.
      auto it = deferred_.begin();
      // During a wait an anytime action may overtake earlier ones. With A ordinary and B anytime
      // in the queue, B runs now and A stays until the wait is over.
      if (awaiting_ > 0) it = std::find_if(it, deferred_.end(), [](const DeferredAction& a) { return a.anytime; });
      if (it == deferred_.end()) return;
      if (!it->anytime && !Alive()) return;
      // Taken out of the queue and run without the lock, because an action may defer another one
      // or wait for the server and so come back into this method.
      action = std::move(it->run);
      deferred_.erase(it);
    }
    action();
  }
}

void CStewardWnd::WhenFree(std::function<void()> action) {
  // awaiting_ is changed on the loop's thread, so this test is meant for callers on that thread;
  // another thread should use Defer.
  if (awaiting_ > 0) {
    Defer(std::move(action));
  } else {
    action();
  }
}

// Runs the call on a thread of its own and returns only after joining it, so callers may capture
// locals by reference. awaiting_ counts the nested waits and holds back timers and queued actions;
// callsRunning_ counts the calls still executing, which SendClosingRows watches. Since the loop
// runs meanwhile, the agent may be closed on return, and callers test Alive or Ending before they
// go on.
void CStewardWnd::AwaitServer(const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  ++awaiting_;
  ++callsRunning_;
  std::thread worker([&] {
    try {
      call();
    } catch (...) {
      // An exception must not leave the thread, as that would terminate the process; it is kept
      // and thrown again on the loop's thread after the join.
      error = std::current_exception();
    }
    done = true;
    --callsRunning_;
    loop_.Wake();
  });
  // The loop answers meanwhile. Once the agent is ending (a close, or a signal that ended the
  // loop) the call is cancelled and only its end is awaited.
  while (!done.load() && !Ending()) loop_.RunOnce(std::chrono::milliseconds(100));
  // The flag is not lowered here: once the agent is ending, calls started later are cancelled too,
  // until SendClosingRows clears it for its own sending.
  if (!done.load()) serverCancel_->store(true);
  worker.join();
  // Messages for ordinary actions may have been used up during the wait without running them. When
  // the outermost wait ends a fresh message is posted, or those actions would sit until the next
  // Defer.
  if (--awaiting_ == 0 && window_ && window_->Alive()) {
    std::lock_guard<std::mutex> lock(deferredLock_);
    if (!deferred_.empty()) poster_->Post(kMsgDeferred, 0, 0);
  }
  if (error) std::rethrow_exception(error);
}

void CStewardWnd::StopLoginTimers() {
  // The heartbeat and shutdown-lock timers are not in the list, because they run with or without a
  // login.
  for (uint32_t id : std::initializer_list<uint32_t>{TIMER_SCH, 2, TIMER_AUTO_UPDATE, TIMER_CHECK_WEB_BACKUP}) window_->KillTimer(id);
}

// ------------------------------------------------------------------ timers

void CStewardWnd::OnTimer(uint32_t id) {
  // While a server call is awaited only the heartbeat and the shutdown lock go on; another timer
  // acts once, when the call has ended, so that no tick (a schedule's minute) is lost.
  if (awaiting_ > 0 && id != TIMER_HEARTBEAT && id != TIMER_INHIBIT) {
    // The set lets one held entry per timer into the queue: three ticks of one timer during a long
    // call lead to a single run afterwards.
    if (heldTimers_.insert(id).second) {
      Defer([this, id] {
        // Removed before the handler runs, so that a tick arriving during a wait inside that
        // handler can be held again.
        heldTimers_.erase(id);
        OnTimer(id);
      });
    }
    return;
  }
  if (id != TIMER_HEARTBEAT && id != TIMER_INHIBIT) LogLine(fmt::format("OnTimer Start ID:{}", id));
  switch (id) {
    case TIMER_INHIBIT:
      UpdateInhibitor();
      break;
    case TIMER_HEARTBEAT:
      MakeSharedBlocks();  // what a full disk kept out at the start
      ResetHeartbeat();
      break;
    case TIMER_SCH:
      ResetHeartbeat();
      if (m_bLogin) {
        LogLine("CheckSch Start");
        LogLine("StopSchTimer");
        // Stopped during the tick and set again after it, so the two minutes count from the end of
        // OnTick and ticks do not pile up behind a slow one.
        window_->KillTimer(TIMER_SCH);
        engine_->OnTick();
        LogLine("StartSchTimer");
        window_->SetTimer(TIMER_SCH, 120000);
        LogLine("CheckSch end");
      }
      // Between runs, what the last run's workers freed goes back to the system.
      if (!session_->IsBackUping() && !restore_->IsRunning() && !session_->IsRestoreing()) plat::ReleaseFreeMemory();
      break;
    case TIMER_AUTO_UPDATE:
      // OnUpdate makes a similar test, but asking here also spares the server query while work is
      // going on.
      if (!session_->IsBackUping() && !restore_->IsRunning() && !session_->IsRestoreing()) {
        LogLine("자동업데이트 CheckAutoUpdate");
        CheckAutoUpdate();
      }
      break;
    case TIMER_RETRY_LOGIN_OK:
      // Killed before LoginOk, which sets the same timer again when the sync fails; in the other
      // order the new timer would be lost.
      window_->KillTimer(TIMER_RETRY_LOGIN_OK);
      LoginOk();
      LogLine("Retry Login");
      break;
    case TIMER_RETRY_FTP:
      window_->KillTimer(TIMER_RETRY_FTP);
      LogLine("Retry Ftp");
      break;
    case TIMER_RETRY_LOGIN:
      // One shot as well: TryLogin sets it anew if the server still cannot be reached.
      window_->KillTimer(TIMER_RETRY_LOGIN);
      TryLogin();
      break;
    case TIMER_CHECK_WEB_BACKUP:
      LogLine("CheckWebBackUp");
      engine_->PollServer();  // the answer comes back as kMsgPollDone
      break;
    case TIMER_MANUAL_WAIT:
      window_->KillTimer(TIMER_MANUAL_WAIT);
      // Still undecided: queued behind a request that waits on the server, or waiting itself. The
      // notice stays until the start's end replaces it.
      if (engine_->ManualStartsWaiting() > 0) {
        LogLine("StartManualBackUp: waits for the backup server");
        if (!IsQor()) {
          Popup(kManualWaitText, 0);
          manualWaitShown_ = true;
        }
      }
      break;
    case TIMER_BACKUP_SHUTDOWN:
      window_->KillTimer(TIMER_BACKUP_SHUTDOWN);
      PopupBackupThenShutdown();
      engine_->RequestBackupThenShutdown();
      break;
    default:
      break;
  }
}

// A result of 0 means that the session was lost, and the engine holds the server's code for it.
// Any other result only leaves a row in the event log.
void CStewardWnd::OnPollDone(int32_t result) {
  if (result != 0) {
    WriteEventLog(*session_, 1, "백업실행중");
  } else {
    std::string code = engine_->m_strLostSession.Get();
    std::string text = code == "#130" ? "다른 PC 에서 로그인."
                       : (code == "#100" || code == "#120") ? "사용자 권한이 없습니다."
                                                            : "다른 PC 에서 로그인 되었습니다.";
    LogLine(text);
    Popup(text);
    SystemEvent(text, 1);
    CloseWatchdog();
    Logout(false);
    // Logout(false) leaves the ending to this test. A new login that completed has set m_bLogin
    // and the agent goes on; otherwise the console is told to quit and the window is closed.
    if (!m_bLogin && Alive()) {
      QuitConsole();
      Destroy();
    }
  }
  LogLine("CheckWebBackUp  end");
}

// ------------------------------------------------------------------ messages

void CStewardWnd::OnBackupEnd(uint64_t wParam) {
  std::string when = BackupEndTime(session_->Clock().Local());
  // wParam 1 selects the wording for a backup started by hand.
  std::string text = wParam == 1 ? fmt::format("[{}]\r\n\r\n즉시 백업 완료 하였습니다.", when)
                                 : fmt::format("[{}]\r\n\r\n백업 완료 하였습니다.", when);
  if (!IsQor()) Popup(text);
  LogLine("OnBackupEnd");
}

void CStewardWnd::OnTrayNotify(uint64_t wParam, int64_t lParam) {
  if (wParam == static_cast<uint64_t>(kTrayIconId)) {
    if (lParam == kWmLButtonDblClk) OnTrayCommand(ui::ID_TRAY_OPEN);
    return;  // the menu is the tray kit's own
  }
  if (wParam == 0) {
    Popup("Vaultory 오류입니다. 재설치 하세요");
    Ui().ShowMessageBox("", "Vaultory DB 오류 입니다. 반드시 재설치 해야 합니다.", plat::ui::Buttons::Ok);
    LogLine("OnReInstall");
  }
}

void CStewardWnd::OnUploadProgress(uint64_t percent, int64_t key) {
  // A key no longer in the engine's map is ignored. After 100 has removed the entry, a late 97 for
  // the same key therefore cannot mark the upload slot as busy again.
  auto item = engine_->FindUploadMap(static_cast<int32_t>(key));
  if (!item) return;
  // Runs as one read-modify-write, so the other slots keep the figures that their workers wrote.
  ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
    auto& slot = m.slots[kUploadSlot];
    slot.state = 1;
    slot.JobSeq = item->JobSeq;
    slot.JobDetailSeq = item->JobDetailSeq;
    slot.percent = static_cast<double>(percent);
  });
  // The entry is erased after the slot has been written, because the sequence numbers above come
  // from it.
  if (percent == 100) engine_->EraseUploadMap(static_cast<int32_t>(key));
}

// ------------------------------------------------------------------ copy-data commands

int64_t CStewardWnd::OnCopyData(uint64_t command, std::span<const uint8_t> data) {
  switch (command) {
    case COPYDATA_START_BACKUP:
    case COPYDATA_START_WEB_BACKUP: {
      // A login counts only once LoginOk has finished; until then start commands are dropped with
      // the same reply of 0.
      if (!m_bLogin) return 0;
      auto list = ParseBackupList(data);
      if (!list) {
        LogLine(fmt::format("COPYDATA {}: payload of {} bytes refused", command, data.size()));
        // The reply equals that of an accepted command, so a refused payload can be told apart
        // only in the log.
        return 0;
      }
      engine_->RequestManualBackUp(std::move(*list), command == COPYDATA_START_BACKUP ? 1 : 0);
      // Nothing is shown at once: the notice appears only if the start is still undecided when
      // this timer fires.
      window_->SetTimer(TIMER_MANUAL_WAIT, kManualWaitNoticeMs);
      return 0;
    }
    case COPYDATA_STOP_BACKUP:
      engine_->RequestStopBackUp();
      return 0;
    case COPYDATA_START_RESTORE: {
      if (!m_bLogin) return 0;
      auto seqs = ParseRestoreList(data);
      if (!seqs) {
        LogLine(fmt::format("COPYDATA 3: payload of {} bytes refused", data.size()));
        return 0;
      }
      // Started before the reply (it never waits on the network): the console reads the
      // restore state as soon as its command returns.
      restore_->StartRestore(*seqs);
      return 0;
    }
    case COPYDATA_EXIT:
      return OnCopyDataExit();
    case COPYDATA_LOGOUT:
      // Deferred so that the sender gets its reply first; a logout waits for the server and may
      // open a dialog.
      Defer([this] { Logout(true); });
      return 1;
    case COPYDATA_STOP_RESTORE:
      restore_->StopRestore();
      return 0;
    case COPYDATA_SCH_DB_LOG:
      BuildSchDBLog(*engine_);
      return 0;
    case COPYDATA_CHECK_REMOTE_SOCK:
      LogLine("CheckRemoteSock");
      return 0;
    default:
      return 0;
  }
}

// During a backup the reply is 0 whatever the answer (Yes stops it and ends the agent); a restore
// answered No gives 0; otherwise the tray's exit, with its own question, and 1. The window goes
// only after the reply.
int64_t CStewardWnd::OnCopyDataExit() {
  using plat::ui::Answer;
  using plat::ui::Buttons;
  if (session_->IsBackUping() || engine_->OpenRun() != 0) {
    if (Ui().ShowMessageBox("Vaultory", "현재 백업 진행중 입니다. 그래도 종료 하시겠습니까?", Buttons::YesNo) == Answer::Yes)
      Defer([this] { Destroy(); }, true);
    return 0;
  }
  if (restore_->IsRunning() &&
      Ui().ShowMessageBox("Vaultory", "현재 복원 진행중 입니다. 그래도 종료 하시겠습니까?", Buttons::YesNo) != Answer::Yes)
    return 0;
  // Deferred as anytime, so that a confirmed exit also goes through while a server call is being
  // awaited.
  if (ConfirmExit()) Defer([this] { EndByUser(); }, true);
  return 1;
}

// ------------------------------------------------------------------ tray

void CStewardWnd::OpenConsole() {
  // A running console is brought up instead of starting a second one.
  if (auto c = plat::bus::FindByClass(kConsoleClass)) {
    plat::bus::PostShow(*c);
    return;
  }
  if (auto program = InstallProgram(kConsoleProgram)) {
    plat::SpawnOptions opt;
    opt.workDir = program->parent_path();
    plat::SpawnDetached(*program, {}, opt);
  }
}

void CStewardWnd::SelectBackup() {
  if (plat::bus::FindByClass(kConsoleClass)) {
    plat::bus::PostToClass(kConsoleClass, kMsgSelectBackup);
    return;
  }
  auto program = InstallProgram(kConsoleProgram);
  if (!program) return;
  plat::SpawnOptions opt;
  opt.workDir = program->parent_path();
  if (!plat::SpawnDetached(*program, {}, opt)) return;
  // The new console needs time to make its window, and a message posted earlier would be dropped.
  // The loop is held for at most 20 * 50 ms, one second; if there is still no window, the post
  // below has no target.
  for (int i = 0; i < 20 && !plat::bus::FindByClass(kConsoleClass); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  plat::bus::PostToClass(kConsoleClass, kMsgSelectBackup);
}

void CStewardWnd::OnTrayCommand(int id) {
  using plat::ui::Answer;
  using plat::ui::Buttons;
  switch (id) {
    case ui::ID_TRAY_OPEN:
      if (m_bLogin) OpenConsole();
      break;
    case ui::ID_TRAY_SELECT_BACKUP:
      if (m_bLogin) SelectBackup();
      break;
    case ui::ID_TRAY_FULL_BACKUP:
      // While a run or a restore goes the full backup waits for the schedule's next check after
      // it: the user is told so (unless QOR, as every notice), not left with nothing.
      if (!IsQor()) {
        if (session_->IsBackUping() || engine_->OpenRun() != 0) {
          Popup("현재 백업 진행중 입니다.\r\n전체백업은 백업 완료후 시작합니다.");
        } else if (session_->IsRestoreing() || restore_->IsRunning()) {
          Popup("현재 복원 진행중 입니다.\r\n전체백업은 복원 완료후 시작합니다.");
        }
      }
      // Requested in each case, also after the notice, since the notice promises a start once the
      // current work is over.
      engine_->RequestFullBackup();
      break;
    case ui::ID_TRAY_BACKUP_SHUTDOWN:
      if (!IsQor()) PopupBackupThenShutdown();
      // A request by the user starts the retries from zero. The retry timer makes the same request
      // without this line, so the engine's count goes on across automatic attempts.
      engine_->m_nShutdownRetry = 0;
      engine_->RequestBackupThenShutdown();
      break;
    case ui::ID_TRAY_REMOTE_SUPPORT: {
      std::string page = plat::Setting(kRemoteSupportPageSetting, "");
      // rfind with position 0 is a prefix test, so only http and https pages are handed to the
      // desktop; an empty setting does nothing.
      if (page.rfind("http://", 0) == 0 || page.rfind("https://", 0) == 0) plat::OpenWithDesktop(page);
      break;
    }
    case ui::ID_TRAY_UPDATE:
      OnUpdate();
      break;
    case ui::ID_TRAY_LOGOUT:
      if (Ui().ShowMessageBox("Vaultory",
                              "로그 아웃시 백업 기능 및 자동 로그인 기능도 종료 됩니다.\r\n로그아웃 하시겠습니까?",
                              Buttons::YesNo) == Answer::Yes)
        Logout(true);
      break;
    case ui::ID_TRAY_EXIT:
      OnExit();
      break;
    default:
      break;
  }
}

void CStewardWnd::OnExit() {
  if (ConfirmExit()) EndByUser();
}

bool CStewardWnd::ConfirmExit() {
  return Ui().ShowMessageBox("Vaultory", "종료시 (Ledgera2,Abacor)백업 기능도 종료 됩니다.\r\n정말로 종료 하시겠습니까?",
                             plat::ui::Buttons::YesNo) == plat::ui::Answer::Yes;
}

void CStewardWnd::EndByUser() {
  LogLine("사용자 백업종료");
  // Sent while the window is still alive: after Destroy the wait would cancel the call at once.
  SystemEvent("사용자 백업종료");
  QuitConsole();
  Destroy();
}

// The shutdown lock: held while a backup or restore runs, unless the agent is about to power
// off itself (a backup-then-shutdown run, its own shutdown) or PRO_TYPE is "QOR". The desktop
// shows the reason to a user who asks to power off meanwhile.
void CStewardWnd::UpdateInhibitor() {
  if (env_.inhibitor == nullptr) return;
  bool busy = session_->IsBackUping() || restore_->IsRunning();
  bool hold = busy && session_->m_bSelfShutdown == 0 && engine_->m_bBackupThenShutdown == 0 && !IsQor();
  // Acts only when the wanted state differs from the current one, since the timer calls this every
  // five seconds. The lock can thus lag behind the start or end of a run by up to that long.
  if (hold && !env_.inhibitor->Held()) {
    std::string error;
    if (env_.inhibitor->Hold(GetLastBackupText() + "(현재 백업중)", &error)) {
      SystemEvent("원도우 종료 잠금(백업중)", 0, false);
    } else if (!inhibitFailed_) {
      inhibitFailed_ = true;
      LogLine("shutdown lock: " + error);
    }
  } else if (!hold && env_.inhibitor->Held()) {
    env_.inhibitor->Release();
  }
}

// ------------------------------------------------------------------ end of the session

bool CStewardWnd::OnQueryEndSession(bool canRefuse) {
  // Before the session and the engine are built there is no work to protect, so the session may
  // end.
  if (!session_ || !engine_) return true;
  const bool backingUp = session_->IsBackUping();
  // The question is put only if a refusal is possible, the host has a dialog, and the agent did
  // not bring the shutdown about itself. The false below keeps the session open; the answer
  // arrives later through OnSystemOffChoice.
  if (canRefuse && env_.openSystemOffDialog && session_->m_bSelfShutdown == 0 && engine_->m_bBackupThenShutdown == 0 &&
      !IsQor()) {
    std::string text = GetLastBackupText();
    if (backingUp) text += "(현재 백업중)";
    std::vector<DailySizeEntry> sizes;
    try {
      GetDailyBackupSizes(sizes);
    } catch (const std::exception& e) {
      // The sizes only decorate the question, so it is asked with an empty list when they cannot
      // be read.
      LogLine(std::string("GetDailyBackupSizes: ") + e.what());
    }
    std::vector<ui::DailyBackupSize> days;
    for (const auto& d : sizes) days.push_back({d.day, d.result, d.size});
    // Kept as a member because the dialog stays open after this method has returned and still
    // reports its events here.
    if (!systemOffEvents_) {
      systemOffEvents_ = std::make_unique<SessionEvents>(*session_, [this] {
        AwaitServer([this] { SendBackupLogs(*session_); });
      });
    }
    LogLine("shutdown question: " + text);
    if (env_.note) env_.note("shutdown-dialog " + text);
    env_.openSystemOffDialog(ui::SystemOffDialogModel(text, std::move(days)), *systemOffEvents_,
                             [this](ui::SystemOffChoice c) { OnSystemOffChoice(c); });
    SystemEvent("원도우 종료 버튼 클릭(백업여부 창 보여주기)");
    return false;
  }
  if (backingUp) SystemEvent("백업중 원도우즈 종료");
  LogLine(canRefuse ? "session end: allowed" : "session end: cannot be refused");
  return true;
}

void CStewardWnd::OnSystemOffChoice(ui::SystemOffChoice choice) {
  LogLine("shutdown question answered: " + ui::SystemOffDialogModel::EventText(choice));
  if (env_.note) env_.note("shutdown-choice " + ui::SystemOffDialogModel::ButtonText(choice));
  switch (choice) {
    case ui::SystemOffChoice::BackupThenShutdown:
      // Goes through the tray command so that the notice and the reset of the retry count are the
      // same on both ways.
      OnTrayCommand(ui::ID_TRAY_BACKUP_SHUTDOWN);
      break;
    case ui::SystemOffChoice::ShutDown:
      session_->ShutDownWindows();
      break;
    case ui::SystemOffChoice::Restart:
      session_->RestartWindows();
      break;
    case ui::SystemOffChoice::Cancel:
      break;
  }
}

// ------------------------------------------------------------------ end

// A run or a restore in progress is stopped and its workers joined before the window goes, so
// the run is closed as cancelled and nothing runs on a destroyed engine.
void CStewardWnd::StopWork() {
  // The order matters: the queue is emptied first, or a waiting start could begin after the stop.
  // Then the running backup is asked to stop, the control side is left to settle, and the threads
  // are stopped last.
  if (engine_) {
    engine_->DropControlRequests();  // what is queued never starts
    if (session_->IsBackUping()) engine_->RequestStopBackUp();
    engine_->WaitControlIdle();
    engine_->StopThreads();
  }
  if (restore_ && restore_->IsRunning()) {
    restore_->StopRestore();
    // Stopping is only a request; the wait makes sure that the restore no longer uses the session
    // when the members are reset.
    restore_->Wait();
  }
}

void CStewardWnd::Destroy() {
  // Calling this again is harmless. The flag is raised before the window goes, so Alive is already
  // false for whatever the destruction sets off.
  if (!window_ || destroying_) return;
  destroying_ = true;
  window_->Destroy();
}

void CStewardWnd::OnDestroy() {
  // Set here too, because the window can also be destroyed without passing through Destroy.
  destroying_ = true;
  if (env_.onEnding) env_.onEnding();
  serverCancel_->store(true);  // the server calls under way end now
  if (session_) {
    // Stopping comes before the closing rows, so that what the cancelled run writes about its end
    // can still be sent with them.
    StopWork();
    WriteEventLog(*session_, 6, "프로그램 종료");
    SystemEvent("프로그램 종료", 0, false);
    SendClosingRows();
  }
  if (env_.inhibitor) env_.inhibitor->Release();
  if (tray_) tray_->HideIcon();
  if (popup_) popup_->Hide();
  LogLine("백업서비스 종료");
  // Removed after the last log line, as both handlers lead back to the poster of this window.
  U_LOG::Instance().SetNoSpaceHandler(nullptr);
  SetDiskFullHandler(nullptr);
  if (env_.onDestroyed) env_.onDestroyed();
}

// The closing rows go once every other call has ended, within a short bound of their own; then
// every call stays cancelled.
void CStewardWnd::SendClosingRows() {
  using namespace std::chrono;
  // Applies to calls still under way on other threads, which have just been told to cancel.
  auto until = steady_clock::now() + milliseconds(kClosingCallsEndMs);
  while (callsRunning_.load() > 0 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  if (callsRunning_.load() > 0) return;  // a call that ignores the cancel: nothing more is sent
  // Lowered only when no other call is running; otherwise a call that was meant to end would take
  // heart and continue.
  serverCancel_->store(false);
  std::atomic<bool> done{false};
  // AwaitServer cannot be used here: with the agent ending it would raise the cancel flag at once
  // and the rows would not go out.
  std::thread worker([&] {
    try {
      SendBackupLogs(*session_);
    } catch (const std::exception& e) {
      LogLine(std::string("SendBackupLogs: ") + e.what());
    }
    done = true;
  });
  until = steady_clock::now() + milliseconds(kClosingRowsBoundMs);
  while (!done.load() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  // Raised before the join, so that a sending which overran its time breaks off instead of holding
  // up the exit.
  serverCancel_->store(true);
  worker.join();
}

// Wider than destroying_: a signal that ends the loop counts as well, even while the window still
// stands.
bool CStewardWnd::Ending() const { return destroying_ || loop_.QuitRequested(); }

// ------------------------------------------------------------------ login and logout

void CStewardWnd::TryLogin() {
  CreateStartupShortcut(false);
  LogLine("로그인 시도");
  // Stays -1 when AutoLogin throws, which leads to the default case and so to the login dialog.
  int r = -1;
  AwaitServer([&] {
    try {
      r = session_->AutoLogin();
    } catch (const std::exception& e) {
      LogLine(std::string("AutoLogin: ") + e.what());
    }
  });
  if (!Alive() || Ending()) return;
  bool knownId = !session_->GetUserId().empty();
  switch (r) {
    case 1:
      LogLine("자동 로그인 성공 ID: " + session_->GetUserId());
      LoginOk();
      return;
    case -2:
      // Only an unreachable server is retried by itself, once a minute; the cases below need the
      // user.
      window_->SetTimer(TIMER_RETRY_LOGIN, 60000);
      if (!IsQor()) Popup("서버연결 실패하였습니다.\n\r 잠시후 다시시도 합니다", 60000);
      SystemEvent("서버연결 실패 로그인 다시시도");
      return;
    case -4:
      CloseWatchdog();
      LogLine("#100,#110,#120,#130");
      if (knownId) {
        session_->Sleeper().SleepMs(100);
        SystemEvent("#100,#110,#120,#130", 1);
      }
      // Only the steps, not Logout, because the dialog for every case that leaves the switch is
      // shown once below it.
      LogoutSteps();
      break;
    default:
      CloseWatchdog();
      LogLine("로그인 할 아이디 패스워드 없음 시도");
      if (knownId) session_->Sleeper().SleepMs(100);
      break;
  }
  if (ShowLoginDialog()) {
    LoginOk();
  } else if (Alive()) {
    QuitConsole();
    Destroy();
  }
}

bool CStewardWnd::ShowLoginDialog() {
  NoPrompt none;
  ui::LoginPrompt& prompt = env_.loginPrompt != nullptr ? *env_.loginPrompt : none;
  // A window's dialog calls the login on a thread of its own; the one without a window on the loop's.
  SessionLogin service(*session_, [this](const std::function<void()>& call) {
    // AwaitServer drives the loop, so it may be used on the loop's thread alone. Elsewhere a plain
    // call blocks just the dialog's own thread.
    if (loop_.OnLoopThread()) {
      AwaitServer(call);
    } else {
      call();
    }
  });
  if (env_.note) env_.note("login-dialog " + session_->GetUserId());
  auto result = ui::RunLoginDialog(prompt, service, Ui(), session_->GetUserId());
  // The agent may have been closed while the dialog was open, and then even a good login is not
  // used.
  if (!result || !Alive()) return false;
  LogLine("로그인 성공");
  session_->m_nLoginLevel = result->loginLevel;
  try {
    session_->SaveLogin(result->userId, result->password, result->saveId, result->autoLogin);
  } catch (const std::exception& e) {
    // A login that could not be saved still counts; the user is merely not remembered.
    LogLine(std::string("SaveLogin: ") + e.what());
  }
  return true;
}

// Works in two awaited stages. The first syncs the tables and must succeed; the second brings
// logs, sums and product databases up to date. m_bLogin is set after both, so commands and
// schedule ticks that arrive in between find no login and do nothing.
void CStewardWnd::LoginOk() {
  LogLine("LoginOk");
  bool synced = false;
  AwaitServer([&] {
    UpLoadErrorLog(*engine_);
    try {
      synced = session_->GetSyncTable();
    } catch (const std::exception& e) {
      LogLine(std::string("GetSyncTable: ") + e.what());
    }
    // Without the synced tables the checks below have nothing to work on; the failure is handled
    // after the wait.
    if (!synced) return;
    Check_BACKUP_FILE_HISTORY(*engine_);
    CheckMirrorDriver();
    if (session_->m_bDbRebuilt) SendBackupDailySum(*engine_);
  });
  if (!Alive() || Ending()) return;
  if (synced) {
    SystemEvent("로그인성공");
    LogLine("StartSchTimer");
    window_->SetTimer(TIMER_SCH, 120000);
    LogLine("1");
    window_->KillTimer(TIMER_AUTO_UPDATE);
    // Every two hours, while the web backup poll below runs each minute. Killing the timer first
    // starts the interval afresh after a second login.
    window_->SetTimer(TIMER_AUTO_UPDATE, 7200000);
    window_->KillTimer(TIMER_CHECK_WEB_BACKUP);
    window_->SetTimer(TIMER_CHECK_WEB_BACKUP, 60000);
    AwaitServer([&] {
      DeleteBACKUP_TRANSACTION_LOG(*session_);
      engine_->CheckBackUpLogTableSync();
      SendBackupDailySum(*engine_);
      session_->SyncProductDatabases();
      try {
        // A name that cannot be saved must not undo the login, hence the catch of its own.
        session_->SaveName(session_->m_strUserName);
      } catch (const std::exception& e) {
        LogLine(std::string("SaveName: ") + e.what());
      }
    });
    if (!Alive() || Ending()) return;
    m_bLogin = true;
    if (popup_) popup_->Hide();
  } else {
    CheckAutoUpdate();
    window_->SetTimer(TIMER_RETRY_LOGIN_OK, 60000);
    if (!IsQor()) Popup("로그인에 실패하였습니다(1).\n\r 잠시후 다시시도 합니다", 60000);
    // The result and any exception are dropped on purpose: the timer set above calls LoginOk again
    // in a minute, whatever happens here.
    AwaitServer([this] {
      try {
        session_->AutoLogin();
      } catch (const std::exception&) {
      }
    });
    SystemEvent("로그인 DB 싱크 실패 로그인 다시시도", 1);
  }
  LogLine("LoginOk End");
}

// The saved password goes, the timers stop, the event is sent and the console quits.
void CStewardWnd::LogoutSteps() {
  try {
    session_->ClearSavedPassword();
  } catch (const std::exception& e) {
    LogLine(std::string("Logout: ") + e.what());
  }
  // Cleared, and the timers stopped, before the event is sent: sending serves the loop, and a
  // command or tick handled meanwhile must already find the agent logged out.
  m_bLogin = false;
  StopLoginTimers();
  SystemEvent("로그아웃");
  QuitConsole();
}

// closeOnCancel is false only for OnPollDone, which decides about the ending itself; the other
// callers want the agent closed when the dialog is cancelled.
void CStewardWnd::Logout(bool closeOnCancel) {
  LogoutSteps();
  if (!Alive()) return;
  if (ShowLoginDialog()) {
    LoginOk();
    AwaitServer([this] { SendBackupLogs(*session_); });
  } else if (closeOnCancel && Alive()) {
    Destroy();
  }
}

// ------------------------------------------------------------------ update

void CStewardWnd::CheckAutoUpdate() {
  LogLine("CheckAutoUpdate");
  // Read again at each check, so that an Update.ini changed since the start is compared and not
  // the version remembered from then.
  m_strLocalVersion = plat::profile::GetString(UpdateIni(), "VERSION", "Version", "");
  std::string host = plat::Setting(kUpdateHostSetting, "");
  // The setting takes precedence over the file; with neither there is no check.
  if (host.empty()) host = plat::profile::GetString(UpdateIni(), "IP", "Ip", "");
  if (host.empty()) return;
  std::string text;
  AwaitServer([&] { text = HttpGetText(UpdateListAddress(host), nullptr, serverCancel_.get()); });
  // An empty text stands for a failed or cancelled download. The wait also served the loop, so the
  // agent may be gone.
  if (text.empty() || !Alive()) return;
  if (ParseUpdateXml(text, m_strLocalVersion, plat::profile::GetString(UpdateIni(), "LOGIN_TYPE", "Id", "")) == 1) {
    LogLine("자동업데이트  IsExistUpdate TRUE OnUpdate");
    OnUpdate();
  }
}

void CStewardWnd::OnUpdate() {
  LogLine("OnUpdate");
  // A backup or restore must not be cut short by an update, so the call just returns; the update
  // timer comes round again later.
  if (session_->IsBackUping() || engine_->OpenRun() != 0 || session_->IsRestoreing() || restore_->IsRunning()) return;
  auto program = InstallProgram(kUpdaterProgram);
  if (!program) return;
  plat::SpawnOptions opt;
  opt.workDir = program->parent_path();
  opt.nullStdio = true;
  plat::SpawnDetached(*program, {}, opt);
  LogLine("자동업데이트 Call");
}

}  // namespace steward
