// The console Vaultory. It runs only while the agent runs (its lock is held) and once per user:
// a second start raises the first console's window and ends. The main dialog receives the
// agent's messages on the bus; WM_QUIT from the agent ends the console.
//
// VAULTORY_CONSOLE_LOG names a file where the console notes its start, raises and end.
#include <wx/app.h>
#include <wx/image.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "DataBackup/Vaultory/model/MainModel.h"
#include "DataBackup/Vaultory/view/VaultoryDlg.h"
#include "platform/bus.h"
#include "platform/lock.h"
#include "platform/loop.h"
#include "platform/wx/asserts.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

namespace {

void ConsoleLog(const std::string& line) {
  const char* path = std::getenv("VAULTORY_CONSOLE_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

class CVaultoryApp : public wxApp {
 public:
  bool OnInit() override {
    plat::wx::RouteAssertionsTo([](const std::string& line) {
      std::fprintf(stderr, "Vaultory: %s\n", line.c_str());
      ConsoleLog(line);
    });
    wxInitAllImageHandlers();
    plat::ui::SetDefaultUi(&ui_);
    loop_ = std::make_unique<plat::Loop>();
    bridge_ = std::make_unique<plat::wx::LoopBridge>(*loop_);
    if (!bridge_->Attached()) {
      std::fprintf(stderr, "Vaultory: cannot watch the message loop\n");
      return false;
    }
    vaultory::ConsoleOptions options;
    options.log = ConsoleLog;
    auto* dialog = new vaultory::CVaultoryDlg(*loop_, options);
    SetTopWindow(dialog);
    // WM_QUIT ends the modal life of the main dialog and with it the program.
    bridge_->SetOnQuit([this, dialog](int) {
      dialog->EndFromQuit();
      ExitMainLoop();
    });
    // The program ends with its main dialog, whatever other windows the toolkit keeps.
    dialog->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
      event.Skip();
      CallAfter([this] { ExitMainLoop(); });
    });
    dialog->Show();
    return true;
  }
  int OnExit() override {
    plat::ui::SetDefaultUi(nullptr);
    bridge_.reset();
    loop_.reset();
    return wxApp::OnExit();
  }

 private:
  plat::wx::WxUi ui_;
  std::unique_ptr<plat::Loop> loop_;
  std::unique_ptr<plat::wx::LoopBridge> bridge_;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CVaultoryApp);

int main(int argc, char** argv) {
  // Without the agent there is no console, and nothing is shown.
  if (!plat::NamedLockExists(vaultory::kAgentMutex)) return 0;
  // One console: a second start raises the first one's window.
  auto instance = plat::NamedLock::TryAcquire(vaultory::kConsoleMutex);
  if (!instance) {
    if (auto first = plat::bus::FindByClass(vaultory::kConsoleClass)) plat::bus::PostShow(*first);
    ConsoleLog("second start");
    return 0;
  }
  return wxEntry(argc, argv);
}
