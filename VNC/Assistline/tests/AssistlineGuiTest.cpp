// Under a display: Assistline as a program, clicked through its dialog's window on the bus,
// starts the recording remote-control programs with the exact argument lists; the dialog driven
// with wxUIActionSimulator, with screenshots saved under build/artefacts/.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::RelayServer;

// Xvfb refuses clients while it resets between test programs: hold a connection, made with
// retries, until wx has its own.
class DisplayHold {
 public:
  bool Connect() {
    lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!lib_) return false;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(lib_, "XOpenDisplay"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(lib_, "XCloseDisplay"));
    if (!open || !close_) return false;
    for (int i = 0; i < 100 && !display_; ++i) {
      display_ = open(nullptr);
      if (!display_) std::this_thread::sleep_for(50ms);
    }
    return display_ != nullptr;
  }
  ~DisplayHold() {
    if (display_) close_(display_);
  }

 private:
  void* lib_ = nullptr;
  void* display_ = nullptr;
  int (*close_)(void*) = nullptr;
};

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      error_ = "no display: run the suite under xvfb-run";
      return;
    }
    static char name[] = "assistline_gui_test";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    DisplayHold hold;
    if (!hold.Connect()) {
      error_ = std::string("no connection to display ") + display;
      return;
    }
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
      error_ = "wxWidgets could not start";
      return;
    }
    started_ = true;
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxInitAllImageHandlers();
    ready_ = true;
  }
  void TearDown() override {
    if (started_) wxEntryCleanup();
  }
  static inline bool ready_ = false;
  static inline std::string error_;

 private:
  bool started_ = false;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

template <class Pred>
bool RunWxUntil(Pred pred, std::chrono::milliseconds limit) {
  if (pred()) return true;
  wxGUIEventLoop loop;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false, done = false;
  wxTimer check;
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done) return;
    held = pred();
    if (held || std::chrono::steady_clock::now() > deadline) {
      done = true;
      check.Stop();
      loop.ScheduleExit();
    }
  });
  check.Start(10);
  loop.Run();
  check.Stop();
  return held;
}

fs::path SaveScreenshot(wxWindow* window, const std::string& name) {
  fs::path dir = fs::path(VAULTORY_BINARY_DIR) / "artefacts";
  fs::create_directories(dir);
  wxRect r = window->GetScreenRect();
  wxBitmap bmp(r.width, r.height);
  {
    wxScreenDC screen;
    wxMemoryDC mem(bmp);
    mem.Blit(0, 0, r.width, r.height, &screen, r.x, r.y);
  }
  fs::path file = dir / name;
  bmp.SaveFile(wxString::FromUTF8(file.c_str()), wxBITMAP_TYPE_PNG);
  return file;
}

class AssistlineGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WxEnvironment::ready_) << WxEnvironment::error_;
    plat::winpath::SetDrive('C', root.Folder("c"));
    vo::WriteInstallPath("C:\\Vaultory");
    install = root.Folder("c/Vaultory");
    stubLog = root.Path() / "stubs.log";
    for (const char* p : {"winvnc8_64.exe", "winvnc64.exe", "winvnc8.exe", "winvnc.exe", "vncviewer.exe"})
      testing_support::InstallProgramCopy(testing_support::ArgvStubProgram(), install, p);
    plat::SetSetting("Assistline.RelayAddress", relay.Address());
    relay.SetScript({RelayServer::IdReply("42")});
  }
  testing_support::ScopedMachineRoot root;
  RelayServer relay;
  fs::path install, stubLog;
};

