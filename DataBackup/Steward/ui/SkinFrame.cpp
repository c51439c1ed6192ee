/*
 * Provides self-drawn controls and a borderless dialog that can be dragged by its title band. The
 * controls keep their own state, repaint when it or the focus changes, and report clicks as
 * ordinary wx command events, which travel up to the parent, so a dialog binds them as it would
 * for native controls. SkinDialog adds the close button but binds no handler for it, which leaves
 * the closing to derived classes.
 */
#include "DataBackup/Steward/ui/SkinFrame.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

#include "DataBackup/Steward/ui/StewardArt.h"

namespace steward::ui {

SkinButton::SkinButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                       const wxSize& size, bool closeButton)
    : close_(closeButton) {
  // The base window is default-constructed and really made by Create, so the style is in place
  // before the first paint.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, id, pos, size, wxBORDER_NONE);
  SetLabel(label);
  SetFont(art::PointFont("굴림", 9, true));
  Bind(wxEVT_PAINT, &SkinButton::OnPaint, this);
  // state_ is 0 at rest, 1 under the mouse and 2 while pressed; OnPaint passes 3 for a disabled
  // button.
  Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent&) { state_ = 1, Refresh(); });
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) { state_ = 0, Refresh(); });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { state_ = 2, Refresh(); });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
    // Releasing outside the button drops the click.
    bool inside = GetClientRect().Contains(e.GetPosition());
    state_ = inside ? 1 : 0;
    Refresh();
    if (inside) Press();
  });
  auto refresh = [this](wxFocusEvent& e) {
    Refresh();
    // Skipping lets wx do its own focus handling after the repaint.
    e.Skip();
  };
  Bind(wxEVT_SET_FOCUS, refresh);
  Bind(wxEVT_KILL_FOCUS, refresh);
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_SPACE) {
      Press();
    } else {
      e.Skip();
    }
  });
}

void DrawFocusFrame(wxDC& dc, const wxRect& r, const wxColour& colour) {
  dc.SetPen(wxPen(colour, 1, wxPENSTYLE_DOT));
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.DrawRectangle(r);
}

void SkinButton::Press() {
  // Press is also called straight from key handlers, so it checks the enabled state itself.
  if (!IsEnabled()) return;
  wxCommandEvent ev(wxEVT_BUTTON, GetId());
  ev.SetEventObject(this);
  // Handlers run before this returns, so one of them may already have ended the dialog's modal
  // loop.
  ProcessWindowEvent(ev);
}

void SkinButton::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  wxRect r = GetClientRect();
  int state = IsEnabled() ? state_ : 3;
  if (close_) {
    // The gradient starts above the button by its own y position, so it lines up with a band drawn
    // from the dialog's top edge. At y = 3 it runs from -3, and the button shows the band's shades
    // from row 3 on.
    dc.GradientFillLinear(wxRect(0, -GetPosition().y, r.width, art::kTitleBand), wxColour(232, 240, 250),
                          wxColour(196, 214, 236), wxDOWN);
    art::DrawCloseFace(dc, r, state);
  } else {
    art::DrawButtonFace(dc, r, state, GetLabel(), GetFont());
    if (HasFocus()) DrawFocusFrame(dc, r.Deflate(4), *wxWHITE);
  }
}

SkinCheckBox::SkinCheckBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, id, pos, wxDefaultSize, wxBORDER_NONE | wxWANTS_CHARS);
  SetLabel(label);
  SetFont(art::PointFont("굴림", 10));
  wxClientDC dc(this);
  dc.SetFont(GetFont());
  wxSize text = dc.GetTextExtent(label);
  // Room for the box (22), the text and a margin of 4: a label of 70 x 16 gives 96 x 20. The
  // height never falls below 18, which the 16 pixel box needs.
  SetSize(wxSize(22 + text.x + 4, std::max(18, text.y + 4)));
  Bind(wxEVT_PAINT, &SkinCheckBox::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { SetFocus(); });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
    if (!GetClientRect().Contains(e.GetPosition())) return;
    SetValue(!checked_);
    // Sent after the change, so a handler that asks the box sees the new value. SetValue sends
    // nothing by itself, so setting the box from code raises no event.
    wxCommandEvent ev(wxEVT_CHECKBOX, GetId());
    ev.SetEventObject(this);
    ev.SetInt(checked_ ? 1 : 0);
    ProcessWindowEvent(ev);
  });
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_SPACE) {
      SetValue(!checked_);
    } else {
      e.Skip();
    }
  });
  auto refresh = [this](wxFocusEvent& e) {
    Refresh();
    e.Skip();
  };
  Bind(wxEVT_SET_FOCUS, refresh);
  Bind(wxEVT_KILL_FOCUS, refresh);
}

