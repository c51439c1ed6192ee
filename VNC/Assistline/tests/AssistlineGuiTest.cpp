// Under a display: Assistline as a program, clicked through its dialog's window on the bus,
// starts the recording remote-control programs with the exact argument lists; the dialog driven
// with wxUIActionSimulator, with a screenshot saved under build/artefacts/.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <thread>

#include "VNC/Assistline/AssistlineModel.h"
#include "VNC/Assistline/AssistlineView.h"
#include "common/InstallFolder.h"
#include "platform/bus.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/relay/RelayServer.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/stubs/StubRecords.h"
#include "testing/wxtest/WxTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::RelayServer;

using testing_support::wx::RunUntil;
using testing_support::wx::Screenshot;

// Gives each test its own install folder on a mapped C: drive, a relay that answers 42, and
// recording stubs under the names of the real programs. A test then reads stubLog to see what was
// started and with which arguments.
class AssistlineGui : public testing_support::wx::WxTest {
 protected:
  void SetUp() override {
    testing_support::wx::WxTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before anything else is prepared.
    if (HasFatalFailure()) return;
    plat::winpath::SetDrive('C', root.Folder("c"));
    vo::WriteInstallPath("C:\\Vaultory");
    install = root.Folder("c/Vaultory");
    stubLog = root.Path() / "stubs.log";
    // The same recording program is copied under five names, so the program name in the log tells
    // which one the launcher chose.
    for (const char* p : {"winvnc8_64.exe", "winvnc64.exe", "winvnc8.exe", "winvnc.exe", "vncviewer.exe"})
      testing_support::InstallProgramCopy(testing_support::ArgvStubProgram(), install, p);
    plat::SetSetting("Assistline.RelayAddress", relay.Address());
    relay.SetScript({RelayServer::IdReply("42")});
  }
  testing_support::ScopedMachineRoot root;
  RelayServer relay;
  fs::path install, stubLog;
};

// Runs the built program as a separate process and steers it over the bus, so the settings, the
// relay request and the process start are exercised together.
TEST_F(AssistlineGui, TheProgramStartsTheServerOfEachRowOfTheTable) {
  plat::SpawnOptions options;
  // The stubs are started by Assistline, not by the test, so the log path goes into Assistline's
  // environment.
  options.extraEnv = {std::string(testing_support::kStubLogEnv) + "=" + stubLog.string()};
  auto app = plat::Spawn(std::string(VAULTORY_BINARY_DIR) + "/bin/Assistline", {}, options);
  ASSERT_TRUE(app);
  ASSERT_TRUE(testing_support::WaitForWindow(assistline::kDialogTitle, 20s)) << "the dialog did not come up";
  struct Row {
    const char* wow64;
    const char* version;
    const char* program;
  } rows[] = {{"1", "6.2", "winvnc8_64.exe"}, {"1", "6.1", "winvnc64.exe"}, {"0", "6.2", "winvnc8.exe"}, {"0", "6.1", "winvnc.exe"}};
  // Counts the calls expected so far. The log is not cleared between rows, so row three waits for
  // three calls and compares the last one.
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    // Written while the program is already running: the expected program changes from row to row
    // only if the launcher reads these settings at each request.
    plat::SetSetting("ReportedWow64", row.wow64);
    plat::SetSetting("ReportedWindowsVersion", row.version);
    ASSERT_TRUE(plat::bus::PostToTitle(assistline::kDialogTitle, assistline::kMsgCommand, assistline::kButtonRequestMore));
    auto calls = testing_support::WaitForStubCalls(stubLog, ++n, 10s);
    ASSERT_EQ(calls.size(), n);
    EXPECT_EQ(calls.back().program, row.program);
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-multi", "-id:42", "-connect",
                                                           relay.Address() + ":5507", "-run"}));
  }
  // One connection for each of the four rows, so no request was repeated or answered from an
  // earlier ID.
  EXPECT_EQ(relay.Connections(), 4);
  ASSERT_TRUE(plat::bus::PostClose(*plat::bus::FindByTitle(assistline::kDialogTitle)));
  auto code = app->Wait(10s);
  // Kills a program that did not end in time before the assertion leaves the test, so it does not
  // linger on the display.
  if (!code) app->Kill();
  ASSERT_TRUE(code.has_value()) << "the dialog did not close";
  EXPECT_EQ(*code, 0);
}

