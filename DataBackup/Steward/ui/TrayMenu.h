#pragma once
// The agent's tray icon and its menu: the items with their command ids, the default item (run by
// a double click) and the tooltip. StewardTray puts them on a plat::ui::TrayIcon and hands every
// command to the owner, which decides (the logged-in checks are the owner's).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace steward::ui {

enum TrayCommand : int {
  ID_TRAY_EXIT = 32772,
  ID_TRAY_SELECT_BACKUP = 32775,
  ID_TRAY_OPEN = 32776,
  ID_TRAY_LOGOUT = 32778,
  ID_TRAY_BACKUP_SHUTDOWN = 32780,
  ID_TRAY_UPDATE = 32782,
  ID_TRAY_REMOTE_SUPPORT = 32784,
  ID_TRAY_FULL_BACKUP = 32788,
};

inline constexpr const char* kTrayTooltip = "Vaultory서비스";

// The menu, in order; the first item is the default one.
std::vector<plat::ui::MenuItem> TrayMenuItems();

class StewardTray {
 public:
  // iconPath: the agent's icon picture (Steward.png beside the program).
  StewardTray(plat::ui::Ui& ui, const std::string& iconPath);
  void OnCommand(std::function<void(int id)> handler);
  // "TaskbarCreated": the icon is shown again.
  void OnTaskbarCreated() { icon_->SetVisible(true); }
  // On the agent's end: the icon goes.
  void HideIcon() { icon_->SetVisible(false); }
  plat::ui::TrayIcon& Icon() { return *icon_; }

 private:
  std::unique_ptr<plat::ui::TrayIcon> icon_;
};

}  // namespace steward::ui
