/*
 * Draws the agent's pictures and control faces from shapes, gradients and text. The skins are
 * painted through a graphics context on a bitmap and returned as images, the icon is computed
 * sample by sample, and the dialog frame and button faces go straight to the caller's device
 * context. The same mark appears in the skins and, worked out separately, in the icon, so a change
 * to its proportions has to be made in both Mark and AppIcon.
 */
#include "DataBackup/Steward/ui/StewardArt.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/UStaticStyle.h"

namespace steward::ui::art {
namespace {

const wxColour kNavy(37, 52, 65);
const wxColour kBlue(46, 108, 181);
const wxColour kSky(122, 176, 232);

// Draws with a graphics context on a fresh bitmap filled with `back`.
template <class F>
wxImage Draw(int w, int h, const wxColour& back, F f) {
  wxBitmap bmp(w, h, 24);
  {
    // The inner block ends the drawing before the bitmap is read: the graphics context goes first,
    // then the memory DC, which releases the bitmap for ConvertToImage. If no context can be made,
    // the result is the plain background.
    wxMemoryDC dc(bmp);
    dc.SetBackground(wxBrush(back));
    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (gc) f(*gc);
  }
  return bmp.ConvertToImage();
}

// The mark: a rounded vault door with a keyhole arrow.
void Mark(wxGraphicsContext& gc, double x, double y, double s) {
  // All measures are fractions of s, so the mark scales as a whole; at s = 36 the outline is 2.25
  // wide, and it never gets thinner than 1. Smoothing stays on in the context afterwards.
  gc.SetAntialiasMode(wxANTIALIAS_DEFAULT);
  gc.SetPen(wxPen(wxColour(255, 255, 255), std::max(1.0, s / 16)));
  gc.SetBrush(gc.CreateLinearGradientBrush(x, y, x, y + s, kSky, kBlue));
  gc.DrawRoundedRectangle(x + s * 0.04, y + s * 0.04, s * 0.92, s * 0.92, s * 0.22);
  gc.SetBrush(wxBrush(wxColour(255, 255, 255)));
  gc.SetPen(*wxTRANSPARENT_PEN);
  gc.DrawEllipse(x + s * 0.28, y + s * 0.22, s * 0.44, s * 0.44);
  wxGraphicsPath p = gc.CreatePath();
  p.MoveToPoint(x + s * 0.42, y + s * 0.5);
  p.AddLineToPoint(x + s * 0.58, y + s * 0.5);
  p.AddLineToPoint(x + s * 0.64, y + s * 0.82);
  p.AddLineToPoint(x + s * 0.36, y + s * 0.82);
  p.CloseSubpath();
  gc.FillPath(p);
  gc.SetBrush(wxBrush(kBlue));
  gc.DrawEllipse(x + s * 0.42, y + s * 0.36, s * 0.16, s * 0.16);
}

}  // namespace

wxFont PointFont(const char* windowsFace, int points, bool bold) {
  wxFontInfo info(points);
  info.FaceName(wxString::FromUTF8(vo::HostFontFace(windowsFace)));
  if (bold) info.Bold();
  return wxFont(info);
}

wxImage PopupSkin(int height) {
  // Only the background gradient and the outline follow the height; the blue band keeps its 56
  // pixels, so a taller popup gains room below it.
  return Draw(240, height, wxColour(255, 255, 255), [height](wxGraphicsContext& gc) {
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, height, wxColour(250, 252, 255), wxColour(226, 236, 248)));
    gc.DrawRectangle(0, 0, 240, height);
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 0, 0, 56, kBlue, wxColour(30, 74, 130)));
    gc.DrawRectangle(0, 0, 240, 56);
    Mark(gc, 12, 10, 36);
    gc.SetFont(PointFont("Tahoma", 15, true), wxColour(255, 255, 255));
    gc.DrawText("Vaultory", 58, 13);
    gc.SetFont(PointFont("굴림", 8), wxColour(205, 225, 248));
    gc.DrawText(wxString::FromUTF8("백업 서비스 알림"), 59, 35);
    gc.SetPen(wxPen(wxColour(30, 74, 130)));
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    // One less than the skin each way, so that the outline's right and bottom edges fall inside
    // the bitmap.
    gc.DrawRectangle(0, 0, 239, height - 1);
  });
}

wxImage SplashSkin() {
  // The background must be the same magenta that CSplashScreenEx::Region takes as transparent by
  // default, or the corners would become part of the window.
  return Draw(343, 82, wxColour(255, 0, 255), [](wxGraphicsContext& gc) {
    // No smoothing: every edge pixel is either the panel or magenta.
    gc.SetAntialiasMode(wxANTIALIAS_NONE);
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(wxColour(20, 50, 92)));
    gc.DrawRoundedRectangle(0, 0, 343, 82, 14);
    gc.SetBrush(gc.CreateLinearGradientBrush(0, 3, 0, 79, wxColour(46, 108, 181), wxColour(24, 58, 104)));
    // Inset by 3 on every side (343 - 6 = 337, 82 - 6 = 76), which leaves the darker panel showing
    // as a rim.
    gc.DrawRoundedRectangle(3, 3, 337, 76, 12);
    // The mark is smoothed, but it lies well inside the panel, so its soft edges blend with blue
    // and not with magenta.
    Mark(gc, 14, 23, 36);
    gc.SetAntialiasMode(wxANTIALIAS_NONE);
  });
}

