/*
 * Turns the messages of the download and install workers into a step number, a percentage and a
 * status text that a view can read back at any time. The On... handlers set the step, while
 * Recompute derives speed, remaining time and percentage from the byte count, the total and the
 * clock. Whatever belongs to the owner, such as pausing, cancelling or handling a stall, leaves
 * through the hooks, and each hook is tested before the call because it may be empty. Closing is
 * final: nothing here clears closed_ again.
 */
#include "DataBackup/Uplift/DownloadDlg.h"

#include <algorithm>

#include "DataBackup/Uplift/HttpDown.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace uplift {

const char* CHlDownloadDlg::StepText(int step) {
  switch (step) {
    case 0: return "버전 정보를 읽고 있습니다.";
    case 1: return "파일을  받고 있습니다.";
    case 2: return "압축을  해제하고 있습니다.";
    default: return "파일을  설치하고 있습니다.";
  }
}

CHlDownloadDlg::CHlDownloadDlg(const plat::Clock& clock, plat::ui::Ui& ui) : clock_(clock), ui_(ui) {}

void CHlDownloadDlg::InitDialog() {
  step_ = 0;
  ResetCounters();
  percent_ = 0;
  status_ = kTitleLine;
}

// Moves the time base as well, so the elapsed seconds in Recompute count from this call. total_
// and retries_ keep their values.
void CHlDownloadDlg::ResetCounters() {
  done_ = 0;
  speed_ = 0;
  secondsLeft_ = 0;
  startMs_ = clock_.TickMs();
}

// Example: 3145728 of 12582912 bytes after 6 seconds give a speed of 524288, shown as 512.0KB/sec,
// and 6 * 4 - 6 = 18 seconds left, shown as 00:00:18, with the sizes 3.0M/12.0M.
std::string CHlDownloadDlg::StatusLine(uint64_t done, uint64_t total, uint64_t elapsed, int retries) {
  // 64-bit throughout: packages above 4 GiB; nothing is divided by a zero.
  const uint64_t speed = elapsed > 0 ? done / elapsed : 0;
  uint64_t left = 0;
  // With total above done the projected whole time is at least elapsed, so the unsigned
  // subtraction cannot wrap; a finished download leaves 0.
  if (done > 0 && total > done)
    left = static_cast<uint64_t>(static_cast<double>(elapsed) * static_cast<double>(total) / static_cast<double>(done)) -
           elapsed;
  // 3725 seconds become 1 hour, 62 % 60 = 2 minutes and 5 seconds.
  const int h = static_cast<int>(left / 3600), m = static_cast<int>(left / 60 % 60), s = static_cast<int>(left % 60);
  std::string time;
  if (speed > 1048576)
    time = plat::Format("%02d:%02d:%02d 남음 (At %.1fMB/sec)", h, m, s, static_cast<double>(speed) / 1048576.0);
  else if (speed <= 1024)
    time = plat::Format("%02d:%02d:%02d 남음(%ldB/sec)", h, m, s, static_cast<long>(speed));
  else
    time = plat::Format("%02d:%02d:%02d 남음(%.1fKB/sec)", h, m, s, static_cast<double>(speed) / 1024.0);
  std::string sizes;
  if (total > 1048576)
    sizes = plat::Format("%.1fM/%.1fM", static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0);
  else if (total <= 1024)
    sizes = plat::Format("%ldB/%ldB", static_cast<long>(done), static_cast<long>(total));
  else
    sizes = plat::Format("%.1fK/%.1fK", static_cast<double>(done) / 1024.0, static_cast<double>(total) / 1024.0);
  std::string retry = retries > 0 ? plat::Format("(재시도: %d)", retries) : std::string();
  return plat::Format("%s  %s   %s", time, sizes, retry);
}

// Keeps the estimate of StatusLine in members for the getters. The text itself is rewritten in
// step 1 only, so a late call cannot overwrite the file name shown while unpacking.
void CHlDownloadDlg::Recompute() {
  // Whole seconds: during the first one elapsed is 0, and speed and remaining time both stay 0.
  const uint64_t elapsed = (clock_.TickMs() - startMs_) / 1000;
  speed_ = elapsed > 0 ? done_ / elapsed : 0;
  secondsLeft_ = 0;
  if (done_ > 0 && total_ > done_)
    secondsLeft_ =
        static_cast<uint64_t>(static_cast<double>(elapsed) * static_cast<double>(total_) / static_cast<double>(done_)) -
        elapsed;
  percent_ = total_ > 0 ? std::min(100.0, static_cast<double>(done_) / static_cast<double>(total_) * 100.0) : 0.0;
  if (step_ == 1) status_ = StatusLine(done_, total_, elapsed, retries_);
}

