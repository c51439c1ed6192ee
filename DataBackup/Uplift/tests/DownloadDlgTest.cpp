// The progress dialog without a display: status line, percentages, steps and the cancel button.
#include <gtest/gtest.h>

#include "DataBackup/Uplift/DownloadDlg.h"
#include "DataBackup/Uplift/HttpDown.h"
#include "platform/clock.h"
#include "platform/ui.h"

namespace {

using uplift::CHlDownloadDlg;

// Speed is bytes done over seconds, and the time left is the remaining bytes over that speed:
// 5000000 in 20 s gives 250000 B/s, shown as 244.1KB, and 20 s for the other half. The rows also
// pin zero seconds, zero speed and a total below the bytes done, where a plain division or an
// unsigned subtraction would go wrong.
TEST(DownloadDlg, StatusLineCases) {
  struct Case {
    uint64_t done, total, seconds;
    int retries;
    const char* line;
  } cases[] = {
      {5000000, 10000000, 20, 0, "00:00:20 남음(244.1KB/sec)  4.8M/9.5M   "},
      {500, 1000, 1, 0, "00:00:01 남음(500B/sec)  500B/1000B   "},
      {300000000, 3000000000ull, 100, 2, "00:15:00 남음 (At 2.9MB/sec)  286.1M/2861.0M   (재시도: 2)"},
      {0, 2048, 0, 1, "00:00:00 남음(0B/sec)  0.0K/2.0K   (재시도: 1)"},       // nothing yet, no time yet
      {6ull << 30, 12ull << 30, 3600, 0, "01:00:00 남음 (At 1.7MB/sec)  6144.0M/12288.0M   "},  // above 4 GiB
      {10, 0, 5, 0, "00:00:00 남음(2B/sec)  10B/0B   "},
  };
  for (const auto& c : cases) EXPECT_EQ(CHlDownloadDlg::StatusLine(c.done, c.total, c.seconds, c.retries), c.line);
}

// The hooks stand in for the downloader and the installer and just record their calls, so a test
// can tell what the dialog asked for without a thread or a window.
class Dialog : public ::testing::Test {
 protected:
  Dialog() : dlg_(clock_, ui_) {
    CHlDownloadDlg::Hooks h;
    h.pauseDownload = [this](bool p) { pauses_.push_back(p); };
    h.cancelDownload = [this] { ++cancels_; };
    h.abortInstall = [this] { ++aborts_; };
    h.handleStall = [this] { ++stalls_; };
    h.closed = [this] { ++closed_; };
    dlg_.SetHooks(h);
    dlg_.InitDialog();
  }
  plat::FakeClock clock_;
  plat::ui::RecordingUi ui_;
  CHlDownloadDlg dlg_;
  std::vector<bool> pauses_;
  int cancels_ = 0, aborts_ = 0, stalls_ = 0, closed_ = 0;
};

TEST_F(Dialog, DownloadProgressFollowsTheClockAndCountsStalls) {
  dlg_.SetTotal(10000000);
  EXPECT_EQ(dlg_.Step(), 0);
  dlg_.OnDownloadStart();
  EXPECT_EQ(dlg_.Step(), 1);
  dlg_.OnDownloadProgress(10000000, 0);  // no division by zero at the start
  EXPECT_EQ(dlg_.Percent(), 0.0);
  clock_.AdvanceMs(20000);
  dlg_.OnDownloadProgress(10000000, 5000000);
  EXPECT_EQ(dlg_.Status(), "00:00:20 남음(244.1KB/sec)  4.8M/9.5M   ");
  EXPECT_EQ(dlg_.PercentText(), " 50 %");
  dlg_.OnStalled();
  EXPECT_EQ(stalls_, 1);
  EXPECT_EQ(dlg_.Retries(), 1);
  // No bytes arrive in these 5 s, so the tick alone must redraw the line: 5000000 over 25 s is
  // 200000 B/s, or 195.3KB, and the time left grows to 25 s.
  clock_.AdvanceMs(5000);
  dlg_.Tick();
  EXPECT_EQ(dlg_.Status(), "00:00:25 남음(195.3KB/sec)  4.8M/9.5M   (재시도: 1)");
}

TEST_F(Dialog, CancelWhileDownloadingAsksPausesAndCloses) {
  dlg_.OnDownloadStart();
  ui_.PushAnswer(plat::ui::Answer::No);
  dlg_.Cancel();
  EXPECT_EQ(cancels_, 0);
  EXPECT_FALSE(dlg_.Closed());
  ui_.PushAnswer(plat::ui::Answer::Yes);
  dlg_.Cancel();
  EXPECT_EQ(cancels_, 1);
  EXPECT_TRUE(dlg_.Closed());
  EXPECT_TRUE(dlg_.Cancelled());
  EXPECT_EQ(closed_, 1);
  // The download is paused before the question and resumed after either answer, so an open box
  // cannot run up a stall.
  EXPECT_EQ(pauses_, (std::vector<bool>{true, false, true, false}));
  auto boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, "다운로드 취소 확인");
  EXPECT_EQ(boxes[0].text, "업데이트 파일 다운로드를 취소하시겠습니까?");
}

