#include "DataBackup/Vaultory/view/FolderPicker.h"

#include <wx/dirdlg.h>

#include "platform/winpath.h"

namespace vaultory {

std::optional<std::string> ChooseWindowsFolder(wxWindow* parent, const std::string& title,
                                               const std::string& currentWindowsPath) {
  auto host = plat::winpath::ToHost(currentWindowsPath);
  wxDirDialog dialog(parent, wxString::FromUTF8(title), host ? wxString(host->string()) : wxString(),
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  std::string chosen = dialog.GetPath().utf8_string();
  auto windows = plat::winpath::ToWindows(std::filesystem::path(chosen));
  return windows ? *windows : chosen;
}

}  // namespace vaultory
