#pragma once
// The skinned dialogs' common parts: a borderless dialog that paints its frame and title band and
// moves when the band is dragged, a close button in the band's right corner, and image buttons
// drawn in four states.
#include <wx/control.h>
#include <wx/dialog.h>

namespace steward::ui {

class SkinButton : public wxControl {
 public:
  SkinButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos, const wxSize& size,
             bool closeButton = false);
  // The close button is reached by the mouse and Escape; the others by Tab too.
  bool AcceptsFocus() const override { return !close_ && IsEnabled(); }
  // What a click (and the space key on a focused button) does (tests press it too).
  void Press();

 private:
  void OnPaint(wxPaintEvent&);
  int state_ = 0;
  bool close_;
};

// A check box drawn by the skin (the box, its check mark and the label), so that it looks the
// same whatever the desktop's theme. A click or the space key toggles it; the focus is shown by a
// dotted frame around the label.
class SkinCheckBox : public wxControl {
 public:
  SkinCheckBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos);
  bool GetValue() const { return checked_; }
  void SetValue(bool checked);

 private:
  void OnPaint(wxPaintEvent&);
  bool checked_ = false;
};

// The frame a focused skin control draws inside its rectangle: dark on a light ground, white on
// the buttons' blue face.
void DrawFocusFrame(wxDC& dc, const wxRect& r, const wxColour& colour = wxColour(24, 58, 104));

class SkinDialog : public wxDialog {
 public:
  // size: the client size in pixels.
  SkinDialog(wxWindow* parent, const wxSize& size);
  static constexpr int kIdClose = 102;

 protected:
  void OnPaint(wxPaintEvent&);
  void OnLeftDown(wxMouseEvent& e);
  void OnMotion(wxMouseEvent& e);
  void OnLeftUp(wxMouseEvent& e);

 private:
  bool dragging_ = false;
  wxPoint dragStart_;
};

}  // namespace steward::ui
