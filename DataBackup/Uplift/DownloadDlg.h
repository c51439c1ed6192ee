#pragma once
// CHlDownloadDlg: the updater's progress dialog without its drawing. It keeps the step (0 read
// the version, 1 download, 2 unpack, 3 install), the counters and the texts, and answers the
// messages of the download and the install job. The wx view (DownloadDlgView.h) only draws this
// state and forwards the cancel button; in silent mode there is no view at all.
#include <cstdint>
#include <functional>
#include <string>

namespace plat {
class Clock;
namespace ui {
class Ui;
}
}  // namespace plat

namespace uplift {

// Message numbers between the workers, the dialog and the frame (inside Uplift only).
inline constexpr uint32_t WM_UPDATE_DOWNLOAD_START = 6024;
inline constexpr uint32_t WM_UPDATE_DOWNLOAD_PROGRESS = 6025;
inline constexpr uint32_t WM_UPDATE_DOWNLOAD_DONE = 6026;
inline constexpr uint32_t WM_UPDATE_DOWNLOAD_STALLED = 6027;
inline constexpr uint32_t WM_UPDATE_ERROR = 6028;
inline constexpr uint32_t WM_UPDATE_UNZIP_START = 6029;
inline constexpr uint32_t WM_UPDATE_UNZIP_PROGRESS = 6030;
inline constexpr uint32_t WM_UPDATE_UNZIP_FILE = 6031;
inline constexpr uint32_t WM_UPDATE_INSTALL_START = 6032;
inline constexpr uint32_t WM_UPDATE_INSTALL_PROGRESS = 6033;
inline constexpr uint32_t WM_UPDATE_FINISHED = 6034;
inline constexpr uint32_t WM_UPDATE_FAILED = 6035;

class CHlDownloadDlg {
 public:
  static constexpr const char* kCaption = "백업서비스 자동 업데이트";
  static constexpr const char* kTitleLine = "백업서비스 자동 업데이트 하고 있습니다.";
  static const char* StepText(int step);

  // What the dialog asks of its owner (all on the UI thread; any may be left empty).
  struct Hooks {
    std::function<void(bool)> pauseDownload;  // the cancel question is open
    std::function<void()> cancelDownload;     // the user confirmed the cancel while downloading
    std::function<void()> abortInstall;       // the user confirmed the cancel while unpacking
    std::function<void()> handleStall;        // after a stall was counted
    std::function<void()> downloadDone;       // 6026, passed on to the frame
    std::function<void()> closed;             // the dialog closed
  };

  CHlDownloadDlg(const plat::Clock& clock, plat::ui::Ui& ui);
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // OnInitDialog: step 0, counters reset.
  void InitDialog();
  void SetTotal(uint64_t total) { total_ = total; }
  void ResetCounters();

  // The messages.
  void OnDownloadStart();                                     // 6024
  void OnDownloadProgress(uint64_t packageSize, uint64_t done);  // 6025
  void OnDownloadDone();                                      // 6026
  void OnStalled();                                           // 6027
  void OnError(int code, const std::string& path);            // 6028
  void OnUnzipStart();                                        // 6029
  void OnUnzipProgress(uint64_t total, uint64_t done);        // 6030
  void OnUnzipFile(const std::string& name);                  // 6031
  void OnInstallStart();                                      // 6032
  void OnInstallProgress(int percent);                        // 6033
  void OnFinished();                                          // 6034
  void OnFailed(const std::string& text);                     // 6035

  // The cancel button.
  void Cancel();
  // The 100 ms timer: the status line of step 1 follows the clock.
  void Tick();
  void Close();

  int Step() const { return step_; }
  const std::string& Status() const { return status_; }
  double Percent() const { return percent_; }
  std::string PercentText() const;
  bool CancelEnabled() const { return cancelEnabled_; }
  bool Closed() const { return closed_; }
  bool Cancelled() const { return cancelled_; }
  int Retries() const { return retries_; }
  uint64_t Total() const { return total_; }
  uint64_t Done() const { return done_; }
  uint64_t BytesPerSecond() const { return speed_; }
  uint64_t SecondsLeft() const { return secondsLeft_; }

  // The status line of the download step.
  static std::string StatusLine(uint64_t done, uint64_t total, uint64_t elapsedSeconds, int retries);

 private:
  void Recompute();

  const plat::Clock& clock_;
  plat::ui::Ui& ui_;
  Hooks hooks_;
  int step_ = 0;
  int retries_ = 0;
  uint64_t total_ = 0, done_ = 0, startMs_ = 0, speed_ = 0, secondsLeft_ = 0;
  double percent_ = 0;
  std::string status_ = kTitleLine;
  bool cancelEnabled_ = true;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace uplift
