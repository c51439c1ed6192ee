#pragma once
// CStewardWnd: the agent's hidden main window "Steward" on the bus. It owns the tray icon, the
// session, the backup engine, the restore manager and the notification popup; it starts the
// watchdog, logs the user in, checks for updates, and lives on its timers, tray commands, the
// messages of the engine, the restore worker, the console and the server, and the console's
// copy-data commands. Everything here runs on the loop's thread.
//
// Handlers that open a box or call the server never do it inside a copy-data send: they reply
// first and act from a posted message (kMsgDeferred), so the sender is never held. Calls that wait
// on the network run on a thread of their own while the loop goes on (AwaitServer), so a stalled
// server never holds the loop; a close cancels every pending server call.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <set>
#include <string>
#include <string_view>

#include "DataBackup/Steward/session/MessagePoster.h"
#include "DataBackup/Steward/ui/SystemOffDialog.h"
#include "platform/loop.h"
#include "platform/ui.h"

namespace plat {
struct LocalTime;
class Clock;
class Sleeper;
class Power;
class SharedBlock;
class ShutdownInhibitor;
}  // namespace plat
namespace relaycall {
struct Options;
}
namespace sz {
class Library;
}

namespace steward {

class AgentSession;
class BackupEngine;
class RestoreManager;
namespace ui {
class CSplashScreenEx;
class CTaskbarNotifier;
class StewardTray;
class LoginPrompt;
}  // namespace ui

// Window titles and classes of the other programs, and their executables in the install folder.
inline constexpr const char* kAgentTitle = "Steward";
inline constexpr const char* kAgentMutex = "CStewardMutax";
inline constexpr const char* kWatchdogTitle = "Warden";
inline constexpr const char* kWatchdogProgram = "Warden";
inline constexpr const char* kConsoleProgram = "Vaultory";
inline constexpr const char* kUpdaterProgram = "Uplift";

// Messages of the main window not declared by the engine or the restore manager.
inline constexpr uint32_t kMsgSelectBackup = 8031;
inline constexpr uint32_t kMsgUploadSpeed = 8034;
inline constexpr uint32_t kMsgRetryFtp = 8035;
inline constexpr uint32_t kMsgWebBackupStart = 8036;
inline constexpr uint32_t kMsgCancelAgentKill = 8038;
inline constexpr uint32_t kMsgScrapShutdown = 8040;
inline constexpr uint32_t kMsgTrayNotify = 8044;
inline constexpr uint32_t kMsgUploadProgress = 4025;
inline constexpr uint32_t kMsgDeferred = 8060;      // runs the actions queued behind a reply
inline constexpr uint32_t kMsgAdvanceClock = 8061;  // manual clock only: wParam milliseconds
inline constexpr uint32_t kMsgTaskbarCreated = 8062;
inline constexpr uint32_t kMsgDiskFull = 8063;  // a row or log line was dropped for lack of space
inline constexpr uint32_t kMsgPowerRefused = 8070;  // wParam 1 a power-off, 0 a restart the system refused
// The desktop session is about to end (WM_QUERYENDSESSION): wParam 1 when the end can be refused;
// the answer is 0 to refuse it.
inline constexpr uint32_t kMsgQueryEndSession = 0x0011;

inline constexpr int kTrayIconId = 132;
inline constexpr int64_t kWmLButtonDblClk = 0x0203, kWmRButtonUp = 0x0205;

// Timers.
enum : uint32_t {
  TIMER_SCH = 1,
  TIMER_AUTO_UPDATE = 3,
  TIMER_RETRY_LOGIN_OK = 5,
  TIMER_RETRY_FTP = 6,
  TIMER_RETRY_LOGIN = 7,
  TIMER_CHECK_WEB_BACKUP = 8,
  TIMER_BACKUP_SHUTDOWN = 9,
  TIMER_HEARTBEAT = 10,  // keeps the heartbeat alive whenever the loop is
  TIMER_INHIBIT = 11,    // holds or releases the shutdown lock as work starts and ends
  TIMER_MANUAL_WAIT = 12,  // once, after a manual start: tells the user when it still waits
};
inline constexpr uint32_t kManualWaitNoticeMs = 3000;
inline constexpr const char* kManualWaitText = "백업 서버의 응답을 기다리는 중입니다.\r\n응답이 오면 결과를 알려 드립니다.";
inline constexpr const char* kManualStartedText = "백업 서버가 응답하였습니다.\r\n즉시백업을 시작합니다.";
inline constexpr const char* kManualBusyText = "현재 백업 진행중 입니다.\r\n백업 완료후 다시 시도하세요.";
inline constexpr uint32_t kPopupDefaultMs = 5000;
// At the end: how long the cancelled calls may take to end, and the bound of the closing rows.
inline constexpr int kClosingCallsEndMs = 2000;
inline constexpr int kClosingRowsBoundMs = 2000;

// The start at logon: an autostart entry that starts the updater of the install folder (which
// starts the agent). replace: write it even when one exists.
inline constexpr const char* kStartupEntryId = "Vaultory";
bool CreateStartupShortcut(bool replace);
// "2026-01-05 오전 12:30" / "2026-01-05 오후 01:05": the time of a finished run in its popup.
std::string FormatBackupEndTime(const plat::LocalTime& t);

inline constexpr const char* kPowerOffRefusedText = "컴퓨터를 끄지 못했습니다.\r\n시스템이 종료를 거부했습니다.";
inline constexpr const char* kRestartRefusedText = "컴퓨터를 다시 시작하지 못했습니다.\r\n시스템이 다시시작을 거부했습니다.";
inline constexpr const char* kDiskFullText = "디스크 공간이 부족합니다.\r\n기록을 저장하지 못했습니다. 공간을 확보해 주세요.";

// Settings.
inline constexpr const char* kRemoteSupportPageSetting = "RemoteSupportPage";

struct HostEnv {
  plat::ui::Ui* ui = nullptr;                  // nullptr: plat::ui::DefaultUi()
  ui::LoginPrompt* loginPrompt = nullptr;      // nullptr: every dialog is cancelled
  plat::Clock* clock = nullptr;                // stamps of the session (the loop has its own)
  plat::Sleeper* sleeper = nullptr;
  plat::Power* power = nullptr;
  // Holds a shutdown while a backup or restore runs; nullptr: none.
  plat::ShutdownInhibitor* inhibitor = nullptr;
  std::shared_ptr<const sz::Library> sevenZip;
  // A line per popup and per box ("popup <text>"), for the record of a headless run.
  std::function<void(std::string_view)> note;
  // Told when the window's end begins (before the work is stopped and the records closed).
  std::function<void()> onEnding;
  // Told once the window has been destroyed (the program ends its loop here).
  std::function<void()> onDestroyed;
  // The install folder's host path for Backup.log; empty: the install folder of the registry.
  std::string logFolder;
  // Gives the splash of a snapshot rebuild its drawing (the wx view, kept while the splash
  // lives); empty: the splash is its model only.
  std::function<std::shared_ptr<void>(ui::CSplashScreenEx&)> splashView;
  // Draws what the display has pending (windows shown or changed) without running the loop's
  // handlers: for the splash, which is shown while the loop's thread rebuilds the tables.
  std::function<void()> drawPending;
  // Gives the notification popup its drawing (the wx view, kept while the agent lives); empty: the
  // popup is its model only.
  std::function<std::shared_ptr<void>(ui::CTaskbarNotifier&)> popupView;
  // Shows a restore folder to the user (host path); empty: the desktop's handler.
  std::function<void(const std::string&)> openFolder;
  // Opens the shutdown question (the wx view of the model); it writes the choice's event through
  // the events and hands the choice back. Empty: no dialog can be shown, the session ends.
  std::function<void(ui::SystemOffDialogModel, ui::SystemOffEvents&, std::function<void(ui::SystemOffChoice)>)>
      openSystemOffDialog;
  // Told the window's handle once it is on the bus and Backup.log is open, before the login (which
  // may hold its dialog up): what joins the session manager.
  std::function<void(plat::WindowHandle)> onWindow;
  // A clock that moves only by kMsgAdvanceClock (a headless test run).
  std::function<void(uint64_t ms)> advanceClock;
};

class CStewardWnd {
 public:
  CStewardWnd(plat::Loop& loop, HostEnv env);
  ~CStewardWnd();
  CStewardWnd(const CStewardWnd&) = delete;
  CStewardWnd& operator=(const CStewardWnd&) = delete;

