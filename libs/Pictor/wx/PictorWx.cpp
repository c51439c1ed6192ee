/*
 * Puts composed canvases on screen as picture buttons, pages and borderless dialogs. A button asks
 * its backdrop function for the part of the parent's picture beneath it, blends its current state
 * over that and then draws the caption as text. Pages keep their background between paints, while
 * dialogs compose the frame anew at each paint. Clicks travel up the window tree as ordinary
 * button events, which is how a dialog hears its own caption buttons.
 */
#include "libs/Pictor/wx/PictorWx.h"

#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/image.h>

namespace pictor {

wxBitmap ToBitmap(const Canvas& canvas) {
  if (canvas.Width() < 1 || canvas.Height() < 1) return wxBitmap();
  // Both buffers hold rows of r, g, b without padding, so one straight copy fills the image, and
  // clearing it first would be wasted.
  wxImage image(canvas.Width(), canvas.Height(), false);
  std::copy(canvas.Bytes().begin(), canvas.Bytes().end(), image.GetData());
  return wxBitmap(image);
}

wxFont CaptionFont() {
  return wxFont(wxFontInfo(wxSize(0, 12)).FaceName("NanumGothic").Bold().Family(wxFONTFAMILY_SWISS));
}

wxFont PageFont() { return wxFont(wxFontInfo(wxSize(0, 12)).FaceName("NanumGothic").Family(wxFONTFAMILY_SWISS)); }

void PaintSkinnedFrame(wxDC& dc, const wxSize& size, const CPngCache& cache, const wxString& caption,
                       const wxBitmap* icon) {
  Canvas canvas(size.x, size.y);
  PaintSkinFrame(canvas, cache);
  dc.DrawBitmap(ToBitmap(canvas), 0, 0);
  int textX = 10;
  if (icon != nullptr && icon->IsOk()) {
    wxImage small = icon->ConvertToImage().Scale(16, 16, wxIMAGE_QUALITY_HIGH);
    dc.DrawBitmap(wxBitmap(small), 8, 6, true);
    // The icon ends at 8 + 16 = 24, which leaves a gap of 6 before the text.
    textX = 30;
  }
  dc.SetFont(CaptionFont());
  dc.SetTextForeground(kCaptionColour);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText(caption, textX, 10);
}

// ---- CImageButton ----

CImageButton::CImageButton(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : wxWindow(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CImageButton::OnPaint, this);
  // A second click soon after the first comes as a double click: it presses the button too.
  for (auto type : {wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_LEFT_DOWN, wxEVT_LEFT_DCLICK, wxEVT_LEFT_UP})
    Bind(type, [this](wxMouseEvent& e) { OnMouse(e); });
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) {
    // After a lost capture the release may never arrive here, so the press is dropped and sends no
    // click.
    pressed_ = false;
    Refresh();
  });
}

CImageButton::CImageButton(wxWindow* parent, int id, const wxPoint& pos, unsigned pictureId, const wxString& caption)
    : CImageButton(parent, id, pos, wxSize(1, 1)) {
  // The window starts at 1 × 1 and takes its real size from the picture. If that fails to load, it
  // stays that small and PictureLoaded returns false.
  pictureId_ = pictureId;
  loaded_ = cache_.Load(pictureId);
  if (const DecodedImage* image = cache_.Get(pictureId)) SetSize(wxSize(image->width / 4, image->height));
  SetLabel(caption);
}

CImageButton* CImageButton::UseCaptionStrip(wxWindow* parent, int id, const wxPoint& pos, const wxString& caption) {
  auto* button = new CImageButton(parent, id, pos, skin::kCaptionButtonStrip, caption);
  button->SetSize(wxSize(102, 31));
  return button;
}

void CImageButton::SetSelected(bool selected) {
  selected_ = selected;
  Refresh();
}

bool CImageButton::Enable(bool enable) {
  bool changed = wxWindow::Enable(enable);
  Refresh();
  return changed;
}

// The value doubles as the quarter index for DrawStateStrip. Disabled wins over pressed or
// selected, and those win over hover. Only the button's own flag counts, so disabling the parent
// does not change the picture.
CImageButton::State CImageButton::CurrentState() const {
  if (!IsThisEnabled()) return kDisabled;
  if (pressed_ || selected_) return kPressed;
  return hover_ ? kHover : kNormal;
}

Canvas CImageButton::Compose() const {
  wxSize size = GetClientSize();
  // The rectangle is in the parent's client coordinates, so the backdrop has to describe the
  // direct parent.
  Canvas canvas = backdrop_ ? backdrop_(wxRect(GetPosition(), size)) : Canvas(size.x, size.y);
  cache_.DrawStateStrip(canvas, pictureId_, CurrentState());
  return canvas;
}

void CImageButton::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.DrawBitmap(ToBitmap(Compose()), 0, 0);
  wxString caption = GetLabel();
  if (caption.empty()) return;
  State state = CurrentState();
  dc.SetFont(CaptionFont());
  dc.SetTextForeground(state == kDisabled ? kDisabledTextColour : kButtonTextColour);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  wxRect rect = captionArea_.IsEmpty() ? wxRect(GetClientSize()) : captionArea_;
  // Two pixels less height move the centred caption up by one.
  if (state == kHover) rect.height -= 2;
  dc.DrawLabel(caption, rect, wxALIGN_CENTRE);
}

