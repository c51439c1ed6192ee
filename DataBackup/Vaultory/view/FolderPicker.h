#pragma once
// The folder picker of the console's pages: the GTK folder chooser opened at the current
// folder, the choice returned in Windows form through the drive map.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class wxWindow;

namespace vaultory {

// nullopt when the user cancels; a folder outside every mapped drive comes back as its host path.
std::optional<std::string> ChooseWindowsFolder(wxWindow* parent, const std::string& title,
                                               const std::string& currentWindowsPath);

// What asks the user for a host folder (start: the current one, empty when it has none); nullopt
// on cancel. Tests put their choice here in place of the GTK dialog; empty restores the dialog.
using HostFolderDialog = std::function<std::optional<std::filesystem::path>(
    wxWindow* parent, const std::string& title, const std::filesystem::path& start)>;
void SetHostFolderDialog(HostFolderDialog dialog);

}  // namespace vaultory
