/*
 * Draws the progress dialog with wxWidgets and passes its button and close box to the model. A 100
 * ms timer drives the display: View::Refresh lets the model recompute, brings the cancel button in
 * line with it and invalidates the canvas, whose paint handler reads the picture from the model.
 * No progress is stored here, so a change in the model shows at the next tick. Neither the button
 * nor the close box destroys the window; that happens when the last copy of the handle from
 * ShowDownloadDlgView goes.
 */
#include "DataBackup/Uplift/DownloadDlgView.h"

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/dialog.h>
#include <wx/graphics.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/timer.h>

#include "DataBackup/Uplift/DownloadDlg.h"

namespace uplift {
namespace {

// The model's texts are UTF-8; bytes that are not valid UTF-8 give an empty string.
wxString W(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

const wxColour kStatusColour(0, 88, 176);
const wxColour kBarFrom(107, 152, 207);
const wxColour kBarTo(32, 136, 151);
constexpr int kWidth = 412, kHeight = 336;
// Top edges of the four step rows, indexed by the step number; the loop in OnPaint relies on
// exactly four entries.
constexpr int kStepY[4] = {150, 170, 190, 208};

// Blends each channel linearly: t = 0 gives a, t = 1 gives b. Red from 107 to 32 at t = 0.5 is
// 69.5, cut to 69. t has to stay within 0 and 1 or a channel may leave its byte.
wxColour Mix(const wxColour& a, const wxColour& b, double t) {
  auto c = [t](int x, int y) { return static_cast<unsigned char>(x + (y - x) * t); };
  return wxColour(c(a.Red(), b.Red()), c(a.Green(), b.Green()), c(a.Blue(), b.Blue()));
}

class Canvas final : public wxPanel {
 public:
  Canvas(wxWindow* parent, CHlDownloadDlg& model) : wxPanel(parent, wxID_ANY), model_(model) {
    // Required by wxAutoBufferedPaintDC; wx then leaves the background alone, which avoids flicker
    // but makes OnPaint responsible for every pixel.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &Canvas::OnPaint, this);
  }

 private:
  void OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)));
    dc.Clear();
    // Header band.
    dc.GradientFillLinear(wxRect(0, 0, size.x, 58), kBarTo, kBarFrom, wxEAST);
    wxFont headFont(wxFontInfo(15).Bold().FaceName("NanumGothic"));
    dc.SetFont(headFont);
    dc.SetTextForeground(*wxWHITE);
    dc.DrawText(W(CHlDownloadDlg::kCaption), 20, 17);

    wxFont titleFont(wxFontInfo(11).FaceName("NanumGothic"));
    wxFont boldFont(wxFontInfo(11).Bold().FaceName("NanumGothic"));
    dc.SetFont(titleFont);
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(W(CHlDownloadDlg::kTitleLine), 20, 72);
    dc.SetFont(boldFont);
    dc.SetTextForeground(kStatusColour);
    dc.DrawText(W(model_.Status()), 20, 98);

