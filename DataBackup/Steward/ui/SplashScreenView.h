#pragma once
// The splash window's drawing: the skin, the shape (every pixel but magenta), the text in
// "굴림체" 10 point, and the opacity while it fades (where the display can fade windows).
#include <wx/bitmap.h>
#include <wx/dc.h>

#include "DataBackup/Steward/ui/SplashScreen.h"

namespace steward::ui {

class SplashScreenView {
 public:
  // Takes over the splash's window (after model.Create): skin, shape, drawing, input.
  explicit SplashScreenView(CSplashScreenEx& model);
  void Paint(wxDC& dc);
  static CSplashScreenEx::Image ToImage(const wxImage& img);

 private:
  CSplashScreenEx& model_;
  wxBitmap skin_;
};

}  // namespace steward::ui
