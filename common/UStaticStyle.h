#pragma once
// The display-free settings of the coloured static text U_Static (common/U_Static.h): colours,
// transparent mode, the erase flag, the font and the cursor. Also where the programs' Windows
// font names become the fonts installed here.
#include <string>
#include <string_view>

#include "common/Colour.h"

namespace vo {

struct FontDesc {
  std::string face = "Tahoma";  // the name the program asks for
  int cellHeight = 12;          // pixels
  int weight = 400;             // 700 bold
  bool operator==(const FontDesc&) const = default;
};

// The installed face that stands in for a Windows face: the Korean gothic faces and the UI faces
// become Nanum Gothic (the fixed-pitch one Nanum Gothic Coding), so that Hangul is always drawn.
std::string HostFontFace(std::string_view windowsFace);

enum class StaticCursor { None, Arrow, Hand };

struct UStaticStyle {
  Rgb textColour = RGB(0, 0, 0);
  Rgb backColour = RGB(240, 240, 240);  // the button-face colour
  bool transparent = false;
  bool eraseParent = false;  // erase the parent's background when the text changes (transparent mode)
  FontDesc font;
  StaticCursor cursor = StaticCursor::None;

  // SetFont(face, cell height, bold): weight 700 when bold, else 400.
  void SetFont(std::string_view face, int cellHeight, bool bold);
};

}  // namespace vo
