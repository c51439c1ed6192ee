// The progress dialog's view under Xvfb: drawn from the model in the download and install
// steps, saved as screenshots (build/artefacts/uplift_download_dialog*.png), and its cancel
// button clicked through the input simulator.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/uiaction.h>

#include "DataBackup/Uplift/DownloadDlg.h"
#include "DataBackup/Uplift/DownloadDlgView.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "testing/wxtest/WxTest.h"

namespace {

using namespace std::chrono_literals;
namespace wxt = testing_support::wx;


class DownloadDlgView : public wxt::WxTest {};

wxButton* CancelButton(wxWindow* w) {
  for (wxWindow* child : w->GetChildren()) {
    if (auto* b = dynamic_cast<wxButton*>(child)) return b;
    if (auto* b = CancelButton(child)) return b;
  }
  return nullptr;
}

TEST_F(DownloadDlgView, DrawsTheStepsAndAsksWhenCancelIsClicked) {
  plat::FakeClock clock;
  plat::ui::RecordingUi ui;
  uplift::CHlDownloadDlg model(clock, ui);
  int cancels = 0;
  uplift::CHlDownloadDlg::Hooks hooks;
  hooks.cancelDownload = [&] { ++cancels; };
  model.SetHooks(hooks);
  model.InitDialog();
  model.SetTotal(10000000);
  model.OnDownloadStart();
  clock.AdvanceMs(20000);
  model.OnDownloadProgress(10000000, 5000000);
  model.OnStalled();

  auto view = uplift::ShowDownloadDlgView(model);
  wxDialog* dlg = uplift::DownloadDlgWindow(view);
  ASSERT_TRUE(wxt::RunUntil([&] { return dlg->IsShownOnScreen(); }, 5s));
  wxt::RunFor(400ms);
  const wxPoint client = dlg->ClientToScreen(wxPoint(0, 0)) - dlg->GetScreenRect().GetTopLeft();
  wxImage shot;
  auto px = [&](int x, int y) {
    return wxColour(shot.GetRed(x + client.x, y + client.y), shot.GetGreen(x + client.x, y + client.y),
                    shot.GetBlue(x + client.x, y + client.y));
  };
  ASSERT_TRUE(wxt::SaveScreenshot(dlg, wxt::ArtefactDir() / "uplift_download_dialog.png", &shot));
  // The bar is filled up to its middle: gradient left of it, the plain face right of it.
  const wxColour filled = px(40, 255), empty = px(370, 255);
  EXPECT_GT(filled.Blue(), filled.Red() + 40) << "left of the bar is not the gradient";
  EXPECT_LT(std::abs(int(empty.Blue()) - int(empty.Red())), 20) << "right of the bar is not empty";
  EXPECT_EQ(model.Status(), "00:00:20 남음(244.1KB/sec)  4.8M/9.5M   (재시도: 1)");

  // The cancel button asks; the answer No keeps the download going.
  wxButton* cancel = CancelButton(dlg);
  ASSERT_NE(cancel, nullptr);
  ui.PushAnswer(plat::ui::Answer::No);
  wxUIActionSimulator sim;
  const wxPoint centre = cancel->ClientToScreen(wxPoint(cancel->GetSize().x / 2, cancel->GetSize().y / 2));
  sim.MouseMove(centre);
  wxt::RunFor(100ms);
  sim.MouseClick();
  ASSERT_TRUE(wxt::RunUntil([&] { return ui.Boxes().size() == 1; }, 5s));
  EXPECT_EQ(ui.Boxes()[0].title, "다운로드 취소 확인");
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(model.Closed());

  // Unpacked and installing: earlier steps marked done, the button disabled.
  model.OnUnzipStart();
  model.OnUnzipFile("2026010501.zip");
  model.OnInstallStart();
  model.OnInstallProgress(90);
  ASSERT_TRUE(wxt::RunUntil([&] { return !cancel->IsEnabled(); }, 5s));
  wxt::RunFor(300ms);
  ASSERT_TRUE(wxt::SaveScreenshot(dlg, wxt::ArtefactDir() / "uplift_download_dialog_install.png", &shot));
  const wxColour mark = px(43, 192);
  EXPECT_GT(int(mark.Green()), int(mark.Red()) + 60) << "no done mark at the unpack step";
  sim.MouseClick();  // a disabled button asks nothing
  wxt::RunFor(100ms);
  EXPECT_EQ(ui.Boxes().size(), 1u);

  // Yes to the question while downloading cancels and closes.
  uplift::CHlDownloadDlg second(clock, ui);
  second.SetHooks(hooks);
  second.OnDownloadStart();
  ui.PushAnswer(plat::ui::Answer::Yes);
  second.Cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(second.Closed());
  view.reset();
  wxt::RunFor(50ms);
}

}  // namespace
