/*
 * Draws a scrolling table with a fixed header and handles its selection by mouse and keyboard. It
 * stores only the row count, the selection and the columns; texts, ticks, progress and row colours
 * are fetched through callbacks during painting. A caller therefore sets the callbacks, calls
 * SetItemCount and then Select, and after a change in its data asks for a repaint. User actions go
 * back through onFocus, onCheck and onShiftSelect.
 */
#include "DataBackup/Vaultory/view/QuickList.h"

#include <wx/dcbuffer.h>
#include <wx/renderer.h>

#include <algorithm>

#include "libs/Pictor/wx/PictorWx.h"

namespace vaultory {

namespace {
const wxColour kGrid(214, 220, 226), kHeader(238, 242, 246), kHeaderText(37, 52, 65), kSelected(204, 224, 248),
    kText(30, 30, 30), kProgressFrame(150, 170, 150);
}  // namespace

CQuickList::CQuickList(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, std::vector<Column> columns)
    : wxScrolledCanvas(parent, id, pos, size, wxVSCROLL | wxBORDER_SIMPLE | wxWANTS_CHARS), columns_(std::move(columns)) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // One scroll unit is one row, so GetViewStart().y is the index of the first visible row. The row
  // arithmetic below depends on this.
  SetScrollRate(0, kRowHeight);
  EnableScrolling(false, false);  // repaint on scroll: the header stays where it is
  ShowScrollbars(wxSHOW_SB_NEVER, wxSHOW_SB_DEFAULT);
  Bind(wxEVT_PAINT, &CQuickList::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &CQuickList::OnClick, this);
  Bind(wxEVT_LEFT_DCLICK, &CQuickList::OnClick, this);  // a quick second click counts too
  Bind(wxEVT_KEY_DOWN, &CQuickList::OnKey, this);
}

void CQuickList::SetItemCount(int count) {
  count_ = count;
  // Old row numbers may not fit the new count, so selection, focus and anchor are dropped. onFocus
  // is not called; the caller selects a row if it wants one.
  selected_.clear();
  focused_ = anchor_ = -1;
  SetVirtualSize(-1, kHeaderHeight + count * kRowHeight);
  Refresh();
}

int CQuickList::ColumnLeft(int column) const {
  int x = 0;
  for (int c = 0; c < column; ++c) x += columns_[c].width;
  return x;
}

wxRect CQuickList::CellRect(int row, int column) const {
  // Window coordinates: with row 5 first in view, row 7 starts two row heights below the header.
  int top = kHeaderHeight + (row - GetViewStart().y) * kRowHeight;
  return wxRect(ColumnLeft(column), top, columns_[column].width, kRowHeight);
}

wxRect CQuickList::CheckBoxRect(int row) const {
  for (size_t c = 0; c < columns_.size(); ++c) {
    // Only the first Check column gets a box; without one the rectangle is empty.
    if (columns_[c].kind != Cell::Check) continue;
    wxRect cell = CellRect(row, static_cast<int>(c));
    return wxRect(cell.x + 4, cell.y + 3, 14, 14);
  }
  return {};
}

void CQuickList::Select(int row) {
  if (row < 0 || row >= count_) return;
  selected_ = {row};
  focused_ = anchor_ = row;
  int first = GetViewStart().y;
  // At least one row counts as visible, even in a window lower than its header. With 10 visible
  // rows from row 0, selecting row 12 scrolls to row 3, which puts row 12 last.
  int visible = std::max(1, (GetClientSize().y - kHeaderHeight) / kRowHeight);
  if (row < first) Scroll(-1, row);
  else if (row >= first + visible) Scroll(-1, row - visible + 1);
  Refresh();
  // Called last, so that the callback already finds the new focus. It also runs when the row was
  // focused before.
  if (onFocus) onFocus(row);
}

void CQuickList::SetFullRowSelect(bool on) {
  fullRow_ = on;
  Refresh();
}

void CQuickList::RefreshRow(int row) {
  if (row < 0 || row >= count_) return;
  wxRect r = CellRect(row, 0);
  r.width = GetClientSize().x;
  RefreshRect(r);
}

