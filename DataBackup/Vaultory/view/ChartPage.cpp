/*
 * Draws three charts from the database, a ring of space per group, stacked bars of successes and
 * failures per day, and an area of megabytes per day, and opens a detail list when a sector or bar
 * is clicked. Reload reads the data on a worker thread and hands it over on the loop thread, so
 * painting and hit tests work on one complete set. Painting also prepares the hit tests: DrawBars
 * sets barScale_, which BarRect needs for clicks and tooltips. At most one load runs at a time,
 * and requests made meanwhile are merged into one further load.
 */
#include "DataBackup/Vaultory/view/ChartPage.h"

#include <wx/datectrl.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include <cmath>

#include "platform/text.h"

namespace vaultory {

namespace {

wxString U(const std::string& s) { return wxString::FromUTF8(s); }

// Taken modulo 6 by both the sectors and the legend, so a seventh group repeats the first colour.
const wxColour kSectorColours[] = {{18, 134, 255}, {63, 90, 160}, {241, 0, 224},
                                   {255, 212, 0},  {111, 185, 255}, {145, 241, 0}};
const wxColour kSuccess(91, 227, 201), kFailure(255, 99, 117), kGridLine(204, 204, 204), kAreaBorder(75, 141, 241);
// The ring's radii in pixels, used for drawing and for SectorAt alike, so that what is drawn is
// what can be clicked.
constexpr double kOuter = 80, kInner = 60;
// The bar chart's plot area and the bars' width.
const wxRect kBarPlot(250, 20, 350, 150);
constexpr int kBarWidth = 20;

// The height is set in pixels, the given number plus 3, so 9 gives 12 pixels. The texts then fit
// the fixed pixel layout whatever the screen's resolution.
wxFont Font(int points, bool bold = false) {
  wxFont f = pictor::PageFont();
  f.SetPixelSize(wxSize(0, points + 3));
  if (bold) f.SetWeight(wxFONTWEIGHT_BOLD);
  return f;
}

// Rounds max / ticks up to 1, 2, 5 or 10 times a power of ten. For 130 and 4 ticks the raw step is
// 32.5, the power is 10, and the result 50. A max of 0 or less gives 1, since it has no usable
// logarithm.
double NiceStep(double max, int ticks) {
  if (max <= 0) return 1;
  double raw = max / ticks, mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * mag) return m * mag;
  return 10 * mag;
}

// Rounds to a whole number and builds the text from its last digit, with a comma before every
// further group of three: 1234567 becomes 1,234,567. The test for the minus sign keeps -123 from
// becoming -,123.
std::string Thousands(double v) {
  std::string digits = plat::Format("%.0f", v), out;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n > 0 && n % 3 == 0 && *it != '-') out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

// y is the text's vertical middle. x is its centre for align 0, its right end for a positive align
// and its left end for a negative one.
void Text(wxGraphicsContext& gc, const std::string& s, double x, double y, int align = 0) {
  double w, h;
  gc.GetTextExtent(U(s), &w, &h);
  if (align == 0) x -= w / 2;
  else if (align > 0) x -= w;
  gc.DrawText(U(s), x, y - h / 2);
}

}  // namespace

// ---------------------------------------------------------------- the detail list

CJobInfoDlg::CJobInfoDlg(wxWindow* parent, const std::string& title,
                         std::vector<VaultorySync::CVaultorySync::DayCompany> day)
    : pictor::CSkinDialog(parent, U(title), wxSize(640, 360)), day_(std::move(day)) {
  list_ = new CQuickList(this, 1011, wxPoint(10, 40), wxSize(620, 310),
                         {{"NO", 50, wxALIGN_CENTRE_HORIZONTAL},
                          {"작업명", 180, wxALIGN_LEFT},
                          {"회사코드", 80, wxALIGN_LEFT},
                          {"회사명", 280, wxALIGN_LEFT}});
  // The rows come from the dialog's own vector, so a reload of the page behind it does not change
  // an open list.
  list_->text = [this](int row, int column) -> std::string {
    const auto& d = day_[row];
    switch (column) {
      case 0: return std::to_string(row + 1);
      case 1: return d.JobName;
      case 2: return d.CompCode;
      default: return d.CompName;
    }
  };
  list_->SetItemCount(static_cast<int>(day_.size()));
  list_->SetFocus();
  Centre();
}