std::string CHlDownloadDlg::PercentText() const { return plat::Format("%3.0f %%", percent_); }

void CHlDownloadDlg::OnDownloadStart() {
  step_ = 1;
  cancelEnabled_ = true;
}

// The ignored argument is the size of one package; done counts over the whole queue and is
// measured against total_.
void CHlDownloadDlg::OnDownloadProgress(uint64_t, uint64_t done) {
  done_ = done;
  Recompute();
}

void CHlDownloadDlg::OnDownloadDone() {
  if (hooks_.downloadDone) hooks_.downloadDone();
}

// The count goes up before Recompute so that the status line already shows the new retry when the
// owner starts to handle the stall.
void CHlDownloadDlg::OnStalled() {
  ++retries_;
  if (step_ == 1) Recompute();
  if (hooks_.handleStall) hooks_.handleStall();
}

// Only kErrCreateFile names the path; the other codes share the network text. Once the dialog is
// closed no box appears.
void CHlDownloadDlg::OnError(int code, const std::string& path) {
  if (closed_) return;
  std::string text;
  if (code == kErrCreateFile)
    text = plat::Format(
        "설치 실패!!  %s 파일 생성 실패해서 설치 실패 하였습니다. \r\r디스크가 꽉 찼거나 쓰기 금지되어 있느지 확인 하십시오", path);
  else
    text =
        "설치 실패!! \r\n\r\n네트워크 오류 또는 업데이트 서버 접속자 수 과다로 업데이트 작업이 중단되었습니다.\r\n잠시 후에 다시 "
        "시도해 보시기 바랍니다. ";
  ui_.ShowMessageBox("자동 업데이트", text, plat::ui::Buttons::Ok, plat::ui::Icon::Warning);
  Close();
}

// Clears the download line, which would otherwise stay until the first file name arrives.
void CHlDownloadDlg::OnUnzipStart() {
  step_ = 2;
  status_.clear();
  percent_ = 0;
}

void CHlDownloadDlg::OnUnzipProgress(uint64_t total, uint64_t done) {
  percent_ = total > 0 ? std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0) : 0.0;
}

void CHlDownloadDlg::OnUnzipFile(const std::string& name) { status_ = name; }

// From here on Cancel returns at its first check, so an installation that has begun is not
// interrupted from the dialog.
void CHlDownloadDlg::OnInstallStart() {
  step_ = 3;
  status_.clear();
  cancelEnabled_ = false;
  ResetCounters();
}

void CHlDownloadDlg::OnInstallProgress(int percent) { percent_ = std::clamp(percent, 0, 100); }

void CHlDownloadDlg::OnFinished() { Close(); }

void CHlDownloadDlg::OnFailed(const std::string& text) {
  if (closed_) return;
  ui_.ShowMessageBox("백업서비스 자동 업데이트 실패", text, plat::ui::Buttons::Ok, plat::ui::Icon::Error);
  Close();
}

// Up to step 1 the transfer is paused while the question is open and released whatever the answer
// is. In step 2 the dialog only passes the wish on and stays open.
void CHlDownloadDlg::Cancel() {
  if (closed_ || !cancelEnabled_) return;
  if (step_ <= 1) {
    if (hooks_.pauseDownload) hooks_.pauseDownload(true);
    auto answer = ui_.ShowMessageBox("다운로드 취소 확인", "업데이트 파일 다운로드를 취소하시겠습니까?",
                                     plat::ui::Buttons::YesNo, plat::ui::Icon::Question);
    if (hooks_.pauseDownload) hooks_.pauseDownload(false);
    // closed_ is checked again because the dialog may have been closed while the question was
    // open.
    if (answer == plat::ui::Answer::Yes && !closed_) {
      // Set before the hooks run, so an owner that asks Cancelled() from inside them gets true.
      cancelled_ = true;
      if (hooks_.cancelDownload) hooks_.cancelDownload();
      Close();
    }
  } else if (step_ == 2) {
    auto answer = ui_.ShowMessageBox("압축 취소 확인", " 자동 업데이트 설치 취소하시겠습니까?", plat::ui::Buttons::YesNo,
                                     plat::ui::Icon::Question);
    if (answer == plat::ui::Answer::Yes && hooks_.abortInstall) hooks_.abortInstall();
  }
}

// Recomputes even when no bytes arrive, so during a standstill the speed falls and the remaining
// time grows.
void CHlDownloadDlg::Tick() {
  if (step_ == 1) Recompute();
}

void CHlDownloadDlg::Close() {
  if (closed_) return;
  // Set before the hook, so a hook that calls Close again returns at once.
  closed_ = true;
  if (hooks_.closed) hooks_.closed();
}

}  // namespace uplift
