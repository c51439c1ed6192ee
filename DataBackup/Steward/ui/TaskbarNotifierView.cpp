/*
 * Draws the popup and tells the model how high its texts are. The constructor creates the model's
 * window, sets its size from the skin and hands over a measure that runs the same WrapText with
 * the same font as Paint, so the height chosen in Show fits the lines drawn later. The window must
 * exist before the paint handler and the cursor can be set.
 */
#include "DataBackup/Steward/ui/TaskbarNotifierView.h"

#include <wx/dcmemory.h>
#include <wx/window.h>

#include <limits>

#include "DataBackup/Steward/ui/StewardArt.h"
#include "common/U_Static.h"

namespace steward::ui {

std::vector<wxString> WrapText(wxDC& dc, const wxString& text, int width, int maxLines) {
  std::vector<wxString> lines;
  wxString norm = text;
  // The pairs go before the lone "\r", or "\r\n" would turn into two line breaks.
  norm.Replace("\r\n", "\n");
  norm.Replace("\n\r", "\n");
  norm.Replace("\r", "\n");
  bool cut = false;
  // The '\0' turns off wxSplit's escape character, so a backslash in a text, as in a path, stays
  // as it is.
  for (const wxString& para : wxSplit(norm, '\n', '\0')) {
    wxString line;
    wxArrayString words = wxSplit(para, ' ', '\0');
    for (const wxString& word : words) {
      wxString tryLine = line.empty() ? word : line + " " + word;
      if (dc.GetTextExtent(tryLine).x <= width) {
        line = tryLine;
        continue;
      }
      if (!line.empty()) {
        lines.push_back(line);
        line.clear();
      }
      // A word wider than the line is broken between characters.
      wxString rest = word;
      while (!rest.empty() && dc.GetTextExtent(rest).x > width) {
        // At least one character is taken each time, so the loop ends even where no single
        // character fits the width.
        size_t n = rest.length();
        while (n > 1 && dc.GetTextExtent(rest.Left(n)).x > width) --n;
        lines.push_back(rest.Left(n));
        rest = rest.Mid(n);
      }
      line = rest;
    }
    // An empty paragraph gets here with an empty line, so blank lines keep their height.
    lines.push_back(line);
  }
  if (int(lines.size()) > maxLines) {
    lines.resize(std::max(0, maxLines));
    cut = true;
  }
  if (cut && !lines.empty()) {
    wxString& last = lines.back();
    while (!last.empty() && dc.GetTextExtent(last + "...").x > width) last.RemoveLast();
    last += "...";
  }
  return lines;
}

TaskbarNotifierView::TaskbarNotifierView(CTaskbarNotifier& model) : model_(model) {
  model_.Create();
  wxImage img = art::PopupSkin();
  skin_ = wxBitmap(img);
  model_.SetSkin(img.GetWidth(), img.GetHeight());
  model_.SetTextMeasure([](const std::string& text, int width) {
    // The memory DC needs a bitmap to work on, but one pixel is enough for measuring.
    wxBitmap bmp(1, 1, 24);
    wxMemoryDC dc(bmp);
    dc.SetFont(art::PointFont("굴림", 9));
    return int(WrapText(dc, wxString::FromUTF8(text), width, std::numeric_limits<int>::max()).size()) *
           dc.GetCharHeight();
  });
  if (auto* host = model_.Host()) {
    host->OnPaint([this](void* dc) {
      if (dc != nullptr) Paint(*static_cast<wxDC*>(dc));
    });
    if (auto* w = static_cast<wxWindow*>(host->NativeWindow())) w->SetCursor(wxCursor(wxCURSOR_HAND));
  }
}

void TaskbarNotifierView::Paint(wxDC& dc) {
  // A taller window (a text of more lines than the skin holds) has the skin drawn at its height.
  if (skin_.GetHeight() != model_.Height()) skin_ = wxBitmap(art::PopupSkin(model_.Height()));
  dc.DrawBitmap(skin_, 0, 0);
  plat::ui::Rect r = model_.TextArea();
  wxFont font = art::PointFont("굴림", 9);
  dc.SetFont(font);
  dc.SetTextForeground(vo::ToWx(model_.TextColour()));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const int lineHeight = dc.GetCharHeight();
  // An area 55 high with lines of 12 takes 4 whole lines; a lower one still gets one line.
  const int maxLines = std::max(1, r.height / std::max(1, lineHeight));
  auto lines = WrapText(dc, wxString::FromUTF8(model_.Text()), r.width, maxLines);
  wxDCClipper clip(dc, wxRect(r.x, r.y, r.width, r.height));
  int y = r.y;
  for (const auto& line : lines) {
    int w = dc.GetTextExtent(line).x;
    dc.DrawText(line, r.x + (r.width - w) / 2, y);
    y += lineHeight;
  }
}

}  // namespace steward::ui