// The list behind a ring sector, one row per job. An empty summary simply shows no rows.
CJobInfoDlg::CJobInfoDlg(wxWindow* parent, std::vector<JobSummary> summary)
    : pictor::CSkinDialog(parent, U("백업현황 상세정보"), wxSize(640, 360)), summary_(std::move(summary)) {
  list_ = new CQuickList(this, 1011, wxPoint(10, 40), wxSize(620, 310),
                         {{"작업명", 190, wxALIGN_CENTRE_HORIZONTAL},
                          {"최초백업", 130, wxALIGN_CENTRE_HORIZONTAL},
                          {"최종백업", 130, wxALIGN_LEFT},
                          {"건수", 60, wxALIGN_LEFT},
                          {"크기", 100, wxALIGN_LEFT}});
  list_->text = [this](int row, int column) -> std::string {
    const JobSummary& s = summary_[row];
    switch (column) {
      case 0: return s.JobName;
      case 1: return SummaryTime(s.first);
      case 2: return SummaryTime(s.last);
      case 3: return std::to_string(s.days);
      default: return SummarySize(s.bytes);
    }
  };
  list_->SetItemCount(static_cast<int>(summary_.size()));
  list_->SetFocus();
  Centre();
}

// ---------------------------------------------------------------- the page

CChartDlg::CChartDlg(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<int()> runningSeq)
    : pictor::CSubDlgBase(parent), db_(db), runningSeq_(std::move(runningSeq)), first_(this) {
  SetFont(pictor::PageFont());
  picker = new wxDatePickerCtrl(this, 1057, wxDefaultDateTime, wxPoint(8, 8), wxSize(118, -1), wxDP_DROPDOWN);
  auto* query = new pictor::CImageButton(this, 1001, wxPoint(132, 9), 167, U("조회"));
  Backdrop(query);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Reload(true); }, 1001);
  // The timer's load leaves fromDay_ as it is, whereas the button takes the day from the picker.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Reload(false); });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) { ClickAt(e.GetPosition()); });
  Bind(wxEVT_MOTION, &CChartDlg::OnMotion, this);
  // Both kinds of detail list are shown through this function, so a caller can replace it and look
  // at the dialog without a modal loop.
  runInfo = [](CJobInfoDlg& d) { d.ShowModal(); };
  // The first load comes once, half a second after the page is built.
  first_.StartOnce(500);
}

CChartDlg::~CChartDlg() {
  // The worker posts to this object, so it has to be finished before the object goes.
  if (worker_.joinable()) worker_.join();
}

void CChartDlg::Reload(bool fromPicker) {
  if (fromPicker) {
    wxDateTime d = picker->GetValue();
    // wxDateTime counts months from 0, so May is 4 and becomes 05.
    fromDay_ = plat::Format("%04d%02d%02d", d.GetYear(), d.GetMonth() + 1, d.GetDay());
  }
  // One worker at a time: a query meanwhile runs again once the current one is done.
  if (busy_) {
    // fromDay_ is already updated here, so the repeated load uses the latest day chosen. However
    // many requests arrive during a load, they cause one more.
    again_ = true;
    return;
  }
  busy_ = true;
  // busy_ is cleared by the closure the worker posts as its last act, so this join waits for a
  // thread that is finished or about to be.
  if (worker_.joinable()) worker_.join();
  // Asked on the loop thread, before the worker starts. Any value that is not positive is passed
  // on as 0.
  int running = runningSeq_ ? runningSeq_() : -1;
  worker_ = std::jthread([this, reader = db_, from = fromDay_, running]() mutable {
    auto data = std::make_shared<Data>();
    std::string space = reader.SelectConfigValue("LASTUSINGSPACE");
    data->capacity = CapacityText(space);
    data->groups = ParseGroupSizes(reader.SelectConfigValue("GroupTotSize"), CapacityGb(space));
    data->days = MakeDays(reader.LoadDailyCounts(from, running > 0 ? running : 0));
    // The shared pointer keeps the data alive after the worker ends, and lets the closure be
    // copied without copying the data.
    CallAfter([this, data] {
      groups_ = std::move(data->groups);
      days_ = std::move(data->days);
      capacity_ = data->capacity;
      busy_ = false;
      ++loads_;
      Refresh();
      // busy_ must be false by now, or this Reload would only set again_ and return.
      if (again_) {
        again_ = false;
        Reload(false);
      }
    });
  });
}

