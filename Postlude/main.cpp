// Postlude <path>: opens the path with the desktop one second after start, then ends.
#include <string>
#include <vector>

#include "Postlude/Postlude.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  plat::Loop loop;
  postlude::PostludeDlg dlg(loop, postlude::LaunchPathFromArgs(args));
  loop.Run();
  return 0;
}
