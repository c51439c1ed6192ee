#pragma once
// The wx view of CHlDownloadDlg: draws the model's state every 100 ms and forwards the cancel
// button. Use on the GUI thread once wx runs.
#include <memory>

class wxDialog;

namespace uplift {

class CHlDownloadDlg;

// Creates and shows the dialog; the handle destroys it. The model must outlive the handle.
std::shared_ptr<void> ShowDownloadDlgView(CHlDownloadDlg& model);
// The dialog behind a handle (tests).
wxDialog* DownloadDlgWindow(const std::shared_ptr<void>& handle);

}  // namespace uplift
