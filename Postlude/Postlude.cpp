/*
 * Joins the arguments into one path and, on the tick of a timer armed at construction, hands that
 * path to the desktop and quits the loop.
 */
#include "Postlude/Postlude.h"

#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace postlude {

std::string LaunchPathFromArgs(const std::vector<std::string>& args) {
  std::string tail;
  for (const auto& a : args) {
    // Tests the joined text, not the position, so leading empty arguments add no blank: "", "a",
    // "b" gives "a b".
    if (!tail.empty()) tail += ' ';
    tail += a;
  }
  return tail;
}

bool OpenIfExists(const std::string& path) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  if (path.empty() || !std::filesystem::exists(path, ec)) return false;
  // A path that starts with '-' would be read as an option: open it as "./-name".
  std::string target = path.front() == '-' ? "./" + path : path;
  return plat::OpenWithDesktop(target);
}

PostludeDlg::PostludeDlg(plat::Loop& loop, std::string launchPath)
    : loop_(loop), window_(loop, ""), launchPath_(std::move(launchPath)) {
  window_.OnTimer([this](uint32_t id) {
    if (id != kLaunchTimer) return;
    // Stopped before the open, so that no later tick can open the path again.
    window_.KillTimer(kLaunchTimer);
    opened_ = OpenIfExists(launchPath_);
    loop_.Quit(0);
  });
  window_.SetTimer(kLaunchTimer, kLaunchDelayMs);
}

}  // namespace postlude
