/*
 * Joins the splash model to wx: the constructor draws the skin once, gives its pixels to the model
 * for size and shape, and hooks painting and input to the model's host. The model's Create must
 * have succeeded before, or there is no host and nothing is hooked.
 */
#include "DataBackup/Steward/ui/SplashScreenView.h"

#include <wx/window.h>

#include "DataBackup/Steward/ui/StewardArt.h"
#include "common/U_Static.h"

namespace steward::ui {

CSplashScreenEx::Image SplashScreenView::ToImage(const wxImage& img) {
  CSplashScreenEx::Image out{img.GetWidth(), img.GetHeight(), {}};
  const unsigned char* d = img.GetData();
  // wxImage keeps three bytes a pixel, rows from the top, just as Image expects; any alpha lies in
  // a separate buffer and is left out.
  out.rgb.assign(d, d + size_t(img.GetWidth()) * size_t(img.GetHeight()) * 3);
  return out;
}

SplashScreenView::SplashScreenView(CSplashScreenEx& model) : model_(model) {
  wxImage img = art::SplashSkin();
  skin_ = wxBitmap(img);
  model_.SetBitmap(ToImage(img));
  model_.SetTextColour(vo::RGB(255, 255, 255));
  auto* host = model_.Host();
  if (host == nullptr) return;
  // This handler and the input ones below capture the view, so it must live as long as the host
  // can call them.
  host->OnPaint([this](void* dc) {
    if (dc != nullptr) Paint(*static_cast<wxDC*>(dc));
  });
  auto* frame = static_cast<wxWindow*>(host->NativeWindow());
  if (frame == nullptr) return;
  auto input = [this](wxEvent&) { model_.OnInput(); };
  frame->Bind(wxEVT_RIGHT_DOWN, input);
  frame->Bind(wxEVT_MIDDLE_DOWN, input);
  frame->Bind(wxEVT_LEFT_DOWN, input);
  frame->Bind(wxEVT_KEY_DOWN, input);
}
void SplashScreenView::Paint(wxDC& dc) {
  dc.DrawBitmap(skin_, 0, 0);
  auto r = model_.TextRect();
  dc.SetFont(art::PointFont("굴림체", 10));
  dc.SetTextForeground(vo::ToWx(model_.TextColour()));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawLabel(wxString::FromUTF8(model_.Text()), wxRect(r.x, r.y, r.width, r.height), wxALIGN_CENTER);
}

}  // namespace steward::ui
