#pragma once
// The popup's drawing: the skin, then the text in the normal or the hover colour (9-point
// "굴림", centred lines broken at words, an ellipsis where the text does not fit), the hand cursor.
#include <wx/bitmap.h>
#include <wx/dc.h>

#include "DataBackup/Steward/ui/TaskbarNotifier.h"

namespace steward::ui {

class TaskbarNotifierView {
 public:
  // Creates the popup's window and takes over its drawing (after model.Create, it calls it).
  explicit TaskbarNotifierView(CTaskbarNotifier& model);
  void Paint(wxDC& dc);

 private:
  CTaskbarNotifier& model_;
  wxBitmap skin_;
};

// The lines of text that fit a width, broken at blanks and line breaks (a word wider than the
// width is broken between characters); at most maxLines, the last one ending in "..." when text
// is left over.
std::vector<wxString> WrapText(wxDC& dc, const wxString& text, int width, int maxLines);

}  // namespace steward::ui
