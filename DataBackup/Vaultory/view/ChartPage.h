#pragma once
// The status page (tab 2005): the donut of server space per job kind, the stacked bars of ten
// days and the area chart of daily sizes, drawn with wxGraphicsContext; a click on a sector or a
// bar opens the detail list. The data are read on a worker thread and handed to the loop thread.
#include <wx/timer.h>

#include <functional>
#include <thread>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/model/ChartModel.h"
#include "DataBackup/Vaultory/model/Pages.h"
#include "DataBackup/Vaultory/view/QuickList.h"
#include "libs/Pictor/wx/PictorWx.h"

class wxDatePickerCtrl;
class wxGraphicsContext;

namespace vaultory {

// The detail list: a day's companies or the summaries of a kind's jobs.
class CJobInfoDlg : public pictor::CSkinDialog {
 public:
  CJobInfoDlg(wxWindow* parent, const std::string& title, std::vector<VaultorySync::CVaultorySync::DayCompany> day);
  CJobInfoDlg(wxWindow* parent, std::vector<JobSummary> summary);
  CQuickList* List() const { return list_; }
  int Rows() const { return list_->ItemCount(); }
  std::string Cell(int row, int column) const { return list_->text(row, column); }

 private:
  std::vector<VaultorySync::CVaultorySync::DayCompany> day_;
  std::vector<JobSummary> summary_;
  CQuickList* list_ = nullptr;
};

class CChartDlg : public pictor::CSubDlgBase, public ConsolePage {
 public:
  // runningSeq answers the run going on now (negative: none), so that it is not counted.
  CChartDlg(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<int()> runningSeq);
  ~CChartDlg() override;

  void ShowPage(bool show) override { Show(show); }
  // Reads the data again on the worker (from the picker's day when `fromPicker`).
  void Reload(bool fromPicker);
  bool Busy() const { return busy_; }
  int Loads() const { return loads_; }

  const std::vector<ChartGroup>& Groups() const { return groups_; }
  const std::vector<ChartDay>& Days() const { return days_; }
  // Where things are drawn (page coordinates), for clicks and tests.
  wxPoint DonutCentre() const { return {95, 170}; }
  wxRect BarRect(int day, bool failures) const;
  wxRect AreaPlot() const { return {250, 236, 330, 130}; }
  // A click at a page point: opens the list of the sector or bar there.
  void ClickAt(wxPoint p);
  std::function<void(CJobInfoDlg&)> runInfo;
  wxDatePickerCtrl* picker = nullptr;

 protected:
  void PaintPage(wxDC& dc) override;

 private:
  struct Data {
    std::vector<ChartGroup> groups;
    std::vector<ChartDay> days;
    std::string capacity;
  };
  int SectorAt(wxPoint p) const;
  void DrawDonut(wxGraphicsContext& gc);
  void DrawBars(wxGraphicsContext& gc);
  void DrawArea(wxGraphicsContext& gc);
  void OnMotion(wxMouseEvent& e);

  VaultorySync::CVaultorySync& db_;
  std::function<int()> runningSeq_;
  std::vector<ChartGroup> groups_;
  std::vector<ChartDay> days_;
  std::string capacity_ = "45 GB";
  std::string fromDay_;
  wxTimer first_;
  std::jthread worker_;
  bool busy_ = false, again_ = false;
  int loads_ = 0;
  double barScale_ = 1;  // count per pixel
};

}  // namespace vaultory