// The place of one part of a day's bar, with failures stacked on successes. With 7 days a slot is
// 50 pixels, so day 2 starts at 250 + 125 - 10 = 365. With barScale_ at 0.1 runs per pixel, 8
// successes and 4 failures give heights of 80 and 40, with tops at 89 and 49 above the base of
// 169. An unknown day gives an empty rectangle, and a count of 0 one without height, which
// contains no point.
wxRect CChartDlg::BarRect(int day, bool failures) const {
  if (day < 0 || day >= static_cast<int>(days_.size())) return {};
  const ChartDay& d = days_[day];
  double slot = static_cast<double>(kBarPlot.width) / days_.size();
  int x = kBarPlot.x + static_cast<int>(slot * day + slot / 2) - kBarWidth / 2;
  int base = kBarPlot.GetBottom();
  int hs = static_cast<int>(std::lround(d.successes / barScale_));
  int hf = static_cast<int>(std::lround(d.failures / barScale_));
  return failures ? wxRect(x, base - hs - hf, kBarWidth, hf) : wxRect(x, base - hs, kBarWidth, hs);
}

int CChartDlg::SectorAt(wxPoint p) const {
  double dx = p.x - DonutCentre().x, dy = p.y - DonutCentre().y, r = std::hypot(dx, dy);
  // The hole and everything outside the ring belong to no sector.
  if (r < kInner || r > kOuter) return -1;
  double total = 0;
  for (const ChartGroup& g : groups_) total += g.gb;
  if (total <= 0) return -1;
  // Sectors run clockwise from the top.
  double angle = std::atan2(dx, -dy);
  if (angle < 0) angle += 2 * M_PI;
  double at = 0;
  for (size_t i = 0; i < groups_.size(); ++i) {
    at += groups_[i].gb / total * 2 * M_PI;
    if (angle <= at) return static_cast<int>(i);
  }
  // Rounding can leave the last sum a hair below a full turn, so a point there may match no
  // sector.
  return -1;
}

// The ring is tested first, then the bars. g and date refer into vectors that a finished load
// replaces, and a load can finish while a modal dialog is open, so neither may be used after
// runInfo.
void CChartDlg::ClickAt(wxPoint p) {
  int sector = SectorAt(p);
  if (sector >= 0) {
    const ChartGroup& g = groups_[sector];
    std::vector<JobSummary> summary;
    // A group with a negative kind has no sizes to look up and opens an empty list.
    if (g.kind >= 0) summary = FoldDailySizes(db_.LoadDailySizes(g.kind));
    CJobInfoDlg dialog(this, std::move(summary));
    runInfo(dialog);
    return;
  }
  for (int day = 0; day < static_cast<int>(days_.size()); ++day) {
    for (bool failures : {false, true}) {
      if (!BarRect(day, failures).Contains(p)) continue;
      // The bar's own day: a bar of last December stays in last December.
      const std::string& date = days_[day].day;
      int running = runningSeq_ ? runningSeq_() : -1;
      CJobInfoDlg dialog(this, DayTitle(date, failures), db_.LoadDayCompanies(date, failures, running > 0 ? running : 0));
      runInfo(dialog);
      return;
    }
  }
}

// The first chart that yields a tip wins, in the order ring, bars, area.
void CChartDlg::OnMotion(wxMouseEvent& e) {
  wxPoint p = e.GetPosition();
  std::string tip;
  if (int s = SectorAt(p); s >= 0) tip = groups_[s].label + " [마우스 클릭]";
  for (int day = 0; day < static_cast<int>(days_.size()) && tip.empty(); ++day) {
    for (bool failures : {false, true}) {
      if (BarRect(day, failures).Contains(p)) {
        const ChartDay& d = days_[day];
        tip = plat::Format("[%s일] %s:%d [마우스 클릭]", d.label, std::string(failures ? "실패개수" : "성공개수"),
                           failures ? d.failures : d.successes);
      }
    }
  }
  if (tip.empty() && AreaPlot().Contains(p) && !days_.empty()) {
    // The plot is split into equal strips, one per day: with 4 days, a pointer three eighths
    // across gives 1.5 and so day 1. The clamp keeps the index inside days_.
    int day = std::clamp(static_cast<int>((p.x - AreaPlot().x) * days_.size() / AreaPlot().width), 0,
                         static_cast<int>(days_.size()) - 1);
    tip = plat::Format("[%s일] 백업용량:%sM", days_[day].label, Thousands(days_[day].mb));
  }
  // Set only when the text changes, as this runs on every movement of the mouse.
  if (U(tip) != GetToolTipText()) SetToolTip(tip.empty() ? wxString() : U(tip));
  e.Skip();
}