TEST_F(AssistlineGui, TheProgramStartsTheServerOfEachRowOfTheTable) {
  plat::SpawnOptions options;
  options.extraEnv = {std::string(testing_support::kStubLogEnv) + "=" + stubLog.string()};
  auto app = plat::Spawn(std::string(VAULTORY_BINARY_DIR) + "/bin/Assistline", {}, options);
  ASSERT_TRUE(app);
  ASSERT_TRUE(testing_support::WaitForWindow(assistline::kDialogTitle, 20s)) << "the dialog did not come up";
  struct Row {
    const char* wow64;
    const char* version;
    const char* program;
  } rows[] = {{"1", "6.2", "winvnc8_64.exe"}, {"1", "6.1", "winvnc64.exe"}, {"0", "6.2", "winvnc8.exe"}, {"0", "6.1", "winvnc.exe"}};
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    plat::SetSetting("ReportedWow64", row.wow64);
    plat::SetSetting("ReportedWindowsVersion", row.version);
    ASSERT_TRUE(plat::bus::PostToTitle(assistline::kDialogTitle, assistline::kMsgCommand, assistline::kButtonRequestMore));
    auto calls = testing_support::WaitForStubCalls(stubLog, ++n, 10s);
    ASSERT_EQ(calls.size(), n);
    EXPECT_EQ(calls.back().program, row.program);
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-multi", "-id:42", "-connect",
                                                           relay.Address() + ":5507", "-run"}));
  }
  EXPECT_EQ(relay.Connections(), 4);
  ASSERT_TRUE(plat::bus::PostClose(*plat::bus::FindByTitle(assistline::kDialogTitle)));
  auto code = app->Wait(10s);
  if (!code) app->Kill();
  ASSERT_TRUE(code.has_value()) << "the dialog did not close";
  EXPECT_EQ(*code, 0);
}

TEST_F(AssistlineGui, DialogDrivenByTheMouseAndKeyboard) {
  setenv(testing_support::kStubLogEnv, stubLog.c_str(), 1);
  plat::Loop loop;
  plat::ui::RecordingUi ui;
  assistline::AssistlineModel model(loop, ui, plat::DefaultSleeper());
  auto* view = new assistline::AssistlineView(model);
  view->Show();
  ASSERT_TRUE(RunWxUntil([&] { return view->IsShownOnScreen(); }, 5s));
  RunWxUntil([] { return false; }, 300ms);
  EXPECT_EQ(view->GetPosition(), wxPoint(0, 0));
  EXPECT_EQ(view->GetClientSize(), wxSize(assistline::kClientWidth, assistline::kClientHeight));
  EXPECT_FALSE(view->Control(assistline::kEditExistingId)->IsShown());
  // Out of the way of other programs' windows at the top-left corner (the program test's dialog
  // is there), so that the simulated mouse reaches this one.
  view->Move(560, 420);
  RunWxUntil([] { return false; }, 200ms);

  // A click on "원격지원 ID요청": the relay's ID shows, the server starts.
  wxUIActionSimulator sim;
  auto clickOn = [&](int id) {
    wxWindow* w = view->Control(id);
    sim.MouseMove(w->GetScreenRect().GetPosition() + wxPoint(w->GetSize().x / 2, w->GetSize().y / 2));
    RunWxUntil([] { return false; }, 100ms);
    sim.MouseClick();
  };
  clickOn(assistline::kButtonRequestMore);
  ASSERT_TRUE(RunWxUntil(
      [&] {
        loop.RunUntilIdle();
        return static_cast<wxTextCtrl*>(view->Control(assistline::kEditMoreId))->GetValue() == "42";
      },
      10s))
      << "the ID did not arrive";
  auto calls = testing_support::WaitForStubCalls(stubLog, 1, 10s);
  ASSERT_EQ(calls.size(), 1u);
  RunWxUntil([] { return false; }, 200ms);
  auto shot = SaveScreenshot(view, "assistline_dialog.png");
  EXPECT_TRUE(fs::exists(shot));

  // The existing-connection controls (hidden in the shipped dialog), typed into and clicked.
  model.Command(assistline::kCheckExisting);
  RunWxUntil([] { return false; }, 500ms);
  ASSERT_TRUE(view->Control(assistline::kEditExistingId)->IsShown());
  clickOn(assistline::kEditExistingId);
  RunWxUntil([&] { return view->Control(assistline::kEditExistingId)->HasFocus(); }, 2s);
  sim.Text("4321");
  ASSERT_TRUE(RunWxUntil(
      [&] { return static_cast<wxTextCtrl*>(view->Control(assistline::kEditExistingId))->GetValue() == "4321"; }, 5s));
  clickOn(assistline::kButtonConnect);
  RunWxUntil([&] { return testing_support::ReadStubCalls(stubLog).size() >= 2; }, 10s);
  calls = testing_support::WaitForStubCalls(stubLog, 2, 1s);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "vncviewer.exe");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-quality", "9", "-proxy", relay.Address() + ":5906", "ID:4321",
                                                     "-autoacceptincoming"}));
  EXPECT_TRUE(ui.Boxes().empty());
  unsetenv(testing_support::kStubLogEnv);
  view->Destroy();
  RunWxUntil([] { return false; }, 100ms);
}

}  // namespace
