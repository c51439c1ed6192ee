#pragma once
// CQuickList: the console's virtual report list. The page answers for each cell (text, check
// box, progress bar); rows are 20 pixels high with grid lines; full-row selection can be switched
// off while a run is followed. A click on a row's check box reports the row; Shift-click extends
// the selection from the anchor.
#include <wx/scrolwin.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vaultory {

class CQuickList : public wxScrolledCanvas {
 public:
  enum class Cell { Text, Check, Progress };
  struct Column {
    std::string header;
    int width;
    int align;  // wxALIGN_LEFT or wxALIGN_CENTRE_HORIZONTAL
    Cell kind = Cell::Text;
  };
  static constexpr int kRowHeight = 20, kHeaderHeight = 22;

  CQuickList(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size, std::vector<Column> columns);

  // The page's answers.
  std::function<std::string(int row, int column)> text;
  std::function<bool(int row)> checked;
  std::function<double(int row)> progress;
  std::function<wxColour(int row)> background;  // invalid: white
  // A click on a row's check box; Shift-clicks also report the selection to tick.
  std::function<void(int row)> onCheck;
  std::function<void(const std::vector<int>& rows)> onShiftSelect;
  std::function<void(int row)> onFocus;

  void SetItemCount(int count);
  int ItemCount() const { return count_; }
  void Select(int row);  // selects, focuses and scrolls the row into view
  int Focused() const { return focused_; }
  std::vector<int> Selected() const { return {selected_.begin(), selected_.end()}; }
  void SetFullRowSelect(bool on);
  void RefreshRow(int row);
  // Where a row's check box is (client coordinates), for tests.
  wxRect CheckBoxRect(int row) const;
  wxRect CellRect(int row, int column) const;
  wxColour progressFill{205, 225, 205};

 private:
  void OnPaint(wxPaintEvent&);
  void OnClick(wxMouseEvent& event);
  void OnKey(wxKeyEvent& event);
  int ColumnLeft(int column) const;

  std::vector<Column> columns_;
  int count_ = 0;
  int focused_ = -1, anchor_ = -1;
  std::set<int> selected_;
  bool fullRow_ = true;
};

}  // namespace vaultory