void CChartDlg::PaintPage(wxDC& dc) {
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
  if (!gc) return;
  gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
  DrawDonut(*gc);
  DrawBars(*gc);
  DrawArea(*gc);
}

void CChartDlg::DrawDonut(wxGraphicsContext& gc) {
  // Without data the chart is empty, its title too.
  if (groups_.empty()) return;
  gc.SetFont(Font(12, true), wxColour(37, 52, 65));
  gc.DrawText(U("서버 사용량"), 28, 44);
  double total = 0;
  for (const ChartGroup& g : groups_) total += g.gb;
  wxPoint c = DonutCentre();
  // Angles here start at the positive x axis, so -π/2 is the top, where SectorAt has its 0.
  double at = -M_PI / 2;
  for (size_t i = 0; i < groups_.size() && total > 0; ++i) {
    // A group with 30 of 120 GB sweeps a quarter turn, π/2, and is labelled 25%.
    double sweep = groups_[i].gb / total * 2 * M_PI;
    if (sweep <= 0) continue;
    wxGraphicsPath path = gc.CreatePath();
    // The outer arc runs clockwise and the inner one back, so the closed path is a piece of the
    // ring and not a full wedge.
    path.AddArc(c.x, c.y, kOuter, at, at + sweep, true);
    path.AddArc(c.x, c.y, kInner, at + sweep, at, false);
    path.CloseSubpath();
    gc.SetBrush(wxBrush(kSectorColours[i % 6]));
    gc.SetPen(wxPen(*wxWHITE, 1));
    gc.DrawPath(path);
    // 0.25 radians is about 4 percent of the circle; a thinner sector has no room for its figure.
    if (sweep > 0.25) {
      double mid = at + sweep / 2, r = (kOuter + kInner) / 2;
      gc.SetFont(Font(9, true), *wxWHITE);
      Text(gc, plat::Format("%d%%", static_cast<int>(std::lround(groups_[i].gb / total * 100))),
           c.x + r * std::cos(mid), c.y + r * std::sin(mid));
    }
    at += sweep;
  }
  gc.SetFont(Font(11, true), *wxBLACK);
  Text(gc, capacity_, c.x, 163);
  gc.SetFont(Font(11), *wxBLACK);
  Text(gc, "전체용량", c.x, 180);
  // The legend.
  gc.SetFont(Font(9), wxColour(30, 30, 30));
  // Groups of size 0 have no sector but are still listed here.
  for (size_t i = 0; i < groups_.size(); ++i) {
    double y = 262 + i * 18;
    gc.SetBrush(wxBrush(kSectorColours[i % 6]));
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.DrawRectangle(12, y, 10, 10);
    Text(gc, groups_[i].label, 28, y + 5, -1);
  }
}

