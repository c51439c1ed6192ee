#pragma once
// CUpliftWnd: the updater's hidden window "Uplift" and its flow.
//
//   Create -> CheckForUpdate (on the UI thread): install folder, Update.ini, update.xml;
//     nothing newer or no list -> RunKickoff.
//   StartDownload: the progress dialog (a view only when not silent), the download worker;
//     the dialog's window gets the worker's messages 6024-6028 and runs the 1 s stall timer.
//   OnDownloadDone: the install job runs on a worker thread of its own and reports 6029-6033
//     to the dialog; its end comes back to the UI thread, which shows the result.
//   RunKickoff: starts Kickoff from the install folder, then the window goes and the loop ends.
// Every path ends in RunKickoff, except a missing install folder: then nothing is done at all.
// The whole run has a deadline (setting "Uplift.RunDeadlineMs", on the loop's clock): a download
// or a box that hangs past it ends through RunKickoff; an install that runs then is told to stop
// unpacking and ends through RunKickoff at once, with no box (SIGTERM the same).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "DataBackup/Uplift/DownloadDlg.h"
#include "DataBackup/Uplift/HttpDown.h"
#include "DataBackup/Uplift/Install.h"
#include "platform/lock.h"
#include "platform/loop.h"

namespace plat {
class Clock;
class Sleeper;
namespace ui {
class Ui;
}
}  // namespace plat

namespace uplift {

// The end of an install job, posted from its thread to the dialog's window.
inline constexpr uint32_t WM_UPDATE_INSTALL_END = 6040;
// The program is asked to end (a signal), posted to the frame.
inline constexpr uint32_t WM_UPLIFT_END_REQUEST = 6041;

// Held by the updater while it installs: a second updater then leaves the agent to its Kickoff.
inline constexpr const char* kInstallingLock = "UpliftInstalling";
// The agent's single-instance lock.
inline constexpr const char* kAgentLock = "CStewardMutax";

// The whole run of the updater, unless the setting "Uplift.RunDeadlineMs" says otherwise.
inline constexpr int64_t kRunDeadlineMs = 2 * 60 * 60 * 1000;

// Starts <install>/Kickoff; true when it was started.
bool StartKickoff(const std::filesystem::path& installFolder);
// The edge of the program: starts Kickoff from the recorded install folder unless it was started
// already (an unforeseen fault must not leave the agent down).
void EnsureKickoff();
// The run's deadline in milliseconds.
int64_t RunDeadlineMs();
// Any thread: asks the running updater to end as its deadline would (an install runs to its end,
// then Kickoff). A request before the window exists is taken up once it does.
void RequestEnd();
// For an updater refused because another one runs: starts the agent from the recorded install
// folder when no agent runs and the other updater is not installing (whose end starts Kickoff).
// True when it was started.
bool StartAgentIfNoneRuns();

class CUpliftWnd final : private DownloadSink, private InstallSink {
 public:
  struct Env {
    plat::Loop* loop = nullptr;
    plat::ui::Ui* ui = nullptr;
    const plat::Clock* clock = nullptr;
    plat::Sleeper* sleeper = nullptr;
    bool silent = false;
    // Creates the dialog's view; the returned handle destroys it. Empty: no view (no display).
    std::function<std::shared_ptr<void>(CHlDownloadDlg&)> makeView;
  };

  explicit CUpliftWnd(Env env);
  ~CUpliftWnd() override;
  CUpliftWnd(const CUpliftWnd&) = delete;
  CUpliftWnd& operator=(const CUpliftWnd&) = delete;

  // Creates the window and runs the update check. False (and nothing done) without an install
  // folder.
  bool Create();
  const std::string& Error() const { return error_; }

  bool KickoffStarted() const { return kickoffStarted_; }
  CHlDownloadDlg* Dialog() { return dlg_.get(); }
  U_HttpDown* Client() { return down_.get(); }

  void CheckForUpdate();
  void StartDownload();
  void OnDownloadDone();
  void RunKickoff();

 private:
  // DownloadSink (worker or UI thread)
  void DownloadStart() override;
  void DownloadProgress(uint64_t packageSize, uint64_t done) override;
  void DownloadDone() override;
  void DownloadStalled() override;
  void DownloadError(int code, const std::string& path) override;
  // InstallSink (install thread)
  void UnzipStart() override;
  void UnzipProgress(uint64_t total, uint64_t done) override;
  void UnzipFile(const std::string& name) override;
  void InstallStart() override;
  void InstallProgress(int percent) override;
  void Finished() override;
  void Failed(const std::string& text) override;

  uint64_t PutText(std::string text);
  std::string TakeText(uint64_t id);
  void WireDialogWindow();
  void OnDialogClosed();
  void OnInstallEnd(int result);
  void OnRunDeadline();
  // Ends the run early: a download stops and Kickoff starts; an install is told to stop
  // unpacking and its end starts Kickoff.
  void EndEarly();

  Env env_;
  plat::Window frame_;
  std::unique_ptr<plat::Window> dlgWindow_;
  plat::WindowHandle dlgHandle_;
  std::unique_ptr<CHlDownloadDlg> dlg_;
  std::shared_ptr<void> view_;
  std::unique_ptr<U_HttpDown> down_;
  std::unique_ptr<InstallJob> job_;
  std::unique_ptr<plat::NamedLock> installingLock_;
  std::jthread installer_;

  std::string installValue_;  // as stored (Windows form)
  std::filesystem::path install_;
  std::filesystem::path ini_;
  std::string error_;
  bool installing_ = false;
  bool endRequested_ = false;  // a signal or the deadline stopped the install
  bool kickoffStarted_ = false;
  bool finished_ = false;

  std::mutex textMu_;
  uint64_t nextText_ = 1;
  std::map<uint64_t, std::string> texts_;
  std::string failureText_;
};

}  // namespace uplift