void SkinCheckBox::SetValue(bool checked) {
  checked_ = checked;
  Refresh();
}

void SkinCheckBox::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  wxSize s = GetClientSize();
  // The area around the box and the label takes the parent's colour, so the control blends in with
  // it.
  dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
  dc.Clear();
  // Centres the 16 pixel box; a height of 20 puts it at 2.
  const int top = (s.y - 16) / 2;
  dc.SetPen(wxPen(wxColour(70, 96, 128)));
  dc.SetBrush(checked_ ? wxBrush(wxColour(46, 108, 181)) : *wxWHITE_BRUSH);
  dc.DrawRoundedRectangle(1, top, 16, 16, 3);
  if (checked_) {
    dc.SetPen(wxPen(*wxWHITE, 2));
    dc.DrawLine(4, top + 8, 7, top + 12);
    dc.DrawLine(7, top + 12, 14, top + 4);
  }
  dc.SetFont(GetFont());
  dc.SetTextForeground(wxColour(40, 40, 40));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawLabel(GetLabel(), wxRect(22, 0, s.x - 22, s.y), wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);
  if (HasFocus()) DrawFocusFrame(dc, wxRect(20, 0, s.x - 20, s.y));
}

SkinDialog::SkinDialog(wxWindow* parent, const wxSize& size)
    : wxDialog(parent, wxID_ANY, "Vaultory", wxDefaultPosition, wxDefaultSize, wxBORDER_NONE) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetBackgroundColour(*wxWHITE);
  SetClientSize(size);
  // The dialog owns the button as its child. At a width of 528 it spans x 499 to 523, 4 pixels
  // short of the right edge.
  new SkinButton(this, kIdClose, wxString(), wxPoint(size.x - 29, 3), wxSize(25, 24), true);
  Bind(wxEVT_PAINT, &SkinDialog::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &SkinDialog::OnLeftDown, this);
  Bind(wxEVT_MOTION, &SkinDialog::OnMotion, this);
  Bind(wxEVT_LEFT_UP, &SkinDialog::OnLeftUp, this);
}

void SkinDialog::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  art::DrawDialogFrame(dc, GetClientSize());
}

void SkinDialog::OnLeftDown(wxMouseEvent& e) {
  wxPoint p = e.GetPosition();
  // The title band moves the dialog, as a caption would.
  if (p.x >= 5 && p.x < GetClientSize().x - 4 && p.y >= 1 && p.y < art::kTitleBand) {
    dragging_ = true;
    dragStart_ = p;
    // With the mouse captured, motion and the release still arrive when the cursor runs ahead of
    // the dialog.
    CaptureMouse();
  }
}

void SkinDialog::OnMotion(wxMouseEvent& e) {
  // Keeps the grabbed point under the cursor: grabbed at (100, 10) with the cursor now at (640,
  // 310) on the screen, the dialog moves to (540, 300). This works because a borderless window's
  // client area starts at its own corner.
  if (dragging_ && e.Dragging()) Move(ClientToScreen(e.GetPosition()) - dragStart_);
}

void SkinDialog::OnLeftUp(wxMouseEvent&) {
  if (dragging_) {
    dragging_ = false;
    // The capture can be gone already, and releasing one that is not held trips a wx assertion.
    if (HasCapture()) ReleaseMouse();
  }
}

}  // namespace steward::ui