void CChartDlg::DrawBars(wxGraphicsContext& gc) {
  if (days_.empty()) return;
  // Starting at 1 keeps the scale above zero when no day has a run.
  int most = 1;
  for (const ChartDay& d : days_) most = std::max(most, d.successes + d.failures);
  // Runs are whole numbers, so the step is at least 1, where NiceStep(1, 4) alone would give 0.5.
  double step = std::max(1.0, NiceStep(most, 4));
  double top = std::ceil(most / step) * step;
  // A tallest bar of 12 gives step 5 and top 15, which leaves enough room. One of 14 also gives
  // 15, less than 14 + 2.5, so top becomes 20.
  if (top < most + step / 2) top += step;  // room for the sums over the tallest bar
  // Runs per pixel. It has to be set before the BarRect calls below, and the mouse handlers go on
  // using it until the next paint.
  barScale_ = top / kBarPlot.height;
  gc.SetFont(Font(9), wxColour(60, 60, 60));
  // The extra 0.5 keeps the top line from being lost to rounding in the sum.
  for (double v = 0; v <= top + 0.5; v += step) {
    double y = kBarPlot.GetBottom() - v / barScale_;
    gc.SetPen(wxPen(kGridLine));
    gc.StrokeLine(kBarPlot.x, y, kBarPlot.GetRight(), y);
    Text(gc, Thousands(v), kBarPlot.x - 4, y, 1);
  }
  for (int day = 0; day < static_cast<int>(days_.size()); ++day) {
    const ChartDay& d = days_[day];
    for (bool failures : {false, true}) {
      wxRect r = BarRect(day, failures);
      if (r.height <= 0) continue;
      gc.SetPen(*wxTRANSPARENT_PEN);
      gc.SetBrush(wxBrush(failures ? kFailure : kSuccess));
      gc.DrawRectangle(r.x, r.y, r.width, r.height);
      gc.SetFont(Font(8), wxColour(20, 20, 20));
      // A part lower than 12 pixels is drawn without its number, which would not fit.
      if (r.height >= 12) Text(gc, std::to_string(failures ? d.failures : d.successes), r.x + r.width / 2.0, r.y + r.height / 2.0);
    }
    // The failure part ends the stack. Without failures it has no height but still lies at the top
    // of the successes, so the sum lands in the right place.
    wxRect top = BarRect(day, true);
    gc.SetFont(Font(9), wxColour(20, 20, 20));
    Text(gc, Thousands(d.successes + d.failures), top.x + top.width / 2.0, top.y - 8);
    Text(gc, d.label, top.x + top.width / 2.0, kBarPlot.GetBottom() + 10);
  }
  const struct {
    const char* name;
    wxColour colour;
  } legend[] = {{"성공개수", kSuccess}, {"실패개수", kFailure}};
  gc.SetFont(Font(10), wxColour(30, 30, 30));
  for (int i = 0; i < 2; ++i) {
    double x = 250 + i * 90, y = 193;
    gc.SetBrush(wxBrush(legend[i].colour));
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.DrawRectangle(x, y - 5, 10, 10);
    Text(gc, legend[i].name, x + 14, y, -1);
  }
}

void CChartDlg::DrawArea(wxGraphicsContext& gc) {
  if (days_.empty()) return;
  wxRect plot = AreaPlot();
  // As with the bars, a floor of 1 avoids dividing by a top of 0.
  double most = 1;
  for (const ChartDay& d : days_) most = std::max(most, d.mb);
  double step = NiceStep(most, 4), top = std::ceil(most / step) * step;
  gc.SetFont(Font(9), wxColour(60, 60, 60));
  // The step can be a fraction here, so the tolerance is half a step and not a fixed amount.
  for (double v = 0; v <= top + step / 2; v += step) {
    double y = plot.GetBottom() - v / top * plot.height;
    gc.SetPen(wxPen(kGridLine));
    gc.StrokeLine(plot.x, y, plot.GetRight(), y);
    Text(gc, Thousands(v), plot.x - 4, y, 1);
  }
  size_t n = days_.size();
  // The first and last day lie on the plot's edges: three days stand at 0, half and the full
  // width. A single day goes in the middle, since n - 1 would be 0.
  auto xAt = [&](size_t i) { return n == 1 ? plot.x + plot.width / 2.0 : plot.x + plot.width * i / double(n - 1); };
  auto yAt = [&](size_t i) { return plot.GetBottom() - days_[i].mb / top * plot.height; };
  wxGraphicsPath area = gc.CreatePath();
  // The outline starts and ends on the base line, so the fill covers the space under the curve.
  area.MoveToPoint(xAt(0), plot.GetBottom());
  for (size_t i = 0; i < n; ++i) area.AddLineToPoint(xAt(i), yAt(i));
  area.AddLineToPoint(xAt(n - 1), plot.GetBottom());
  area.CloseSubpath();
  gc.SetBrush(gc.CreateLinearGradientBrush(0, plot.y, 0, plot.GetBottom(), wxColour(0, 0, 255), *wxWHITE));
  gc.SetPen(wxPen(kAreaBorder, 1));
  gc.DrawPath(area);
  gc.SetFont(Font(8), wxColour(20, 20, 20));
  for (size_t i = 0; i < n; ++i) {
    // The figure stands 8 pixels above its point, but no higher than 4 pixels below the plot's top
    // edge, so a peak does not push it out of the chart.
    Text(gc, Thousands(days_[i].mb) + "M", xAt(i), std::max<double>(plot.y + 4, yAt(i) - 8));
    Text(gc, days_[i].label, xAt(i), plot.GetBottom() + 10);
  }
  gc.SetFont(Font(8), wxColour(40, 40, 40));
  Text(gc, "날짜별 백업용량", plot.x + plot.width / 2.0, plot.GetBottom() + 24);
  Text(gc, "M Bytes", 226, plot.y - 16, -1);  // above the top value
}

}  // namespace vaultory
