/*
 * Keeps one desktop entry file per id in the autostart folder. Write checks the texts, builds the
 * content with EntryText and moves it into place through a temporary file; Exists and Remove reach
 * the same file through EntryPath. The folder is worked out anew on each call.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>

#include "platform/root.h"

namespace plat::autostart {

namespace fs = std::filesystem;

fs::path Folder() {
  fs::path root = MachineRoot();
  if (!root.empty()) return root / "autostart";
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules require, and HOME decides.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return fs::path(x) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

fs::path EntryPath(std::string_view id) { return Folder() / (std::string(id) + ".desktop"); }

bool Exists(std::string_view id) {
  std::error_code ec;
  return fs::is_regular_file(EntryPath(id), ec);
}

namespace {

bool OneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// An argument of Exec=: double-quoted, '%' doubled. Paths holding a character that would need
// the entry format's double escaping are not written at all (see Write).
bool QuotableExec(const std::string& arg) { return arg.find_first_of("\"`$\\") == std::string::npos; }
std::string QuoteExec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // A single '%' would start a field code, so /opt/50%/app is written as "/opt/50%%/app".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string EntryText(const Entry& e) {
  std::string t = "[Desktop Entry]\nType=Application\n";
  t += "Name=" + e.name + "\n";
  if (!e.comment.empty()) t += "Comment=" + e.comment + "\n";
  t += "Exec=" + QuoteExec(e.program.string()) + "\n";
  if (!e.workDir.empty()) t += "Path=" + e.workDir.string() + "\n";
  t += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return t;
}

bool Write(std::string_view id, const Entry& entry) {
  if (id.empty() || id.find('/') != std::string_view::npos || !OneLine(id) || !OneLine(entry.name) ||
      !OneLine(entry.comment) || !OneLine(entry.program.string()) || !QuotableExec(entry.program.string()) || !OneLine(entry.workDir.string()))
    return false;
  std::error_code ec;
  fs::create_directories(Folder(), ec);
  fs::path path = EntryPath(id);
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << EntryText(entry);
    // Leaving here on a failed open or write keeps an existing entry untouched.
    if (!out.flush()) return false;
  }
  // Both names are in one folder, so the rename replaces an old entry in one step.
  fs::rename(tmp, path, ec);
  return !ec;
}

bool Remove(std::string_view id) {
  std::error_code ec;
  fs::remove(EntryPath(id), ec);
  // Judged by what remains, so removing an entry that was never there also gives true.
  return !Exists(id);
}

}  // namespace plat::autostart
