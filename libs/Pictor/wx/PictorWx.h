#pragma once
// The wxWidgets side of Pictor: canvases shown as bitmaps, the four-state picture button, the
// skinned modal dialog and the page base. Captions are drawn as text at run time.
#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/panel.h>
#include <wx/window.h>

#include <functional>

#include "libs/Pictor/Pictor.h"

namespace pictor {

wxBitmap ToBitmap(const Canvas& canvas);
// The console's fonts: the caption font (bold, 12 pixels) and the page font (12 pixels).
wxFont CaptionFont();
wxFont PageFont();
inline const wxColour kCaptionColour(37, 52, 65);
inline const wxColour kButtonTextColour(37, 65, 45);
inline const wxColour kDisabledTextColour(196, 202, 208);

// Draws the skinned frame over the whole client area of `window` with its caption text
// (after a 16 × 16 icon at (8, 6) when one is given).
void PaintSkinnedFrame(wxDC& dc, const wxSize& size, const CPngCache& cache, const wxString& caption,
                       const wxBitmap* icon);

// A button made of a four-state picture (normal, hover, pressed or selected, disabled); the
// caption is drawn centred over it. A click sends wxEVT_BUTTON with the button's id.
class CImageButton : public wxWindow {
 public:
  enum State { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };

  // Picture mode: sized to a quarter of the picture's width by its height.
  CImageButton(wxWindow* parent, int id, const wxPoint& pos, unsigned pictureId, const wxString& caption = {});
  // Strip mode: the caption strip 162, 102 × 31.
  static CImageButton* UseCaptionStrip(wxWindow* parent, int id, const wxPoint& pos, const wxString& caption);

  void SetSelected(bool selected);
  bool Selected() const { return selected_; }
  State CurrentState() const;
  bool PictureLoaded() const { return loaded_; }
  // What lies under the button (the page's picture); white without one.
  void SetBackdrop(std::function<Canvas(const wxRect&)> backdrop) { backdrop_ = std::move(backdrop); }
  // The button's picture in its current state, without the caption.
  Canvas Compose() const;

  bool Enable(bool enable = true) override;
  // Where the caption is drawn (default: the whole button).
  void SetCaptionArea(const wxRect& area) { captionArea_ = area; }

 private:
  CImageButton(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size);
  void OnPaint(wxPaintEvent&);
  void OnMouse(wxMouseEvent& event);

  CPngCache cache_;
  unsigned pictureId_ = 0;
  bool loaded_ = false;
  bool selected_ = false, hover_ = false, pressed_ = false;
  wxRect captionArea_;
  std::function<Canvas(const wxRect&)> backdrop_;
};

// Moves a top-level window dragged by its caption band (x from 5 to w − 5, y from 1 to 29).
class CaptionDrag {
 public:
  explicit CaptionDrag(wxWindow* window);

 private:
  void OnMouse(wxMouseEvent& event);
  wxWindow* window_;
  wxPoint from_;
  bool dragging_ = false;
};

// A child page of 604 × 411 with a picture background (143 unless the page names its own).
class CSubDlgBase : public wxPanel {
 public:
  CSubDlgBase(wxWindow* parent, unsigned backgroundId = skin::kPageBackground);
  // The page's picture as drawn (what image buttons blend over).
  const Canvas& Background() const { return background_; }
  // Gives an image button the page's picture as its backdrop.
  void Backdrop(CImageButton* button);

 protected:
  // Pages draw more over the background here (texts, bars).
  virtual void PaintPage(wxDC& dc) {}
  // Lets a page compose its own background picture.
  virtual void ComposeBackground(Canvas& canvas) {}
  void RebuildBackground();
  CPngCache cache_;

 private:
  void OnPaint(wxPaintEvent&);
  unsigned backgroundId_;
  Canvas background_;
};

// A skinned modal dialog: frame, caption band, a hidden minimise button (9501) and a close
// button (9502, ends with wxID_CANCEL); dragged by its caption band.
class CSkinDialog : public wxDialog {
 public:
  CSkinDialog(wxWindow* parent, const wxString& title, const wxSize& clientSize);
  bool showIcon = false;

 private:
  void OnPaint(wxPaintEvent&);
  CPngCache cache_;
  CaptionDrag drag_{this};
};

}  // namespace pictor
