#pragma once
// CSystemOffDlg: the shutdown-intercept dialog (modeless, topmost). It writes the choice's event,
// sends the event log and hands the choice to the owner, which sends command 32780, powers off or
// restarts; every choice but the restart hides the dialog.
#include <functional>

#include "DataBackup/Steward/ui/BarChartView.h"
#include "DataBackup/Steward/ui/SkinFrame.h"
#include "DataBackup/Steward/ui/SystemOffDialog.h"

class U_Static;

namespace steward::ui {

class CSystemOffDlg : public SkinDialog {
 public:
  static constexpr int kWidth = 636, kHeight = 368;  // 318 x 196 dialog units

  CSystemOffDlg(wxWindow* parent, SystemOffDialogModel model, SystemOffEvents& events,
                std::function<void(SystemOffChoice)> onChoice);
  // What a click on a button (or Enter) does.
  void Choose(SystemOffChoice c);
  CBarChart& Chart() { return *chart_; }
  U_Static& Headline() { return *headline_; }
  wxWindow* Button(SystemOffChoice c);

 private:
  SystemOffDialogModel model_;
  SystemOffEvents& events_;
  std::function<void(SystemOffChoice)> onChoice_;
  CBarChart* chart_ = nullptr;
  U_Static* headline_ = nullptr;
};

// Opens the dialog as the agent does: centred, topmost, shown without waiting; over a modal window
// of the program (the login dialog, a box) it is modal in its turn, so that it takes the input.
// The dialog lives until its parent goes (or Destroy); closing only hides it.
CSystemOffDlg* OpenSystemOffDialog(wxWindow* parent, const std::string& latestBackupText,
                                   std::vector<DailyBackupSize> days, SystemOffEvents& events,
                                   std::function<void(SystemOffChoice)> onChoice);
CSystemOffDlg* OpenSystemOffDialog(wxWindow* parent, SystemOffDialogModel model, SystemOffEvents& events,
                                   std::function<void(SystemOffChoice)> onChoice);

}  // namespace steward::ui
