#pragma once
// U_Static: a static text with its own text colour, background colour, transparent mode, font and
// cursor. In transparent mode it draws no background of its own; a text change has the parent
// repaint the area behind it, so no trace of the old text stays.
#include <wx/font.h>
#include <wx/window.h>

#include "common/UStaticStyle.h"

class U_Static : public wxWindow {
 public:
  U_Static(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& pos, const wxSize& size);

  // The settings; call Apply after changing colours, flags or the cursor directly.
  vo::UStaticStyle& Style() { return style_; }
  void Apply();
  void SetFont(std::string_view face, int cellHeight, bool bold);
  void SetLabel(const wxString& text) override;
  wxString GetLabel() const override { return text_; }

 private:
  void OnPaint(wxPaintEvent&);

  vo::UStaticStyle style_;
  wxString text_;
};

namespace vo {
// The wx font of a font description (pixel cell height, weight, the installed face).
wxFont MakeFont(const FontDesc& font);
inline wxColour ToWx(Rgb c) { return wxColour(c.r, c.g, c.b); }
}  // namespace vo