    // Steps with their marks.
    dc.SetPen(wxPen(wxColour(190, 190, 190)));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRoundedRectangle(20, 136, size.x - 40, 96, 4);
    wxFont stepFont(wxFontInfo(10).FaceName("NanumGothic"));
    wxFont stepBold(wxFontInfo(10).Bold().FaceName("NanumGothic"));
    for (int i = 0; i < 4; ++i) {
      const int y = kStepY[i];
      // In step 2, rows 0 and 1 get a tick, row 2 the arrow and row 3 an empty ring.
      const bool current = i == model_.Step(), done = i < model_.Step();
      if (done) {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(46, 160, 67)));
        dc.DrawEllipse(35, y, 16, 16);
        dc.SetPen(wxPen(*wxWHITE, 2));
        dc.DrawLine(39, y + 8, 42, y + 11);
        dc.DrawLine(42, y + 11, 47, y + 5);
      } else if (current) {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(kStatusColour));
        wxPoint arrow[3] = {wxPoint(37, y + 2), wxPoint(49, y + 8), wxPoint(37, y + 14)};
        dc.DrawPolygon(3, arrow);
      } else {
        dc.SetPen(wxPen(wxColour(180, 180, 180)));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawEllipse(37, y + 2, 12, 12);
      }
      dc.SetFont(current ? stepBold : stepFont);
      dc.SetTextForeground(current || done ? *wxBLACK : wxColour(110, 110, 110));
      dc.DrawText(W(CHlDownloadDlg::StepText(i)), 60, y);
    }

    // Gradient progress bar with the percentage in its middle.
    const wxRect bar(20, 244, size.x - 40, 22);
    dc.SetPen(wxPen(wxColour(150, 150, 150)));
    dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)));
    dc.DrawRectangle(bar);
    // The frame takes one pixel on each side. With a client width of 412 the bar is 372 wide, so
    // 50 percent fills 185 of 370 pixels; less than one pixel draws nothing.
    const int filled = static_cast<int>((bar.width - 2) * model_.Percent() / 100.0);
    if (filled > 0) {
      // The end colour moves with the percentage, so the filled part looks like the uncovered left
      // piece of one gradient across the whole bar.
      const double t = model_.Percent() / 100.0;
      dc.GradientFillLinear(wxRect(bar.x + 1, bar.y + 1, filled, bar.height - 2), kBarFrom, Mix(kBarFrom, kBarTo, t),
                            wxEAST);
    }
    dc.SetFont(boldFont);
    dc.SetTextForeground(*wxBLACK);
    const wxString pct = W(model_.PercentText());
    // Measured at each paint, because the width changes with the digits and the font.
    const wxSize ts = dc.GetTextExtent(pct);
    dc.DrawText(pct, bar.x + (bar.width - ts.x) / 2, bar.y + (bar.height - ts.y) / 2);
  }

  CHlDownloadDlg& model_;
};

class View final : public wxDialog {
 public:
  explicit View(CHlDownloadDlg& model)
      : wxDialog(nullptr, wxID_ANY, W(CHlDownloadDlg::kCaption), wxDefaultPosition, wxDefaultSize,
                 wxCAPTION | wxCLOSE_BOX),
        model_(model),
        timer_(this) {
    auto* canvas = new Canvas(this, model_);
    canvas_ = canvas;
    cancel_ = new wxButton(canvas, wxID_CANCEL, W("취소"), wxPoint(kWidth - 110, kHeight - 50), wxSize(90, 30));
    SetClientSize(kWidth, kHeight);
    canvas->SetSize(GetClientSize());
    // The event is not skipped, so wx's own handling of wxID_CANCEL, which would dismiss the
    // dialog, does not run and the model decides.
    cancel_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { model_.Cancel(); });
    // Same for the close box: without a Destroy here the window stays until the handle is
    // released, even if the user answers no.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { model_.Cancel(); });
    // Bound to this timer's id, so events of other timers do not end up here.
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Refresh(); }, timer_.GetId());
    timer_.Start(100);
    CentreOnScreen();
  }
  ~View() override { timer_.Stop(); }

  // Tick comes first so that the button and the next paint see fresh values. The canvas is
  // invalidated without erasing, as OnPaint clears it anyway.
  void Refresh() {
    model_.Tick();
    if (cancel_->IsEnabled() != model_.CancelEnabled()) cancel_->Enable(model_.CancelEnabled());
    canvas_->Refresh(false);
  }

 private:
  CHlDownloadDlg& model_;
  wxTimer timer_;
  wxWindow* canvas_ = nullptr;
  wxButton* cancel_ = nullptr;
};

}  // namespace

// The handle hides the wx type from callers. Its deleter runs on the thread that drops the last
// copy, so that has to be the GUI thread. Destroy is used instead of delete because wx may still
// have events pending for a top-level window.
std::shared_ptr<void> ShowDownloadDlgView(CHlDownloadDlg& model) {
  auto* view = new View(model);
  view->Show();
  return std::shared_ptr<void>(static_cast<void*>(view), [](void* p) {
    auto* v = static_cast<View*>(p);
    v->Hide();
    v->Destroy();
  });
}

// The cast is unchecked: only a handle from ShowDownloadDlgView may be passed. An empty handle
// gives a null pointer.
wxDialog* DownloadDlgWindow(const std::shared_ptr<void>& handle) { return static_cast<View*>(handle.get()); }

}  // namespace uplift
