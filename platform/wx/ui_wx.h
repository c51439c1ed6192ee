#pragma once
// The wxWidgets implementation of the UI seam. Use on the GUI thread once wx is initialised.
#include "platform/ui.h"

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

}  // namespace plat::wx