  // Creates the window on the bus and runs the creation sequence; false when it could not.
  bool Create();
  bool Alive() const;
  // Ends the agent: stops the work of a run or restore first, then destroys the window.
  void Destroy();

  bool LoggedIn() const { return m_bLogin; }
  plat::Window& Wnd() { return *window_; }
  AgentSession& Session() { return *session_; }
  BackupEngine& Engine() { return *engine_; }
  RestoreManager& Restore() { return *restore_; }
  const std::string& LocalVersion() const { return m_strLocalVersion; }

  // Login and logout.
  void TryLogin();
  bool ShowLoginDialog();
  void LoginOk();
  void Logout(bool closeOnCancel);

  // Update check and the updater.
  void CheckAutoUpdate();
  void OnUpdate();

  void OnTrayCommand(int id);
  // The end of the desktop session: false refuses it and puts the shutdown question up.
  bool OnQueryEndSession(bool canRefuse);
  void OnSystemOffChoice(ui::SystemOffChoice choice);
  int64_t OnCopyData(uint64_t command, std::span<const uint8_t> data);
  void Popup(const std::string& text, uint32_t ms = kPopupDefaultMs);
  void PopupBackupThenShutdown();

 private:
  int OnCreate();
  void OnTimer(uint32_t id);
  void OnDestroy();
  void OnPollDone(int32_t result);
  void OnBackupEnd(uint64_t wParam);
  void OnTrayNotify(uint64_t wParam, int64_t lParam);
  void OnUploadProgress(uint64_t percent, int64_t key);
  void UpdateInhibitor();
  void OnExit();
  bool ConfirmExit();  // the tray exit's question
  void EndByUser();    // what a confirmed exit does
  int64_t OnCopyDataExit();
  void StopWork();
  // anytime: runs even while a server call is awaited (a close); else after it.
  void Defer(std::function<void()> action, bool anytime = false);
  void RunDeferred();
  // The agent is ending: its window is being destroyed, or a signal ended the loop.
  bool Ending() const;
  void SendClosingRows();
  // Runs `call` on a thread of its own and keeps the loop running until it has ended.
  void AwaitServer(const std::function<void()>& call);
  // Runs `action` now, or after the server call being awaited (flows that log in or out).
  void WhenFree(std::function<void()> action);
  bool IsQor();
  void SystemEvent(std::string_view text, int error = 0, bool send = true);
  void StopLoginTimers();
  void LogoutSteps();
  // The heartbeat and progress blocks, made when missing (a full disk at the start keeps them out).
  void MakeSharedBlocks();
  void ResetHeartbeat();
  void OpenConsole();
  void SelectBackup();
  plat::ui::Ui& Ui();

