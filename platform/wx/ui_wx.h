#pragma once
// The wxWidgets implementation of the UI seam. Use on the GUI thread once wx is initialised.
#include <wx/defs.h>

#include <vector>

#include "platform/ui.h"

class wxMenu;
class wxWindow;

namespace plat::wx {

class WxUi final : public plat::ui::Ui {
 public:
  plat::ui::Answer ShowMessageBox(std::string_view title, std::string_view text, plat::ui::Buttons buttons,
                                  plat::ui::Icon icon = plat::ui::Icon::None,
                                  std::optional<plat::ui::Answer> defaultButton = std::nullopt) override;
  std::unique_ptr<plat::ui::TrayIcon> CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) override;
  std::unique_ptr<plat::ui::PopupHost> CreatePopupHost() override;
  plat::ui::ScreenArea Screen() const override;
};

// The tray's menu as wx shows it. wx takes menu ids up to 0x7fff and command numbers may be
// larger, so item i gets the id kTrayMenuIdBase + i; TrayCommand gives back its command number
// (0 for a separator or an id not of the menu). wx owns the menu once it is shown.
inline constexpr int kTrayMenuIdBase = wxID_HIGHEST + 1;
wxMenu* TrayMenu(const std::vector<plat::ui::MenuItem>& items);
int TrayCommand(const std::vector<plat::ui::MenuItem>& items, int menuId);

// Call before showing the top-level window `top`. When another window of the program holds the
// mouse and the keyboard (a modal dialog or box is up), `top` is made modal over it: it then takes
// them while it shows, and gives them back when it is hidden. False when none holds them.
bool TakeInputFromModal(wxWindow* top);

// The program ends: every loop of its own that holds the GUI thread is ended (modal dialogs as
// closed without a button, message boxes, an open tray menu), so that the main loop can end; from
// then on no box or menu opens (a box answers as closed without a button).
void EndModalLoops();
bool ModalLoopsEnded();

}  // namespace plat::wx
