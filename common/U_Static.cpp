#include "common/U_Static.h"

#include <wx/dcclient.h>

namespace vo {

wxFont MakeFont(const FontDesc& font) {
  wxFontInfo info(wxSize(0, font.cellHeight));
  info.FaceName(wxString::FromUTF8(HostFontFace(font.face)));
  wxFont f(info);
  f.SetNumericWeight(font.weight);
  return f;
}

}  // namespace vo

U_Static::U_Static(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& pos, const wxSize& size)
    : text_(text) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE);
  Bind(wxEVT_PAINT, &U_Static::OnPaint, this);
  Apply();
}

void U_Static::Apply() {
  wxWindow::SetFont(vo::MakeFont(style_.font));
  switch (style_.cursor) {
    case vo::StaticCursor::None: SetCursor(wxNullCursor); break;
    case vo::StaticCursor::Arrow: SetCursor(wxCursor(wxCURSOR_ARROW)); break;
    case vo::StaticCursor::Hand: SetCursor(wxCursor(wxCURSOR_HAND)); break;
  }
  Refresh();
}

void U_Static::SetFont(std::string_view face, int cellHeight, bool bold) {
  style_.SetFont(face, cellHeight, bold);
  Apply();
}

void U_Static::SetLabel(const wxString& text) {
  text_ = text;
  if (style_.transparent && GetParent() != nullptr) {
    // The parent paints the background behind the new text.
    GetParent()->RefreshRect(GetRect(), style_.eraseParent);
  }
  Refresh();
}

void U_Static::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  // Transparent: the parent's background colour (the dialogs paint a plain background behind
  // their texts), so the old text never stays under the new one.
  wxColour back = vo::ToWx(style_.backColour);
  if (style_.transparent && GetParent() != nullptr) back = GetParent()->GetBackgroundColour();
  dc.SetBackground(wxBrush(back));
  dc.Clear();
  dc.SetFont(GetFont());
  dc.SetTextForeground(vo::ToWx(style_.textColour));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText(text_, 0, 0);
}
