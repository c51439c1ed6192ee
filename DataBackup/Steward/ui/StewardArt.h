#pragma once
// The agent's pictures, drawn in code in the sizes its windows expect: the popup's skin, the
// splash skin (magenta where the window is cut away), the program icon, the dialogs' frame and
// title band, and the skinned buttons' faces.
#include <wx/dc.h>
#include <wx/font.h>
#include <wx/image.h>

namespace steward::ui::art {

wxImage PopupSkin(int height = 125);   // 240 x 125, or taller for a longer text
wxImage SplashSkin();                  // 343 x 82, magenta outside the rounded panel
wxImage AppIcon(int size);             // square
// The skinned dialog's frame: white client, title band (30 pixels), edges, icon and "Vaultory".
void DrawDialogFrame(wxDC& dc, const wxSize& size);
// One state of a skinned button (0 normal, 1 hover, 2 pressed, 3 disabled) with its label.
void DrawButtonFace(wxDC& dc, const wxRect& r, int state, const wxString& label, const wxFont& font);
// The close button of the title band (25 x 24) in one of the four states.
void DrawCloseFace(wxDC& dc, const wxRect& r, int state);
// A face name's font at a point size ("굴림" 9 point and the like), through the installed faces.
wxFont PointFont(const char* windowsFace, int points, bool bold = false);

inline constexpr int kTitleBand = 30;

}  // namespace steward::ui::art