// Here the model and the view live in the test process. There is no bridge between plat::Loop and
// wx, so the test has to run both loops itself.
TEST_F(AssistlineGui, DialogDrivenByTheMouseAndKeyboard) {
  // The stubs are now started from this very process, so the variable is set here and removed
  // again at the end.
  setenv(testing_support::kStubLogEnv, stubLog.c_str(), 1);
  plat::Loop loop;
  plat::ui::RecordingUi ui;
  assistline::AssistlineModel model(loop, ui, plat::DefaultSleeper());
  auto* view = new assistline::AssistlineView(model);
  view->Show();
  ASSERT_TRUE(RunUntil([&] { return view->IsShownOnScreen(); }, 5s));
  // A condition that is never true makes RunUntil handle events for the full time. This lets the
  // window settle before its position is measured.
  RunUntil([] { return false; }, 300ms);
  EXPECT_EQ(view->GetPosition(), wxPoint(0, 0));
  EXPECT_EQ(view->GetClientSize(), wxSize(assistline::kClientWidth, assistline::kClientHeight));
  EXPECT_FALSE(view->Control(assistline::kEditExistingId)->IsShown());
  // Out of the way of other programs' windows at the top-left corner (the program test's dialog
  // is there), so that the simulated mouse reaches this one.
  view->Move(560, 420);
  RunUntil([] { return false; }, 200ms);

  // A click on "원격지원 ID요청": the relay's ID shows, the server starts.
  wxUIActionSimulator sim;
  // Clicks the middle of a control in screen coordinates. The pause between the move and the click
  // lets the window take in the new pointer position first.
  auto clickOn = [&](int id) {
    wxWindow* w = view->Control(id);
    sim.MouseMove(w->GetScreenRect().GetPosition() + wxPoint(w->GetSize().x / 2, w->GetSize().y / 2));
    RunUntil([] { return false; }, 100ms);
    sim.MouseClick();
  };
  clickOn(assistline::kButtonRequestMore);
  ASSERT_TRUE(RunUntil(
      [&] {
        // RunUntil serves the wx events; work posted to the model's loop runs only through this
        // call. Without it the relay's answer would never reach the text field.
        loop.RunUntilIdle();
        return static_cast<wxTextCtrl*>(view->Control(assistline::kEditMoreId))->GetValue() == "42";
      },
      10s))
      << "the ID did not arrive";
  auto calls = testing_support::WaitForStubCalls(stubLog, 1, 10s);
  ASSERT_EQ(calls.size(), 1u);
  RunUntil([] { return false; }, 200ms);
  auto shot = Screenshot(view, "assistline_dialog");
  EXPECT_TRUE(fs::exists(shot));

  // The existing-connection controls (hidden in the shipped dialog), typed into and clicked.
  model.Command(assistline::kCheckExisting);
  RunUntil([] { return false; }, 500ms);
  ASSERT_TRUE(view->Control(assistline::kEditExistingId)->IsShown());
  clickOn(assistline::kEditExistingId);
  // sim.Text sends keys to whatever holds the focus, so typing waits until the click has put it
  // into the ID field.
  RunUntil([&] { return view->Control(assistline::kEditExistingId)->HasFocus(); }, 2s);
  sim.Text("4321");
  ASSERT_TRUE(RunUntil(
      [&] { return static_cast<wxTextCtrl*>(view->Control(assistline::kEditExistingId))->GetValue() == "4321"; }, 5s));
  clickOn(assistline::kButtonConnect);
  // Polls the log while wx events keep running, so the click can be handled. WaitForStubCalls then
  // finds the entry already there.
  RunUntil([&] { return testing_support::ReadStubCalls(stubLog).size() >= 2; }, 10s);
  calls = testing_support::WaitForStubCalls(stubLog, 2, 1s);
  // Two, because the log still holds the server start from the first click; the viewer is
  // calls[1].
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "vncviewer.exe");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-quality", "9", "-proxy", relay.Address() + ":5906", "ID:4321",
                                                     "-autoacceptincoming"}));
  EXPECT_TRUE(ui.Boxes().empty());
  unsetenv(testing_support::kStubLogEnv);
  view->Destroy();
  // Destroy may put off the deletion of a top-level window until events are handled, so they run
  // once more while the model the view refers to still exists.
  RunUntil([] { return false; }, 100ms);
}

}  // namespace