TEST_F(Dialog, UnpackAndInstallSteps) {
  dlg_.OnDownloadStart();
  dlg_.OnUnzipStart();
  EXPECT_EQ(dlg_.Step(), 2);
  EXPECT_EQ(dlg_.Status(), "");
  dlg_.OnUnzipFile("2026010501.zip");
  EXPECT_EQ(dlg_.Status(), "2026010501.zip");
  // Both sizes exceed 32 bits, so a narrowed count would spoil the 50 %.
  dlg_.OnUnzipProgress(6ull << 30, 3ull << 30);
  EXPECT_DOUBLE_EQ(dlg_.Percent(), 50.0);
  ui_.PushAnswer(plat::ui::Answer::Yes);
  dlg_.Cancel();
  EXPECT_EQ(aborts_, 1);
  EXPECT_EQ(ui_.Boxes().back().title, "압축 취소 확인");
  // A cancel during unpacking merely requests the abort. The dialog stays open until the installer
  // reports its end, here through OnFailed.
  EXPECT_FALSE(dlg_.Closed());
  dlg_.OnInstallStart();
  EXPECT_EQ(dlg_.Step(), 3);
  EXPECT_FALSE(dlg_.CancelEnabled());
  size_t boxes = ui_.Boxes().size();
  dlg_.Cancel();  // disabled: nothing is asked
  EXPECT_EQ(ui_.Boxes().size(), boxes);
  dlg_.OnInstallProgress(90);
  EXPECT_EQ(dlg_.PercentText(), " 90 %");
  dlg_.OnFailed("실패 내용");
  EXPECT_TRUE(dlg_.Closed());
  EXPECT_EQ(ui_.Boxes().back().title, "백업서비스 자동 업데이트 실패");
  EXPECT_EQ(ui_.Boxes().back().icon, plat::ui::Icon::Error);
}

TEST_F(Dialog, ErrorBoxesNameTheFileOrTheNetwork) {
  dlg_.OnError(uplift::kErrCreateFile, "/x/Update/2026010501.zip");
  EXPECT_TRUE(dlg_.Closed());
  auto box = ui_.Boxes().back();
  EXPECT_EQ(box.title, "자동 업데이트");
  EXPECT_NE(box.text.find("/x/Update/2026010501.zip 파일 생성 실패"), std::string::npos);
  // The first dialog closed on its error, so the second case needs a fresh one. It has no hooks
  // set, and its error box must still appear.
  CHlDownloadDlg other(clock_, ui_);
  other.OnError(uplift::kErrNetwork, "");
  EXPECT_NE(ui_.Boxes().back().text.find("네트워크 오류"), std::string::npos);
}

}  // namespace