wxImage AppIcon(int size) {
  // Pixel by pixel (4 x 4 samples a pixel), so that it can be drawn without a display.
  wxImage img(size, size);
  // The alpha channel has to exist before SetAlpha can be used below.
  img.InitAlpha();
  const double s = size;
  auto inRounded = [s](double x, double y) {
    const double m = s * 0.04, r = s * 0.22, lo = m + r, hi = s - m - r;
    if (x < m || y < m || x > s - m || y > s - m) return false;
    // The nearest point of the inner rectangle is the corner's centre near a corner. At size 100,
    // lo is 26: (5, 5) is measured from (26, 26), its squared distance 882 exceeds 484, and it is
    // outside; (10, 50) is measured from (26, 50) and is inside.
    double cx = std::clamp(x, lo, hi), cy = std::clamp(y, lo, hi);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  auto inCircle = [](double x, double y, double cx, double cy, double r) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double x = px + (sx + 0.5) / 4, y = py + (sy + 0.5) / 4;
          if (!inRounded(x, y)) continue;
          double t = y / s;
          double cr = kSky.Red() + (kBlue.Red() - kSky.Red()) * t;
          double cg = kSky.Green() + (kBlue.Green() - kSky.Green()) * t;
          double cb = kSky.Blue() + (kBlue.Blue() - kSky.Blue()) * t;
          bool hole = inCircle(x, y, s * 0.5, s * 0.44, s * 0.08);
          // The white part is a disc plus a foot that widens downwards: at size 100 its half width
          // grows from 8 at y = 50 to 14 at y = 82. The hole is tested first, so it keeps the
          // gradient colour.
          bool white = !hole && (inCircle(x, y, s * 0.5, s * 0.44, s * 0.22) ||
                                 (y >= s * 0.5 && y <= s * 0.82 &&
                                  std::abs(x - s * 0.5) <= s * (0.08 + 0.06 * (y - s * 0.5) / (s * 0.32))));
          if (white) cr = cg = cb = 255;
          r += cr, g += cg, b += cb, a += 1;
        }
      }
      // The colour is averaged over the samples inside the shape only, so that edge pixels do not
      // darken; coverage goes into the alpha instead. With 8 of 16 samples inside, alpha is 127.
      // Pixels with none keep alpha 0.
      if (a > 0) img.SetRGB(px, py, (unsigned char)(r / a), (unsigned char)(g / a), (unsigned char)(b / a));
      img.SetAlpha(px, py, (unsigned char)(255 * a / 16));
    }
  }
  return img;
}

void DrawDialogFrame(wxDC& dc, const wxSize& size) {
  const int w = size.x, h = size.y;
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(*wxWHITE_BRUSH);
  dc.DrawRectangle(0, 0, w, h);
  dc.GradientFillLinear(wxRect(0, 0, w, kTitleBand), wxColour(232, 240, 250), wxColour(196, 214, 236), wxDOWN);
  dc.SetPen(wxPen(wxColour(150, 172, 200)));
  dc.DrawLine(0, kTitleBand - 1, w, kTitleBand - 1);
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.SetPen(wxPen(wxColour(70, 96, 128)));
  dc.DrawRectangle(0, 0, w, h);
  // Built at the first call, when wx is already running, and reused for each later paint.
  static wxBitmap icon(AppIcon(16));
  dc.DrawBitmap(icon, 8, 6, true);
  dc.SetFont(PointFont("Tahoma", 9, true));
  dc.SetTextForeground(kNavy);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText("Vaultory", 30, 7);
}

void DrawButtonFace(wxDC& dc, const wxRect& r, int state, const wxString& label, const wxFont& font) {
  wxColour top(82, 140, 206), bottom(40, 94, 160), text(255, 255, 255);
  // States 1 to 3 replace the normal colours; another value keeps them.
  if (state == 1) top = wxColour(112, 166, 226), bottom = wxColour(52, 112, 184);
  if (state == 2) top = wxColour(34, 82, 144), bottom = wxColour(60, 118, 188);
  if (state == 3) top = wxColour(214, 218, 224), bottom = wxColour(188, 194, 202), text = wxColour(240, 240, 240);
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(*wxWHITE_BRUSH);
  // The white ground shows in the one-pixel rim that the gradient leaves free, outside the rounded
  // outline's corners.
  dc.DrawRectangle(r);
  wxRect inner = r;
  dc.GradientFillLinear(inner.Deflate(1), top, bottom, wxDOWN);
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.SetPen(wxPen(wxColour(30, 70, 120)));
  dc.DrawRoundedRectangle(r, 3);
  dc.SetFont(font);
  dc.SetTextForeground(text);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  wxRect tr = r;
  // The label moves with the press, by one pixel right and down.
  if (state == 2) tr.Offset(1, 1);
  dc.DrawLabel(label, tr, wxALIGN_CENTER);
}

void DrawCloseFace(wxDC& dc, const wxRect& r, int state) {
  // Alpha 0 stands for no background: the title band already painted underneath stays visible and
  // only the cross is drawn.
  wxColour back = state == 1 ? wxColour(220, 80, 70) : state == 2 ? wxColour(170, 50, 44) : wxColour(0, 0, 0, 0);
  dc.SetPen(*wxTRANSPARENT_PEN);
  if (back.Alpha() != 0) {
    dc.SetBrush(wxBrush(back));
    dc.DrawRoundedRectangle(r, 3);
  }
  dc.SetPen(wxPen(state == 0 ? kNavy : wxColour(255, 255, 255), 2));
  const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  dc.DrawLine(cx - 5, cy - 5, cx + 5, cy + 5);
  dc.DrawLine(cx + 5, cy - 5, cx - 5, cy + 5);
}

}  // namespace steward::ui::art
