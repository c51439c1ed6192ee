#pragma once
// The wx dialog of the remote-support launcher: draws the model's controls and forwards clicks.
#include <wx/dialog.h>

#include <map>

#include "VNC/Assistline/AssistlineModel.h"

class wxWindow;

namespace assistline {

class AssistlineView : public wxDialog {
 public:
  explicit AssistlineView(AssistlineModel& model);
  // The wx control of a model control id (for tests), nullptr when there is none.
  wxWindow* Control(int id) const;
  // Shows the model's state again.
  void ShowModel();

 private:
  AssistlineModel& model_;
  std::map<int, wxWindow*> controls_;
};

}  // namespace assistline
