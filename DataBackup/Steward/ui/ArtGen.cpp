// Writes the agent's pictures that are used as files (the tray icon) into a folder:
// steward-artgen <folder>. Runs at build time, without a display.
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>

#include "DataBackup/Steward/ui/StewardArt.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: steward-artgen <folder>\n");
    return 2;
  }
  wxInitializer init;
  if (!init.IsOk()) {
    std::fprintf(stderr, "steward-artgen: wx did not start\n");
    return 1;
  }
  wxImage::AddHandler(new wxPNGHandler);
  const wxString folder = wxString::FromUTF8(argv[1]);
  if (!steward::ui::art::AppIcon(32).SaveFile(folder + "/Steward.png", wxBITMAP_TYPE_PNG)) {
    std::fprintf(stderr, "steward-artgen: cannot write %s/Steward.png\n", argv[1]);
    return 1;
  }
  return 0;
}
