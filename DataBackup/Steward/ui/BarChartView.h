#pragma once
// CBarChart: the chart control (drawn with wxGraphicsContext into an off-screen bitmap that every
// paint copies) and CChartTip, its tooltip window.
#include <wx/bitmap.h>
#include <wx/popupwin.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <memory>

#include "DataBackup/Steward/ui/BarChart.h"

namespace steward::ui {

class CChartTip : public wxPopupWindow {
 public:
  explicit CChartTip(wxWindow* parent);
  void ShowText(const wxString& text, const wxRect& where);
  const wxString& Text() const { return text_; }

 private:
  void OnPaint(wxPaintEvent&);
  wxString text_;
  wxTimer hideTimer_;
};

class CBarChart : public wxWindow {
 public:
  CBarChart() = default;
  // False when the window exists already.
  bool Create(const wxRect& rect, const wxString& title, wxWindow* parent, wxWindowID id);
  BarChartModel& Model() { return model_; }
  void AddBar(const std::string& label, double value, vo::Rgb colour, bool repaint);
  void RemoveAll();
  void Redraw();
  // The drawing as it stands (what the screen shows).
  const wxBitmap& Drawing();
  CChartTip* Tip() { return tip_; }
  // What a mouse move at a client position does.
  void MouseAt(const wxPoint& client);
  void MouseLeft();

 private:
  void Render();
  void OnPaint(wxPaintEvent&);

  BarChartModel model_;
  wxBitmap memory_;
  bool dirty_ = true;
  CChartTip* tip_ = nullptr;
  wxPoint lastShown_{-1, -1};
};

}  // namespace steward::ui
