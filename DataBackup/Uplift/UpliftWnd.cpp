/*
 * Drives one updater run from the message loop: Create checks the list, a newer package leads to
 * the download, its end starts the install on a thread of its own, and the install's end leads to
 * RunKickoff. Reports of the download and the install reach the dialog as window messages, with
 * strings parked in texts_ under a number. Once Create has found the install folder, the ways to
 * end the run meet in RunKickoff, which acts once and closes the frame, and that quits the loop.
 * While installing_ is set, requests to close or end do not stop the run directly.
 */
#include "DataBackup/Uplift/UpliftWnd.h"

#include <algorithm>
#include <cstdio>

#include "DataBackup/Uplift/Leftovers.h"
#include "common/InstallFolder.h"
#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/winpath.h"

namespace uplift {
namespace {

constexpr uint32_t kStallTimer = 1;
constexpr uint32_t kRunDeadlineTimer = 2;
constexpr auto kLongSend = std::chrono::hours(24);

// Process-wide and not a member, since EnsureKickoff has to work without a window.
std::mutex g_kickoffMu;
bool g_kickoffStarted = false;

// The frame that takes end requests, and a request that came before it existed.
std::mutex g_endMu;
std::optional<plat::WindowHandle> g_endTarget;
bool g_endPending = false;

// nullopt covers three cases: no recorded value, a value that maps to no host path, and a folder
// that is not there.
std::optional<std::filesystem::path> RecordedInstallFolder() {
  std::string value = vo::ReadInstallValueOrOlder();
  auto host = value.empty() ? std::nullopt : plat::winpath::ToHost(value);
  if (!host || !plat::FolderExists(*host)) return std::nullopt;
  return host;
}

// Text that does not start with a number, or is out of range, gives the fallback. stoll stops at
// the first other character, so "4000x" reads as 4000.
std::chrono::milliseconds SettingMs(const char* name, int64_t fallback) {
  std::string v = plat::Setting(name, std::to_string(fallback));
  try {
    return std::chrono::milliseconds(std::stoll(v));
  } catch (...) {
    return std::chrono::milliseconds(fallback);
  }
}

}  // namespace

bool StartKickoff(const std::filesystem::path& installFolder) {
  std::lock_guard lock(g_kickoffMu);
  auto pid = plat::SpawnDetached(installFolder / kKickoffProgram, {});
  if (!pid) std::fprintf(stderr, "Uplift: %s could not be started\n", (installFolder / kKickoffProgram).c_str());
  // Once true it stays true: a later start that fails does not undo an earlier one.
  g_kickoffStarted = g_kickoffStarted || pid.has_value();
  return pid.has_value();
}

void EnsureKickoff() {
  {
    // The lock ends with this block because StartKickoff takes the same mutex, and locking it
    // twice on one thread would hang.
    std::lock_guard lock(g_kickoffMu);
    if (g_kickoffStarted) return;
  }
  if (auto host = RecordedInstallFolder()) StartKickoff(*host);
}

int64_t RunDeadlineMs() { return SettingMs("Uplift.RunDeadlineMs", kRunDeadlineMs).count(); }

void RequestEnd() {
  std::lock_guard lock(g_endMu);
  // Create sets the target and reads this flag under the same lock, so a request is either posted
  // here or found there, and none falls in between.
  g_endPending = true;
  if (g_endTarget) g_endTarget->Post(WM_UPLIFT_END_REQUEST);
}

// True means that a new agent process was started. False covers an install under way, an agent
// that runs already, no install folder, and a failed start.
bool StartAgentIfNoneRuns() {
  if (plat::NamedLockExists(kInstallingLock)) return false;
  // Either sign is enough to count as a running agent: its lock or a window with its title.
  if (plat::NamedLockExists(kAgentLock) || plat::bus::FindByTitle(kStewardTitle)) return false;
  auto host = RecordedInstallFolder();
  if (!host) return false;
  plat::SpawnOptions options;
  options.workDir = *host;
  options.nullStdio = true;
  bool started = plat::SpawnDetached(*host / kStewardProgram, {}, options).has_value();
  std::fprintf(stderr, "Uplift: no agent runs; %s\n", started ? "the agent was started" : "the agent could not be started");
  return started;
}

CUpliftWnd::CUpliftWnd(Env env) : env_(std::move(env)), frame_(*env_.loop, kUpliftTitle) {}

// The order matters: no new end request can reach the frame, then the work is told to stop, then
// the worker is joined, and only then do the objects it uses go away.
CUpliftWnd::~CUpliftWnd() {
  {
    std::lock_guard lock(g_endMu);
    g_endTarget.reset();
  }
  if (down_) down_->Stop();
  // Set before the join below, which would otherwise wait for the whole unpacking.
  if (job_) job_->abort = true;
  // The dialog's window goes first, so that a worker waiting in a send is let go.
  if (dlgWindow_) dlgWindow_->Destroy();
  if (installer_.joinable()) installer_.join();
  down_.reset();
  view_.reset();
  frame_.Destroy();
}

// True says that the run has begun, not that there is an update: when nothing is newer,
// CheckForUpdate has already started Kickoff and destroyed the frame before this returns.
bool CUpliftWnd::Create() {
  installValue_ = vo::ReadInstallValueOrOlder();
  auto host = installValue_.empty() ? std::nullopt : plat::winpath::ToHost(installValue_);
  if (!host || !plat::FolderExists(*host)) {
    error_ = "no install folder is recorded (or it is not there): nothing to update";
    return false;
  }
  install_ = *host;
  ini_ = install_ / "Update.ini";
  frame_.OnClose([this] {
    if (installing_) return;  // an install runs to its end
    if (down_) down_->Stop();
    RunKickoff();
  });
  // This is what ends the program's loop; RunKickoff relies on it by destroying the frame last.
  frame_.OnDestroy([this] { env_.loop->Quit(0); });
  frame_.OnTimer([this](uint32_t id) {
    if (id == kRunDeadlineTimer) OnRunDeadline();
  });
  frame_.On(WM_UPLIFT_END_REQUEST, [this](uint64_t, int64_t) -> int64_t {
    std::fprintf(stderr, "Uplift: asked to end\n");
    EndEarly();
    return 0;
  });
  frame_.Create();
  // A setting of 0 or less becomes 1 ms, and one beyond 32 bits the largest value the timer takes.
  // It is set before the update check, so the time of the check counts.
  frame_.SetTimer(kRunDeadlineTimer, static_cast<uint32_t>(std::clamp<int64_t>(RunDeadlineMs(), 1, UINT32_MAX)));
  {
    // A request that came earlier waits in the queue until the update check is through.
    std::lock_guard lock(g_endMu);
    g_endTarget = frame_.Handle();
    if (g_endPending) g_endTarget->Post(WM_UPLIFT_END_REQUEST);
  }
  CheckForUpdate();
  return true;
}

void CUpliftWnd::OnRunDeadline() {
  // Killed first, so that the deadline acts once even when an install goes on after it.
  frame_.KillTimer(kRunDeadlineTimer);
  std::fprintf(stderr, "Uplift: the run's deadline has passed\n");
  EndEarly();
}

void CUpliftWnd::EndEarly() {
  if (installing_) {
    // The install's own waits are bounded; unpacking stops at once, and its end starts Kickoff
    // without a box: nobody asked for the stop it reports.
    endRequested_ = true;
    if (job_) job_->abort = true;
    return;
  }
  if (down_) down_->Stop();
  RunKickoff();
}

void CUpliftWnd::CheckForUpdate() {
  // One updater runs at a time: whatever an install left is from one that was killed.
  if (int n = RemoveInstallLeftovers(install_); n > 0)
    std::fprintf(stderr, "Uplift: %d entries left by a killed install removed\n", n);
  std::string version = plat::profile::GetString(ini_, "VERSION", "Version", "");
  std::string ip = plat::profile::GetString(ini_, "IP", "Ip", "");
  U_HttpDown::Options options;
  options.downloadFolder = install_ / "Update";
  options.installedVersion = version;
  options.iniPath = ini_;
  options.sleeper = env_.sleeper;
  // A setting that is no number leaves the reserve as Options itself sets it.
  try {
    options.freeSpaceReserve = std::stoull(
        plat::Setting("Uplift.FreeSpaceReserveBytes", std::to_string(U_HttpDown::kFreeSpaceReserve)));
  } catch (...) {
  }
  // The old download object is gone before the new one is built; a plain assignment would have
  // both alive for a moment.
  down_.reset();
  down_ = std::make_unique<U_HttpDown>(options, static_cast<DownloadSink&>(*this));
  // The address in Update.ini wins over the setting.
  std::string host = ip.empty() ? plat::Setting("Uplift.DefaultHost", "update.vaultory.co.kr") : ip;
  std::string url = plat::Format("http://%s/BKUpdate/update.xml", host);
  if (!down_->GetUpdateXml(url)) {
    std::fprintf(stderr, "Uplift: the update list could not be read from %s\n", url.c_str());
    RunKickoff();
    return;
  }
  const bool newer = down_->CheckNewer(down_->UpdateXml());
  // Packages of earlier runs that no update offers now are of no use any more.
  std::vector<std::string> offered;
  for (const auto& entry : down_->Queue()) offered.push_back(entry.name);
  // With nothing on offer the keep list is empty and each package file there goes. A list that
  // could not be read has returned above, so it never counts as an empty offer.
  RemoveStalePackages(install_, offered);
  if (newer) {
    plat::CreateFolderChain(install_ / "Update");
    StartDownload();
  } else {
    RunKickoff();
  }
}

// The handlers use dlg_ without a test, so dlg_ must be set before this is called. Workers use the
// copied dlgHandle_ and leave dlgWindow_ to the loop's thread.
void CUpliftWnd::WireDialogWindow() {
  dlgWindow_ = std::make_unique<plat::Window>(*env_.loop, "");
  plat::Window& w = *dlgWindow_;
  w.Create();
  dlgHandle_ = w.Handle();
  w.On(WM_UPDATE_DOWNLOAD_START, [this](uint64_t, int64_t) -> int64_t {
    dlg_->OnDownloadStart();
    return 0;
  });
  w.On(WM_UPDATE_DOWNLOAD_PROGRESS, [this](uint64_t size, int64_t done) -> int64_t {
    dlg_->OnDownloadProgress(size, static_cast<uint64_t>(done));
    return 0;
  });
  w.On(WM_UPDATE_DOWNLOAD_DONE, [this](uint64_t, int64_t) -> int64_t {
    dlg_->OnDownloadDone();
    return 0;
  });
  w.On(WM_UPDATE_DOWNLOAD_STALLED, [this](uint64_t, int64_t) -> int64_t {
    dlg_->OnStalled();
    return 0;
  });
  w.On(WM_UPDATE_ERROR, [this](uint64_t code, int64_t textId) -> int64_t {
    // Taken before anything else, which also removes the entry from texts_.
    std::string path = TakeText(static_cast<uint64_t>(textId));
    if (down_) down_->Stop();
    dlg_->OnError(static_cast<int>(code), path);
    return 0;
  });
  w.On(WM_UPDATE_UNZIP_START, [this](uint64_t, int64_t) -> int64_t {
    dlg_->OnUnzipStart();
    return 0;
  });
  w.On(WM_UPDATE_UNZIP_PROGRESS, [this](uint64_t total, int64_t done) -> int64_t {
    dlg_->OnUnzipProgress(total, static_cast<uint64_t>(done));
    return 0;
  });
  w.On(WM_UPDATE_UNZIP_FILE, [this](uint64_t textId, int64_t) -> int64_t {
    dlg_->OnUnzipFile(TakeText(textId));
    return 0;
  });
  w.On(WM_UPDATE_INSTALL_START, [this](uint64_t, int64_t) -> int64_t {
    dlg_->OnInstallStart();
    return 0;
  });
  w.On(WM_UPDATE_INSTALL_PROGRESS, [this](uint64_t percent, int64_t) -> int64_t {
    dlg_->OnInstallProgress(static_cast<int>(percent));
    return 0;
  });
  w.On(WM_UPDATE_INSTALL_END, [this](uint64_t result, int64_t) -> int64_t {
    OnInstallEnd(static_cast<int>(result));
    return 0;
  });
  w.OnTimer([this](uint32_t id) {
    if (id == kStallTimer && down_) down_->StallTick();
  });
}

void CUpliftWnd::StartDownload() {
  // The view was made from the old dialog and the old window's handlers call it, so both go before
  // dlg_ is replaced.
  view_.reset();
  if (dlgWindow_) dlgWindow_->Destroy();
  dlg_ = std::make_unique<CHlDownloadDlg>(env_.clock != nullptr ? *env_.clock : plat::DefaultClock(), *env_.ui);
  CHlDownloadDlg::Hooks hooks;
  hooks.pauseDownload = [this](bool pause) {
    if (down_) down_->SetPause(pause);
  };
  hooks.cancelDownload = [this] {
    if (down_) down_->Cancel();
  };
  hooks.abortInstall = [this] {
    if (job_) job_->abort = true;
  };
  hooks.handleStall = [this] {
    if (down_) down_->HandleStall();
  };
  hooks.downloadDone = [this] { OnDownloadDone(); };
  hooks.closed = [this] { OnDialogClosed(); };
  dlg_->SetHooks(std::move(hooks));
  // Hooks and handlers are in place before the download starts, so its first report already finds
  // them.
  WireDialogWindow();
  dlg_->InitDialog();
  // In silent mode only the view is left out; the dialog object still receives all reports and
  // drives the run.
  if (!env_.silent && env_.makeView) view_ = env_.makeView(*dlg_);
  dlg_->SetTotal(down_->QueueTotal());
  dlgWindow_->SetTimer(kStallTimer, 1000);
  down_->StartDownload();
}

void CUpliftWnd::OnDownloadDone() {
  // A second done message during an install would replace job_ under the running worker; one after
  // the end has nothing left to do.
  if (finished_ || installing_) return;
  dlgWindow_->KillTimer(kStallTimer);
  auto packages = down_->Downloaded();
  if (packages.empty()) {
    RunKickoff();
    return;
  }
  dlg_->ResetCounters();
  // Package names are their versions: ascending names install the oldest first.
  std::sort(packages.begin(), packages.end());
  job_ = std::make_unique<InstallJob>();
  job_->packages = std::move(packages);
  job_->installFolder = install_;
  job_->iniPath = ini_;
  job_->closeWait = SettingMs("Uplift.CloseWaitMs", 4000);
  job_->consoleCloseWait = SettingMs("Uplift.ConsoleCloseWaitMs", 3000);
  // Set before the thread starts, because the close and end handlers look at it to decide whether
  // they may end the run.
  installing_ = true;
  // Held for the length of the install, so that StartAgentIfNoneRuns, in another process too,
  // starts no agent meanwhile.
  installingLock_ = plat::NamedLock::TryAcquire(kInstallingLock);
  installer_ = std::jthread([this] {
    int result = 0;
    // An exception that left the thread's function would end the whole process, so it becomes a
    // failure text and the result 0.
    try {
      result = InstallUpdates(*job_, static_cast<InstallSink&>(*this));
    } catch (const std::exception& e) {
      Failed(std::string(kInstallFailedText) + " (" + e.what() + ")");
    }
    // Posted and not sent: OnInstallEnd joins this thread, so waiting here for its answer would
    // lock both.
    dlgHandle_.Post(WM_UPDATE_INSTALL_END, static_cast<uint64_t>(result));
  });
}

void CUpliftWnd::OnInstallEnd(int result) {
  // The message is the worker's last act, so the join is short. After it, job_ and the failure
  // text have no other user.
  if (installer_.joinable()) installer_.join();
  // Cleared before the dialog is told, since OnDialogClosed does nothing while it is set.
  installing_ = false;
  // Released before Kickoff starts, so that a process started from here on finds no install under
  // way.
  installingLock_.reset();
  if (result == 1) {
    dlg_->OnFinished();
  } else {
    std::string text;
    {
      std::lock_guard lock(textMu_);
      // Copied under the lock and used outside it, so the mutex is not held while the dialog shows
      // the text.
      text = failureText_;
    }
    std::fprintf(stderr, "Uplift: the installation failed: %s\n", text.c_str());
    if (!endRequested_) dlg_->OnFailed(text);
  }
  RunKickoff();
}

void CUpliftWnd::OnDialogClosed() {
  if (installing_) return;
  if (down_) down_->Stop();
  RunKickoff();
}

void CUpliftWnd::RunKickoff() {
  if (finished_) return;
  // Set before the steps below, so that a close or stop they set off finds the run ended and
  // Kickoff is started once.
  finished_ = true;
  if (dlgWindow_) dlgWindow_->KillTimer(kStallTimer);
  frame_.KillTimer(kRunDeadlineTimer);
  if (down_) down_->Stop();
  kickoffStarted_ = StartKickoff(install_);
  view_.reset();
  if (dlgWindow_) dlgWindow_->Destroy();
  // Last, because its destroy handler quits the loop.
  frame_.Destroy();
}

// A message carries two integers, so a string waits here under a number until the handler fetches
// it with TakeText.
uint64_t CUpliftWnd::PutText(std::string text) {
  std::lock_guard lock(textMu_);
  uint64_t id = nextText_++;
  texts_[id] = std::move(text);
  return id;
}

std::string CUpliftWnd::TakeText(uint64_t id) {
  std::lock_guard lock(textMu_);
  auto it = texts_.find(id);
  // An unknown number, or one already taken, gives an empty text.
  if (it == texts_.end()) return {};
  std::string t = std::move(it->second);
  texts_.erase(it);
  return t;
}

// ---- DownloadSink ----
void CUpliftWnd::DownloadStart() { dlgHandle_.Send(WM_UPDATE_DOWNLOAD_START); }
void CUpliftWnd::DownloadProgress(uint64_t packageSize, uint64_t done) {
  dlgHandle_.Send(WM_UPDATE_DOWNLOAD_PROGRESS, packageSize, static_cast<int64_t>(done));
}
// Posted, so the download does not wait in this call while OnDownloadDone works on the download
// object. The handler does not read the 2.
void CUpliftWnd::DownloadDone() { dlgHandle_.Post(WM_UPDATE_DOWNLOAD_DONE, 2); }
void CUpliftWnd::DownloadStalled() { dlgHandle_.Send(WM_UPDATE_DOWNLOAD_STALLED); }
void CUpliftWnd::DownloadError(int code, const std::string& path) {
  dlgHandle_.Post(WM_UPDATE_ERROR, static_cast<uint64_t>(code), static_cast<int64_t>(PutText(path)));
}

// ---- InstallSink ----
void CUpliftWnd::UnzipStart() { dlgHandle_.Send(WM_UPDATE_UNZIP_START, 0, 0, kLongSend); }
void CUpliftWnd::UnzipProgress(uint64_t total, uint64_t done) {
  dlgHandle_.Send(WM_UPDATE_UNZIP_PROGRESS, total, static_cast<int64_t>(done), kLongSend);
}
// The number travels in the first argument here but in the second for WM_UPDATE_ERROR, where the
// first holds the code; the handlers read them to match.
void CUpliftWnd::UnzipFile(const std::string& name) { dlgHandle_.Send(WM_UPDATE_UNZIP_FILE, PutText(name), 0, kLongSend); }
void CUpliftWnd::InstallStart() { dlgHandle_.Send(WM_UPDATE_INSTALL_START, 0, 0, kLongSend); }
void CUpliftWnd::InstallProgress(int percent) {
  dlgHandle_.Send(WM_UPDATE_INSTALL_PROGRESS, static_cast<uint64_t>(percent), 0, kLongSend);
}
// Nothing to do: success reaches the dialog as result 1 of WM_UPDATE_INSTALL_END.
void CUpliftWnd::Finished() {}
// May run on the install thread, so the text is only stored; OnInstallEnd passes it on from the
// loop's thread after the join.
void CUpliftWnd::Failed(const std::string& text) {
  std::lock_guard lock(textMu_);
  failureText_ = text;
}

}  // namespace uplift
