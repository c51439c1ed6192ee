#pragma once
// Start at logon (what a shortcut in the Startup folder did): an XDG autostart entry
// "<folder>/<id>.desktop". The folder is <root>/autostart under a machine root, else
// $XDG_CONFIG_HOME/autostart (~/.config/autostart).
#include <filesystem>
#include <string>
#include <string_view>

namespace plat::autostart {

struct Entry {
  std::string name;                 // Name=
  std::filesystem::path program;    // Exec= (quoted as desktop entries require)
  std::filesystem::path workDir;    // Path=
  std::string comment;              // Comment=
};

std::filesystem::path Folder();
std::filesystem::path EntryPath(std::string_view id);
bool Exists(std::string_view id);
// Writes the entry (replacing one of the same id). False when it cannot be written, or when a
// text holds a line break (it would add keys of its own).
bool Write(std::string_view id, const Entry& entry);
// Removes it; true when it is gone afterwards.
bool Remove(std::string_view id);
// The entry's file text.
std::string EntryText(const Entry& entry);

}  // namespace plat::autostart
