/*
 * Converts a folder choice both ways: the current Windows path becomes the host path the dialog
 * starts at, and the chosen host path is turned back into Windows form.
 */
#include "DataBackup/Vaultory/view/FolderPicker.h"

#include <wx/dirdlg.h>

#include "platform/winpath.h"

namespace vaultory {

namespace {

// Returned by reference so that SetHostFolderDialog can replace the held function; being a local
// static, it is built on first use.
HostFolderDialog& Dialog() {
  static HostFolderDialog dialog;
  return dialog;
}

std::optional<std::filesystem::path> GtkDialog(wxWindow* parent, const std::string& title,
                                               const std::filesystem::path& start) {
  wxDirDialog dialog(parent, wxString::FromUTF8(title), wxString::FromUTF8(start.string()),
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return std::filesystem::path(dialog.GetPath().utf8_string());
}

}  // namespace

void SetHostFolderDialog(HostFolderDialog dialog) { Dialog() = std::move(dialog); }

std::optional<std::string> ChooseWindowsFolder(wxWindow* parent, const std::string& title,
                                               const std::string& currentWindowsPath) {
  auto host = plat::winpath::ToHost(currentWindowsPath);
  // A current path with no host form gives an empty start path; the user is asked all the same.
  std::filesystem::path start = host ? *host : std::filesystem::path();
  auto chosen = Dialog() ? Dialog()(parent, title, start) : GtkDialog(parent, title, start);
  if (!chosen) return std::nullopt;
  auto windows = plat::winpath::ToWindows(*chosen);
  return windows ? *windows : chosen->string();
}

}  // namespace vaultory
