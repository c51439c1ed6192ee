/*
 * Draws a bar chart into a cached bitmap and keeps a popup tip for the bar under the mouse.
 * BarChartModel holds the bars and works out their layout, shades and texts; the window code
 * paints them and passes mouse positions on. A change of bars or size sets dirty_, and the next
 * paint or Drawing() call renders once. The model does not notify the window, so a change made
 * through Model() shows up only after Redraw(). Create has to succeed before mouse moves are
 * handled, because it makes the tip.
 */
#include "DataBackup/Steward/ui/BarChartView.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/settings.h>

#include "DataBackup/Steward/ui/StewardArt.h"
#include "common/U_Static.h"

namespace steward::ui {
namespace {
wxFont LabelFont() {
  wxFontInfo info(wxSize(0, 10));
  info.FaceName(wxString::FromUTF8(vo::HostFontFace("굴림")));
  return wxFont(info);
}
}  // namespace

// ---- the tooltip ----

CChartTip::CChartTip(wxWindow* parent) : wxPopupWindow(parent, wxBORDER_NONE | wxFRAME_SHAPED), hideTimer_(this) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetSize(BarChartModel::kTipWidth, BarChartModel::kTipHeight);
  Bind(wxEVT_PAINT, &CChartTip::OnPaint, this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Hide(); });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { Hide(); });
  // Moving over the tip moves it along with the cursor.
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
    // The event position is relative to the tip itself, while TooltipRect and Move work in screen
    // coordinates.
    wxPoint p = ClientToScreen(e.GetPosition());
    wxSize s = wxGetDisplaySize();
    auto r = BarChartModel::TooltipRect(p.x, p.y, s.x, s.y);
    Move(r.x, r.y);
  });
}

void CChartTip::ShowText(const wxString& text, const wxRect& where) {
  text_ = text;
  SetSize(where);
  // Rounded corners of 10 pixels.
  wxBitmap mask(where.width, where.height);
  {
    // The DC lives in its own block so that it lets go of the bitmap before the region below reads
    // it.
    wxMemoryDC dc(mask);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    dc.SetBrush(*wxWHITE_BRUSH);
    dc.SetPen(*wxWHITE_PEN);
    dc.DrawRoundedRectangle(0, 0, where.width, where.height, 5);
  }
  // Black counts as transparent, so the window keeps only the white rounded rectangle.
  SetShape(wxRegion(mask, *wxBLACK));
  Show();
  Refresh();
  // Starting a running timer restarts it, so a new text gets its full 4000 ms even when the tip
  // was already up.
  hideTimer_.StartOnce(int(BarChartModel::kTipShowMs));
}

void CChartTip::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  wxSize s = GetClientSize();
  dc.SetBrush(wxBrush(wxColour(255, 255, 220)));
  dc.SetPen(wxPen(wxColour(240, 210, 80), 2));
  dc.DrawRoundedRectangle(1, 1, s.x - 2, s.y - 2, 5);
  // The '\0' escape character turns escaping off; with wxSplit's default a backslash in a label
  // could swallow a line break.
  wxArrayString lines = wxSplit(text_, '\n', '\0');
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  wxFont bold(wxFontInfo(wxSize(0, 20)).FaceName(wxString::FromUTF8(vo::HostFontFace("굴림"))).Bold());
  wxFont normal(wxFontInfo(wxSize(0, 20)).FaceName(wxString::FromUTF8(vo::HostFontFace("굴림"))));
  int top = 2;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A text that ends in a newline splits into an empty last entry, which is not a line to draw.
    // An empty line in the middle still takes its 26 pixels.
    if (lines[i].empty() && i + 1 == lines.size()) break;
    dc.SetFont(i == 0 ? bold : normal);
    dc.SetTextForeground(i == 0 ? wxColour(255, 100, 0) : i == 1 ? wxColour(10, 100, 10) : wxColour(150, 150, 150));
    dc.DrawLabel(lines[i], wxRect(6, top, s.x - 12, 24), wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);
    // Line tops are 2, 28 and 54, so three lines end at 78, inside the tip's height of 100.
    top += 26;
  }
}

// ---- the chart ----

bool CBarChart::Create(const wxRect& rect, const wxString& title, wxWindow* parent, wxWindowID id) {
  if (GetHandle() != nullptr) return false;
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxWindow::Create(parent, id, rect.GetPosition(), rect.GetSize(), wxBORDER_NONE)) return false;
  // The first size is set by hand because the size handler is bound only further down.
  model_.SetSize(rect.width, rect.height);
  model_.SetTitle(title.utf8_string());
  // The tip is a child window: wx destroys it with the chart, so tip_ is never deleted here.
  tip_ = new CChartTip(this);
  Bind(wxEVT_PAINT, &CBarChart::OnPaint, this);
  Bind(wxEVT_MOTION, [this](wxMouseEvent& e) { MouseAt(e.GetPosition()); });
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) { MouseLeft(); });
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    model_.SetSize(e.GetSize().x, e.GetSize().y);
    Redraw();
  });
  return true;
}

void CBarChart::AddBar(const std::string& label, double value, vo::Rgb colour, bool repaint) {
  model_.AddBar(label, value, colour);
  // The bitmap is stale even without a repaint. A caller can add several bars with repaint false
  // and the last with true, and they are all rendered in one go.
  dirty_ = true;
  if (repaint) Refresh();
}

void CBarChart::RemoveAll() {
  model_.RemoveAll();
  Redraw();
}

void CBarChart::Redraw() {
  dirty_ = true;
  Refresh();
}