void CImageButton::OnMouse(wxMouseEvent& event) {
  const auto type = event.GetEventType();
  if (type == wxEVT_ENTER_WINDOW) hover_ = true;
  else if (type == wxEVT_LEAVE_WINDOW) hover_ = false;
  else if ((type == wxEVT_LEFT_DOWN || type == wxEVT_LEFT_DCLICK) && IsThisEnabled()) {
    pressed_ = true;
    if (!HasCapture()) CaptureMouse();
  } else if (type == wxEVT_LEFT_UP) {
    // A click needs both press and release on this button. The press and the capture are cleared
    // before the event goes out, because its handler may close the dialog or disable the button.
    bool click = pressed_ && wxRect(GetClientSize()).Contains(event.GetPosition());
    pressed_ = false;
    if (HasCapture()) ReleaseMouse();
    Refresh();
    if (click && IsThisEnabled()) {
      wxCommandEvent command(wxEVT_BUTTON, GetId());
      command.SetEventObject(this);
      ProcessWindowEvent(command);
    }
    return;
  }
  Refresh();
  event.Skip();
}

// ---- CSubDlgBase ----

CSubDlgBase::CSubDlgBase(wxWindow* parent, unsigned backgroundId)
    : wxPanel(parent, wxID_ANY, wxPoint(10, 83), wxSize(604, 411), wxBORDER_NONE | wxTAB_TRAVERSAL),
      backgroundId_(backgroundId) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetBackgroundColour(*wxWHITE);
  SetFont(PageFont());
  cache_.Load(backgroundId_);
  Bind(wxEVT_PAINT, &CSubDlgBase::OnPaint, this);
  // Enter and Esc do nothing on a page.
  Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_ESCAPE) return;
    e.Skip();
  });
}

// Runs on the first paint or backdrop request rather than in the constructor, where the virtual
// ComposeBackground would not reach a derived page. A width of 0 marks a background not built yet.
// Once built it is reused, so a page has to call this again when what it composes changes.
void CSubDlgBase::RebuildBackground() {
  background_ = Canvas(604, 411);
  cache_.Draw(background_, backgroundId_, 0, 0);
  ComposeBackground(background_);
  Refresh();
}

void CSubDlgBase::Backdrop(CImageButton* button) {
  // The function holds a plain pointer to the page, which must stay alive as long as the button
  // can paint. A button painted before its page builds the background here.
  button->SetBackdrop([this](const wxRect& r) {
    if (background_.Width() == 0) RebuildBackground();
    return background_.Crop(r.x, r.y, r.width, r.height);
  });
}

void CSubDlgBase::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  if (background_.Width() == 0) RebuildBackground();
  dc.DrawBitmap(ToBitmap(background_), 0, 0);
  dc.SetFont(PageFont());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  // What PaintPage draws does not enter background_, so it will not show through an image button;
  // anything that should belongs in ComposeBackground.
  PaintPage(dc);
}

// ---- CSkinDialog ----

CSkinDialog::CSkinDialog(wxWindow* parent, const wxString& title, const wxSize& clientSize)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE) {
  SetClientSize(clientSize);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetBackgroundColour(*wxWHITE);
  LoadFramePieces(cache_);
  int w = clientSize.x;
  auto* minimise = new CImageButton(this, 9501, wxPoint(w - 54, 3), skin::kMinimise);
  minimise->Hide();
  auto* close = new CImageButton(this, 9502, wxPoint(w - 29, 3), skin::kClose);
  // The caption buttons blend over the caption band.
  for (CImageButton* b : {minimise, close}) {
    b->SetBackdrop([this](const wxRect& r) {
      // The whole frame is composed for each request and the button's area cut out. The caption
      // text is not part of it.
      Canvas frame(GetClientSize().x, GetClientSize().y);
      PaintSkinFrame(frame, cache_);
      return frame.Crop(r.x, r.y, r.width, r.height);
    });
  }
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, 9502);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // This minimises the application's top window, not the dialog itself.
    if (wxWindow* top = wxTheApp ? wxTheApp->GetTopWindow() : nullptr) {
      if (auto* frame = dynamic_cast<wxTopLevelWindow*>(top)) frame->Iconize(true);
    }
  }, 9501);
  Bind(wxEVT_PAINT, &CSkinDialog::OnPaint, this);
}

void CSkinDialog::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  PaintSkinnedFrame(dc, GetClientSize(), cache_, GetTitle(), nullptr);
}

CaptionDrag::CaptionDrag(wxWindow* window) : window_(window) {
  for (auto type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_MOTION}) window_->Bind(type, &CaptionDrag::OnMouse, this);
}

void CaptionDrag::OnMouse(wxMouseEvent& event) {
  wxPoint p = event.GetPosition();
  int w = window_->GetClientSize().x;
  if (event.LeftDown() && p.x >= 5 && p.x <= w - 5 && p.y >= 1 && p.y <= 29) {
    dragging_ = true;
    // The grab offset is taken in screen coordinates, since client coordinates shift as the window
    // moves. A window at (100, 50) pressed at screen (300, 60) gives (200, 10); with the pointer
    // at (320, 75) it then moves to (120, 65).
    from_ = window_->ClientToScreen(p) - window_->GetPosition();
    window_->CaptureMouse();
  } else if (event.LeftUp() && dragging_) {
    dragging_ = false;
    if (window_->HasCapture()) window_->ReleaseMouse();
  } else if (event.Dragging() && dragging_) {
    window_->Move(window_->ClientToScreen(p) - from_);
  }
  event.Skip();
}

}  // namespace pictor
