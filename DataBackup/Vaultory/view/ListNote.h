#pragma once
// The red note under a page's list (why a start or a row failed): one line as wide as the list,
// ended with "…" when the text is longer.
#include <wx/stattext.h>

#include <string>

namespace vaultory {

class ListNote final : public wxStaticText {
 public:
  explicit ListNote(wxWindow* page)
      : wxStaticText(page, wxID_ANY, {}, wxPoint(16, 335), wxSize(572, -1), wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END) {
    SetForegroundColour(wxColour(190, 40, 40));
  }
  void Set(const std::string& text) {
    text_ = text;
    SetLabel(wxString::FromUTF8(text));
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vaultory
