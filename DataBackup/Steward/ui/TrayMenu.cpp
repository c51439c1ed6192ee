/*
 * Builds the tray menu with its command ids and puts it on the icon when StewardTray is
 * constructed; a chosen command then goes by its id to the handler the owner has set with
 * OnCommand.
 */
#include "DataBackup/Steward/ui/TrayMenu.h"

namespace steward::ui {

std::vector<plat::ui::MenuItem> TrayMenuItems() {
  return {
      {ID_TRAY_OPEN, "열기"},
      {ID_TRAY_SELECT_BACKUP, "선택백업"},
      {ID_TRAY_FULL_BACKUP, "전체백업 실행"},
      {ID_TRAY_BACKUP_SHUTDOWN, "백업 후 컴퓨터 끄기"},
      {0, {}, true},
      {ID_TRAY_REMOTE_SUPPORT, "원격지원"},
      {ID_TRAY_UPDATE, "업데이트"},
      {ID_TRAY_LOGOUT, "로그아웃"},
      {ID_TRAY_EXIT, "종료"},
  };
}

StewardTray::StewardTray(plat::ui::Ui& ui, const std::string& iconPath)
    : icon_(ui.CreateTrayIcon(iconPath, kTrayTooltip)) {
  icon_->SetMenu(TrayMenuItems(), ID_TRAY_OPEN);
}

void StewardTray::OnCommand(std::function<void(int)> handler) { icon_->OnCommand(std::move(handler)); }

}  // namespace steward::ui
