#pragma once
// The folder picker of the console's pages: the GTK folder chooser opened at the current
// folder, the choice returned in Windows form through the drive map.
#include <optional>
#include <string>

class wxWindow;

namespace vaultory {

// nullopt when the user cancels; a folder outside every mapped drive comes back as its host path.
std::optional<std::string> ChooseWindowsFolder(wxWindow* parent, const std::string& title,
                                               const std::string& currentWindowsPath);

}  // namespace vaultory
