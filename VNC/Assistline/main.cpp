// Assistline: the remote-support launcher. Asks the relay for a support ID and starts the
// remote-control server towards the relay.
#include <wx/app.h>

#include <iostream>
#include <memory>

#include "VNC/Assistline/AssistlineModel.h"
#include "VNC/Assistline/AssistlineView.h"
#include "platform/loop.h"
#include "platform/wx/asserts.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"

namespace {

// The loop must outlive the bridge and the model, which are both built on it. They are therefore
// created after it in OnInit and released before it in OnExit, not left to the member destructors.
class AssistlineApp : public wxApp {
 public:
  bool OnInit() override {
    plat::wx::RouteAssertionsTo(nullptr);  // to standard error, never a dialog
    loop_ = std::make_unique<plat::Loop>();
    bridge_ = std::make_unique<plat::wx::LoopBridge>(*loop_);
    plat::ui::SetDefaultUi(&ui_);
    model_ = std::make_unique<assistline::AssistlineModel>(*loop_, ui_, plat::DefaultSleeper());
    // A failed Create is only logged; the dialog still opens.
    if (!model_->Create()) std::cerr << "Assistline: the dialog's name is taken on the bus\n";
    view_ = new assistline::AssistlineView(*model_);
    // The handler does not call Skip, so the default close handling does not run. It has to
    // destroy the window and end the main loop itself.
    view_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
      view_->Destroy();
      ExitMainLoop();
    });
    view_->Show();
    return true;
  }
  int OnExit() override {
    model_.reset();
    // ui_ is a member of the app, so the global pointer to it is cleared before the app object
    // goes away.
    plat::ui::SetDefaultUi(nullptr);
    bridge_.reset();
    loop_.reset();
    return 0;
  }

 private:
  plat::wx::WxUi ui_;
  std::unique_ptr<plat::Loop> loop_;
  std::unique_ptr<plat::wx::LoopBridge> bridge_;
  std::unique_ptr<assistline::AssistlineModel> model_;
  assistline::AssistlineView* view_ = nullptr;
};

}  // namespace

wxIMPLEMENT_APP(AssistlineApp);