  plat::Loop& loop_;
  HostEnv env_;
  std::unique_ptr<plat::Window> window_;
  std::unique_ptr<WindowHandlePoster> poster_;
  // Members in the order of construction.
  bool m_bLogin = false;
  std::unique_ptr<ui::StewardTray> tray_;
  std::unique_ptr<AgentSession> session_;
  std::unique_ptr<BackupEngine> engine_;
  std::unique_ptr<RestoreManager> restore_;
  std::shared_ptr<void> popupView_;  // outlives the popup: its window may still ask it to paint
  std::unique_ptr<ui::CTaskbarNotifier> popup_;
  std::string m_strLocalVersion;
  std::unique_ptr<plat::SharedBlock> heartbeat_;
  bool heartbeatTold_ = false;
  bool progressTold_ = false;
  std::unique_ptr<MessagePoster> console_;
  struct DeferredAction {
    std::function<void()> run;
    bool anytime = false;
  };
  std::mutex deferredLock_;  // Defer may be called from the thread of an awaited call
  std::deque<DeferredAction> deferred_;
  int awaiting_ = 0;  // server calls being awaited (nested)
  std::atomic<int> callsRunning_{0};  // their threads still running
  std::set<uint32_t> heldTimers_;  // timers that fired while a call was awaited, run at its end
  // Set when the agent ends: every pending and later call of the session's server client ends.
  std::shared_ptr<std::atomic<bool>> serverCancel_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ui::SystemOffEvents> systemOffEvents_;
  bool destroying_ = false;
  bool inhibitFailed_ = false;
  bool manualWaitShown_ = false;  // the user was told that a manual start waits on the server
};

}  // namespace steward
