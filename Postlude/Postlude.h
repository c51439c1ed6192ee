#pragma once
// Postlude: one second after start, opens the path it was given with the desktop (when that
// path exists) and ends. It never shows a window.
#include <string>
#include <vector>

#include "platform/loop.h"

namespace postlude {

inline constexpr uint32_t kLaunchTimer = 20230419;
inline constexpr uint32_t kLaunchDelayMs = 1000;

// The command-line tail as the installer gave it: the arguments joined by single blanks, so an
// unquoted path with blanks is one path again. Quotes stay part of the text.
std::string LaunchPathFromArgs(const std::vector<std::string>& args);

// Opens `path` when it names an existing file or folder; false when nothing was opened.
bool OpenIfExists(const std::string& path);

// The invisible dialog: arms the launch timer on `loop`; its tick opens the path once and quits
// the loop.
class PostludeDlg {
 public:
  PostludeDlg(plat::Loop& loop, std::string launchPath);
  bool Opened() const { return opened_; }

 private:
  plat::Loop& loop_;
  plat::Window window_;
  std::string launchPath_;
  bool opened_ = false;
};

}  // namespace postlude