const wxBitmap& CBarChart::Drawing() {
  if (dirty_) Render();
  return memory_;
}

void CBarChart::Render() {
  const int w = model_.Width(), h = model_.Height();
  // A bitmap needs at least one pixel each way, also while the model's size is still 0 x 0.
  memory_ = wxBitmap(std::max(1, w), std::max(1, h), 24);
  wxMemoryDC dc(memory_);
  // Declared after dc, so it is destroyed first, while dc still holds the bitmap it draws into.
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  dirty_ = false;
  if (!gc) return;
  // Bars are built from one-pixel columns and single corner pixels, which smoothing would blur
  // into each other.
  gc->SetAntialiasMode(wxANTIALIAS_NONE);
  gc->SetInterpolationQuality(wxINTERPOLATION_NONE);
  auto fill = [&gc](int x, int y, int fw, int fh, vo::Rgb c) {
    if (fw <= 0 || fh <= 0) return;
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(vo::ToWx(c)));
    gc->DrawRectangle(x, y, fw, fh);
  };
  fill(0, 0, w, h, model_.Background());
  // The white reaches down to the bottom edge; the title strip painted later covers its last 20
  // rows.
  fill(0, model_.LabelStripTop(), w, h - model_.LabelStripTop(), BarChartModel::kLabelBack);
  if (model_.GridOn()) {
    gc->SetPen(wxPen(vo::ToWx(model_.Grid())));
    // Lines go up from the label strip in steps of 10: a strip top of 165 gives 165, 155 and so on
    // to 5. They come before the bars, which cover them.
    for (int y = model_.LabelStripTop(); y > 0; y -= 10) gc->StrokeLine(0, y, w, y);
  }
  wxFont font = LabelFont();
  gc->SetFont(font, *wxBLACK);
  for (size_t i = 0; i < model_.Bars().size(); ++i) {
    const Bar& bar = model_.Bars()[i];
    auto l = model_.Layout(i);
    // The whole bar is filled with the edge colour first. The inner columns start one pixel in and
    // are two pixels shorter, so a one-pixel outline remains; the corner pixels then overwrite its
    // top ends.
    fill(l.x, l.y, BarChartModel::kBarWidth, l.height, BarChartModel::Base(bar.colour));
    if (l.height > 2) {
      auto cols = BarChartModel::ColumnColours(bar.colour);
      for (size_t j = 0; j < cols.size(); ++j) fill(l.x + 1 + int(j), l.y + 1, 1, l.height - 2, cols[j]);
    }
    if (l.height > 1) {
      for (const Pixel& p : BarChartModel::CornerPixels(l.x, l.y, bar.colour)) fill(p.x, p.y, 1, 1, p.colour);
    }
    auto text = [&](const plat::ui::Rect& r, const std::string& s) {
      wxString t = wxString::FromUTF8(s);
      double tw, th;
      // The measured height centres the text: 12 pixels of text in a 20 pixel strip start 4 pixels
      // down.
      gc->GetTextExtent(t, &tw, &th);
      gc->DrawText(t, r.x, r.y + (r.height - th) / 2);
    };
    text(l.valueRect, l.valueText);
    text(l.labelRect, bar.label);
  }
  // The title strip.
  fill(0, h - BarChartModel::kStrip, w, BarChartModel::kStrip, model_.Background());
  if (!model_.Title().empty()) {
    wxString t = wxString::FromUTF8(model_.Title());
    double tw, th;
    gc->GetTextExtent(t, &tw, &th);
    double x = (w - tw) / 2, y = h - BarChartModel::kStrip + (BarChartModel::kStrip - th) / 2;
    // The grey shadow, 2 pixels right and down, has to be drawn before the black text that lies
    // over it.
    gc->SetFont(font, wxColour(200, 200, 200));
    gc->DrawText(t, x + 2, y + 2);
    gc->SetFont(font, *wxBLACK);
    gc->DrawText(t, x, y);
  }
  gc->SetPen(wxPen(vo::ToWx(model_.Border())));
  gc->SetBrush(*wxTRANSPARENT_BRUSH);
  // Drawn last so that no fill covers the frame.
  gc->DrawRectangle(0, 0, w - 1, h - 1);
}

void CBarChart::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.DrawBitmap(Drawing(), 0, 0);
}

void CBarChart::MouseAt(const wxPoint& client) {
  if (!GetClientRect().Contains(client)) {
    MouseLeft();
    return;
  }
  auto index = model_.HitTest(client.x);
  // The cursor is beside the bars, so a tip left from the previous bar has to go.
  if (!index) {
    if (tip_->IsShown()) tip_->Hide();
    return;
  }
  wxString text = wxString::FromUTF8(model_.TooltipText(*index));
  wxPoint screen = ClientToScreen(client);
  // Bars are told apart by their tooltip text alone: moving between two bars with equal texts
  // leaves the tip where it is.
  bool changed = !tip_->IsShown() || text != tip_->Text();
  // The position test keeps a motion event without real movement from bringing back a tip that the
  // timer or a click has just hidden.
  if (model_.TooltipsOn() && changed && screen != lastShown_) {
    wxSize s = wxGetDisplaySize();
    auto r = BarChartModel::TooltipRect(screen.x, screen.y, s.x, s.y);
    tip_->ShowText(text, wxRect(r.x, r.y, r.width, r.height));
    lastShown_ = screen;
  }
}

void CBarChart::MouseLeft() {
  // tip_ is null until Create has run.
  if (tip_ != nullptr && tip_->IsShown()) tip_->Hide();
}

}  // namespace steward::ui