void CQuickList::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  wxSize size = GetClientSize();
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetFont(pictor::PageFont());
  int first = GetViewStart().y;
  for (int row = first; row < count_; ++row) {
    wxRect line = CellRect(row, 0);
    if (line.y > size.y) break;
    line.width = size.x;
    wxColour fill = background ? background(row) : wxColour();
    // The selection colour replaces the row's own background, but only in full-row mode.
    if (fullRow_ && selected_.count(row)) fill = kSelected;
    if (fill.IsOk()) {
      dc.SetPen(*wxTRANSPARENT_PEN);
      dc.SetBrush(wxBrush(fill));
      dc.DrawRectangle(line);
    }
    for (size_t c = 0; c < columns_.size(); ++c) {
      const Column& col = columns_[c];
      if (col.width <= 0) continue;
      wxRect cell = CellRect(row, static_cast<int>(c));
      wxRect inner = cell.Deflate(4, 0);
      if (col.kind == Cell::Progress) {
        // Progress is a percentage: 25 fills 20 pixels of a bar 80 wide, values above 100 fill it
        // completely, and 0 or less leaves just the frame.
        double p = progress ? progress(row) : 0.0;
        wxRect bar = cell.Deflate(3, 3);
        if (p > 0) {
          dc.SetPen(*wxTRANSPARENT_PEN);
          dc.SetBrush(wxBrush(progressFill));
          dc.DrawRectangle(bar.x, bar.y, static_cast<int>(bar.width * std::min(p, 100.0) / 100.0), bar.height);
        }
        dc.SetPen(wxPen(kProgressFrame));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(bar);
      } else if (col.kind == Cell::Check) {
        wxRect box = CheckBoxRect(row);
        wxRendererNative::Get().DrawCheckBox(this, dc, box, checked && checked(row) ? int{wxCONTROL_CHECKED} : 0);
        // The text starts to the right of the box and gives up that much width.
        inner.x = box.GetRight() + 5;
        inner.width = cell.GetRight() - inner.x;
      }
      std::string s = text ? text(row, static_cast<int>(c)) : std::string();
      if (!s.empty()) {
        dc.SetTextForeground(kText);
        // Keeps a long text from running into the next column.
        dc.SetClippingRegion(cell);
        dc.DrawLabel(wxString::FromUTF8(s), inner, col.align | wxALIGN_CENTRE_VERTICAL);
        dc.DestroyClippingRegion();
      }
    }
    dc.SetPen(wxPen(kGrid));
    dc.DrawLine(0, line.GetBottom(), size.x, line.GetBottom());
  }
  // Column lines and the header.
  int x = 0;
  dc.SetPen(wxPen(kGrid));
  // The column lines end at the last row when the rows do not fill the window.
  int bottom = std::min(size.y, kHeaderHeight + (count_ - first) * kRowHeight);
  for (const Column& col : columns_) {
    x += col.width;
    if (col.width > 0) dc.DrawLine(x - 1, kHeaderHeight, x - 1, bottom);
  }
  dc.SetPen(wxPen(kGrid));
  dc.SetBrush(wxBrush(kHeader));
  dc.DrawRectangle(0, 0, size.x, kHeaderHeight);
  dc.SetFont(pictor::CaptionFont());
  dc.SetTextForeground(kHeaderText);
  x = 0;
  for (const Column& col : columns_) {
    if (col.width > 0) {
      dc.DrawLabel(wxString::FromUTF8(col.header), wxRect(x, 0, col.width, kHeaderHeight), wxALIGN_CENTRE);
      dc.DrawLine(x + col.width - 1, 2, x + col.width - 1, kHeaderHeight - 2);
    }
    x += col.width;
  }
}

void CQuickList::OnClick(wxMouseEvent& event) {
  SetFocus();
  wxPoint p = event.GetPosition();
  if (p.y < kHeaderHeight) return;
  int row = GetViewStart().y + (p.y - kHeaderHeight) / kRowHeight;
  if (row < 0 || row >= count_) return;
  // Shift-click selects from the anchor, which stays put: with anchor 3, row 6 gives 3 to 6, and
  // then row 1 gives 1 to 3. onFocus is not called.
  if (event.ShiftDown() && anchor_ >= 0) {
    selected_.clear();
    for (int r = std::min(anchor_, row); r <= std::max(anchor_, row); ++r) selected_.insert(r);
    focused_ = row;
    Refresh();
    if (onShiftSelect) onShiftSelect(Selected());
    return;
  }
  // The tick is reported before the row is selected, so onFocus runs after onCheck has done its
  // work.
  if (CheckBoxRect(row).Inflate(2).Contains(p) && onCheck) onCheck(row);
  Select(row);
}

// With no focus (-1), both arrows lead to row 0. In an empty list Select rejects the result.
void CQuickList::OnKey(wxKeyEvent& event) {
  int row = focused_;
  switch (event.GetKeyCode()) {
    case WXK_UP: row = std::max(0, row - 1); break;
    case WXK_DOWN: row = std::min(count_ - 1, row + 1); break;
    case WXK_SPACE:
      if (focused_ >= 0 && onCheck) onCheck(focused_);
      return;
    default: event.Skip(); return;
  }
  Select(row);
}

}  // namespace vaultory
