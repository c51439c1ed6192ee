/*
 * Drives the console window with simulated mouse and keyboard, so that a test can make jobs,
 * change settings, run backups and restores and load the charts as a user would. Open has to
 * succeed before the page steps, which work on the window it makes. Backup and restore share one
 * path: tick the rows, press start, then let a timer sample the row states into traces until the
 * page stops polling. Failures come back as assertion results that carry the last message box or
 * the rows' history. The destructor undoes the process-wide settings that Open made.
 */
#include "DataBackup/Vaultory/tests/ConsoleDriver.h"

#include <unistd.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>

#include "DataBackup/Vaultory/model/Folders.h"
#include "DataBackup/Vaultory/view/BackupPage.h"
#include "DataBackup/Vaultory/view/ChartPage.h"
#include "DataBackup/Vaultory/view/FolderPicker.h"
#include "DataBackup/Vaultory/view/HomePage.h"
#include "DataBackup/Vaultory/view/JobManagerPage.h"
#include "DataBackup/Vaultory/view/RestorePage.h"
#include "DataBackup/Vaultory/view/SettingsPage.h"
#include "libs/Pictor/Pictor.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/wxtest/WxTest.h"

namespace consoletest {

namespace fs = std::filesystem;
namespace wxt = testing_support::wx;
using namespace std::chrono_literals;
using namespace vaultory;

namespace {

// Follows the link to the running executable, so the skin folder is found beside the program
// whatever the working directory is. If the link cannot be read the result is empty, and paths
// built on it become relative.
fs::path ProgramDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Any byte of 0x80 or more belongs to a multi-byte UTF-8 character. The cast is needed because
// char may be signed, which would make such bytes negative and pass the test. An empty text counts
// as ASCII.
bool Ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Types into a field as a user does; the simulated keyboard has no Hangul, so other text is put
// in as an input method would (with its change event).
void Enter(wxTextCtrl* field, const std::string& text) {
  if (Ascii(text)) {
    wxt::TypeInto(field, text);
  } else {
    field->SetFocus();
    field->SetValue(wxString::FromUTF8(text));
    // Gives the handlers of the change event time to run before the next step reads the form.
    wxt::RunFor(60ms);
  }
}

void TickWithMouse(CQuickList* list, int row) {
  wxRect box = list->CheckBoxRect(row);
  wxt::ClickAt(list, box.x + box.width / 2, box.y + box.height / 2);
}

// A page whose rows follow the agent (backup or restore), as the steps below use it.
struct Followed {
  const char* what;  // what the page follows: "run", "restore"
  const char* done;  // a row's status once it ended well
  CQuickList* list;
  wxWindow* start;
  // Gives -1 for a name without a row. The three callbacks read the page when called, so they see
  // what a click has just changed.
  std::function<int(const std::string&)> rowOf;
  std::function<RowState(int)> state;
  std::function<bool()> polling;
};

// The rows of the named jobs ticked with the mouse, then the start button.
testing::AssertionResult TickAndStart(const Followed& page, const std::vector<std::string>& jobNames) {
  for (const std::string& name : jobNames) {
    int row = page.rowOf(name);
    if (row < 0) return testing::AssertionFailure() << "no row for the job '" << name << "'";
    // A row that is already ticked is left alone. The state is read again after the click, so a
    // tick that did not take fails here by name and not later as a run with a job missing.
    if (!page.state(row).checked) TickWithMouse(page.list, row);
    if (!page.state(row).checked) return testing::AssertionFailure() << "the row of '" << name << "' did not take the tick";
  }
  wxt::Click(page.start);
  if (page.polling()) return testing::AssertionSuccess();
  // A short run can end within the click that started it: its rows then show the end already.
  bool ended = !jobNames.empty();
  // Without names ended stays false, since no row could then show that a run took place. A row
  // with any other status, such as a failed one, also counts as not started.
  for (const std::string& name : jobNames) ended = ended && page.state(page.rowOf(name)).status == page.done;
  if (ended) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "the page does not follow a " << page.what << ";";
  for (const std::string& name : jobNames) failure << " '" << name << "': " << page.state(page.rowOf(name)).status;
  return failure;
}

// Waits by running the event loop, so the sampling timer goes on meanwhile. Success means that the
// page stopped following the agent, not that the jobs went well; for that the caller looks at the
// last entry of each trace. The trace must be the one of the same page.
testing::AssertionResult WaitUntilIdle(const Followed& page, const std::vector<std::vector<RowSight>>& trace,
                                       std::chrono::milliseconds limit) {
  if (wxt::RunUntil([&] { return !page.polling(); }, limit)) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "the page still follows the " << page.what << ";";
  for (size_t row = 0; row < trace.size(); ++row) failure << " row " << row << ": " << Describe(trace[row]);
  return failure;
}

// Empty when no box was shown. The failure messages use it to pass on the console's own reason.
std::string LastBox(const plat::ui::RecordingUi& ui) {
  auto boxes = ui.Boxes();
  return boxes.empty() ? std::string() : boxes.back().text;
}

}  // namespace

// Lists the sightings in the order they were seen; an empty trace gives "(nothing)", so that a
// failure message does not just end.
std::string Describe(const std::vector<RowSight>& trace) {
  std::string out;
  for (const RowSight& s : trace) out += (out.empty() ? "" : " | ") + s.status + " " + ProgressCellText(s.progress);
  return out.empty() ? "(nothing)" : out;
}

ConsoleDriver::ConsoleDriver(ConsoleOptions options) : options_(std::move(options)) {}

ConsoleDriver::~ConsoleDriver() {
  // Stopped first because its handler reads the pages of the window closed next.
  if (sampler_) sampler_->Stop();
  if (dlg_ != nullptr) {
    // The forced close cannot be vetoed by the window. dlg_ is null when Open gave up before
    // making it.
    dlg_->Close(true);
    wxt::RunFor(100ms);
  }
  SetHostFolderDialog({});
  // The default points at this object's ui_ member and would dangle once the driver is gone.
  plat::ui::SetDefaultUi(nullptr);
  pictor::SetSkinDir({});
}

testing::AssertionResult ConsoleDriver::Open() {
  if (!wxt::Ready()) return testing::AssertionFailure() << "no display: " << wxt::Error();
  // The skin folder and the recording of message boxes are set before the window is made, so that
  // its construction already uses them.
  pictor::SetSkinDir(ProgramDir() / "skin");
  plat::ui::SetDefaultUi(&ui_);
  dlg_ = new CVaultoryDlg(loop_, options_);
  dlg_->Show();
  if (!wxt::RunUntil([&] { return dlg_->IsShownOnScreen(); }, 5s))
    return testing::AssertionFailure() << "the console did not come on screen";
  wxt::RunFor(200ms);
  // Bound here but not started; Follow starts it once a run is under way.
  sampler_ = std::make_unique<wxTimer>();
  sampler_->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Sample(); });
  return testing::AssertionSuccess();
}

void ConsoleDriver::ShowTab(int tab) { wxt::Click(dlg_->TabButton(tab)); }

// The repaint is requested and given time to happen, so the picture shows the present state and
// not an earlier frame.
fs::path ConsoleDriver::Shot(const std::string& name) {
  dlg_->Refresh();
  wxt::RunFor(300ms);
  return wxt::Screenshot(dlg_, name);
}

// The cell comes in the list's client coordinates, and the picture begins at the client corner of
// the top window. Both are taken to the screen and subtracted: a cell at (10, 20) in a list at
// (300, 200), with the window at (100, 50), lies at (210, 170) in the picture.
wxRect ConsoleDriver::CellOnShot(wxWindow* list, const wxRect& cell) {
  wxWindow* top = wxGetTopLevelParent(list);
  wxPoint at = list->ClientToScreen(cell.GetTopLeft()) - top->ClientToScreen(wxPoint(0, 0));
  return wxRect(at, cell.GetSize());
}

// These pass on the window's pages and must not be called before Open, while dlg_ is still null.
CDlgBackupManager* ConsoleDriver::Jobs() const { return dlg_->Jobs(); }
CDlgBackup* ConsoleDriver::Backup() const { return dlg_->Backup(); }
CDlgRestore* ConsoleDriver::Restore() const { return dlg_->Restore(); }
CChartDlg* ConsoleDriver::Charts() const { return dlg_->Charts(); }
CDlgSetting* ConsoleDriver::Settings() const { return dlg_->Settings(); }

// ---------------------------------------------------------------- job management page

testing::AssertionResult ConsoleDriver::AddFolderJob(const std::string& name, const fs::path& folder,
                                                     const std::string& editorShot) {
  ShowTab(kTabJobs);
  CDlgBackupManager* page = Jobs();
  if (!page->IsShown()) return testing::AssertionFailure() << "the job page is not shown";
  // Answers the folder dialog with the wanted folder at once, so that the click on the picker
  // button needs no real dialog.
  SetHostFolderDialog([folder](wxWindow*, const std::string&, const fs::path&) { return folder; });
  std::string why;
  // The page's way of running the editor is swapped for one that fills it in. It must be put back
  // before this method returns, because the replacement refers to local variables.
  auto keep = page->runAddJob;
  // Runs inside the click on the add button below and tells the page by its result whether the
  // editor was accepted. It cannot return a failure from the outer method, so it leaves the reason
  // in why.
  page->runAddJob = [&](CDlgAddJob& d) {
    d.Show();
    if (!wxt::RunUntil([&] { return d.IsShownOnScreen(); }, 5s)) {
      why = "the editor did not come on screen";
      return false;
    }
    wxt::RunFor(100ms);
    Enter(d.name, name);
    wxt::Click(d.FindWindow(1029));  // "선택": the picker
    // Shown as this system names it, kept in Windows form.
    std::string chosen = d.StoredPath();
    std::string shown = d.path->GetValue().utf8_string();
    // The stored path is compared in Windows form and the field in the form shown to the user. A
    // folder with no Windows form is expected unchanged.
    if (chosen != plat::winpath::ToWindows(folder).value_or(folder.string()) || shown != ShownFolder(chosen)) {
      why = "the editor took the folder as '" + chosen + "' shown '" + shown + "' (" + LastBox(ui_) + ")";
      return false;
    }
    if (!editorShot.empty()) {
      wxt::RunFor(200ms);
      // The job is still added after this, but the step fails at the end because why is no longer
      // empty.
      if (wxt::Screenshot(&d, editorShot).empty()) why = "no screenshot of the editor";
    }
    wxt::Click(d.FindWindow(wxID_OK));
    // A refused entry leaves another return code; the reason is then in the last message box.
    if (d.GetReturnCode() != wxID_OK) {
      why = "the editor refused the job: " + LastBox(ui_);
      return false;
    }
    return true;
  };
  int before = page->Model().Count();
  wxt::Click(page->FindWindow(1017));  // "추  가"
  page->runAddJob = keep;
  SetHostFolderDialog({});
  if (!why.empty()) return testing::AssertionFailure() << why;
  if (page->Model().Count() != before + 1) return testing::AssertionFailure() << "no job was added";
  // The count alone would not tell which job came in, so the focused row has to carry the new
  // name.
  int row = page->List()->Focused();
  if (row < 0 || page->Model().JobAt(row).JobName != name)
    return testing::AssertionFailure() << "the new job is not the focused row";
  return testing::AssertionSuccess();
}

testing::AssertionResult ConsoleDriver::SaveJobs() {
  CDlgBackupManager* page = Jobs();
  if (!page->IsShown()) ShowTab(kTabJobs);
  // An enabled save button is the sign of unsaved changes, so a disabled one means that the step
  // before changed nothing.
  if (!page->save->IsEnabled()) return testing::AssertionFailure() << "nothing to save";
  size_t boxes = ui_.Boxes().size();
  wxt::Click(page->save);
  // A good save is silent: the button goes grey and no box appears. The count of boxes is compared
  // because boxes from earlier steps may still be in the list.
  if (page->save->IsEnabled() || ui_.Boxes().size() != boxes)
    return testing::AssertionFailure() << "the jobs were not saved: " << LastBox(ui_);
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------- settings page

testing::AssertionResult ConsoleDriver::SetRestoreFolder(const fs::path& folder) {
  ShowTab(kTabSettings);
  CDlgSetting* page = Settings();
  SetHostFolderDialog([folder](wxWindow*, const std::string&, const fs::path&) { return folder; });
  wxt::Click(page->FindWindow(1029));  // "선택"
  SetHostFolderDialog({});
  // The field shows the folder as this system names it while the form keeps the Windows path; both
  // are checked before saving.
  std::string want = plat::winpath::ToWindows(folder).value_or(folder.string());
  if (page->restoreDir->GetValue().utf8_string() != ShownFolder(want) || page->Form().restoreDir != want)
    return testing::AssertionFailure() << "the restore folder reads '" << page->restoreDir->GetValue().utf8_string()
                                       << "', kept as '" << page->Form().restoreDir << "', not '" << want << "'";
  size_t boxes = ui_.Boxes().size();
  wxt::Click(page->FindWindow(1019));  // "변경내용저장"
  // SettingsModel replaces its saved form after a successful write, so finding the folder there
  // shows that the save went through and not just that the field was filled.
  if (ui_.Boxes().size() != boxes || page->Model().Saved().restoreDir != want)
    return testing::AssertionFailure() << "the settings were not saved: " << LastBox(ui_);
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------- following the rows

void ConsoleDriver::Follow(bool backup, bool restore) {
  followBackup_ = backup;
  followRestore_ = restore;
  // Starts the trace afresh with one empty list per row now on the page. References handed out
  // earlier by BackupTrace are no longer valid after this.
  if (backup) backupTrace_.assign(Backup()->Model().Count(), {});
  if (restore) restoreTrace_.assign(Restore()->Model().Count(), {});
  // One timer serves both pages, so it is left alone when it already runs for the other.
  if (sampler_ && !sampler_->IsRunning()) sampler_->Start(5);
  // Taken at once, since a short run may have ended before the first tick and would otherwise
  // leave no entry yet.
  Sample();
}

void ConsoleDriver::Sample() {
  auto take = [](std::vector<std::vector<RowSight>>& trace, int count, auto state) {
    // Bounded by the trace as well as the page, because the page may have gained rows since Follow
    // sized the trace.
    for (int row = 0; row < count && row < static_cast<int>(trace.size()); ++row) {
      RowSight now{state(row).status, state(row).progress};
      // A row the agent has not touched yet has neither status nor progress and adds nothing.
      if (now.status.empty() && now.progress == 0) continue;
      // Repeats are dropped: readings of 10, 10 and 12 percent under one status give two entries.
      // A trace therefore counts changes, not time.
      if (trace[row].empty() || !(trace[row].back() == now)) trace[row].push_back(now);
    }
  };
  if (followBackup_) take(backupTrace_, Backup()->Model().Count(), [&](int r) { return Backup()->Model().State(r); });
  if (followRestore_)
    take(restoreTrace_, Restore()->Model().Count(), [&](int r) { return Restore()->Model().State(r); });
}

// ---------------------------------------------------------------- backup page

int ConsoleDriver::BackupRowOf(const std::string& jobName) const {
  const BackupModel& m = Backup()->Model();
  for (int i = 0; i < m.Count(); ++i)
    if (m.Row(i).jobName == jobName) return i;
  return -1;
}

const std::vector<RowSight>& ConsoleDriver::BackupTrace(int row) const {
  // Gives the returned reference something lasting to point at when the row is out of range, such
  // as the -1 of an unknown job.
  static const std::vector<RowSight> none;
  return row >= 0 && row < static_cast<int>(backupTrace_.size()) ? backupTrace_[row] : none;
}

namespace {
// The callbacks hold a reference to the driver and a pointer to its page, so the result is for use
// within one step and not for keeping.
Followed BackupSide(const ConsoleDriver& d) {
  CDlgBackup* page = d.Backup();
  return {"run", "백업완료", page->List(), page->start, [&d](const std::string& name) { return d.BackupRowOf(name); },
          [page](int row) { return page->Model().State(row); }, [page] { return page->Polling(); }};
}
}  // namespace

testing::AssertionResult ConsoleDriver::StartBackup(const std::vector<std::string>& jobNames) {
  ShowTab(kTabHome);
  // Entering through the home page's button opens the list with nothing ticked, so just the named
  // jobs are run.
  wxt::Click(dlg_->Home()->FindWindow(1003));  // "선택백업": no row ticked
  if (!Backup()->IsShown()) return testing::AssertionFailure() << "the backup page is not shown";
  auto started = TickAndStart(BackupSide(*this), jobNames);
  // The restore flag is passed on as it is, so that a restore already followed stays followed.
  if (started) Follow(true, followRestore_);
  return started;
}

testing::AssertionResult ConsoleDriver::WaitBackupEnd(std::chrono::milliseconds limit) {
  auto ended = WaitUntilIdle(BackupSide(*this), backupTrace_, limit);
  // Polling can stop between two ticks of the timer, so the final status is sampled once more
  // before the flag goes down. Without it a trace could lack its closing "백업완료" at 100 percent.
  Sample();
  followBackup_ = false;
  return ended;
}

// ---------------------------------------------------------------- restore page

testing::AssertionResult ConsoleDriver::QueryRestore() {
  ShowTab(kTabRestore);
  CDlgRestore* page = Restore();
  if (!page->IsShown()) return testing::AssertionFailure() << "the restore page is not shown";
  wxt::Click(page->FindWindow(1016));  // "조회"
  if (page->Model().Count() == 0) return testing::AssertionFailure() << "the query found no backup";
  return testing::AssertionSuccess();
}

int ConsoleDriver::RestoreRowOf(const std::string& jobName) const {
  const RestoreModel& m = Restore()->Model();
  // A job has a row for each run the query found, so the one with the greatest StartSeq is taken;
  // on a tie the earlier row stays.
  int found = -1;
  for (int i = 0; i < m.Count(); ++i)
    if (m.Row(i).JobName == jobName && (found < 0 || m.Row(i).StartSeq > m.Row(found).StartSeq)) found = i;
  return found;
}

const std::vector<RowSight>& ConsoleDriver::RestoreTrace(int row) const {
  static const std::vector<RowSight> none;
  return row >= 0 && row < static_cast<int>(restoreTrace_.size()) ? restoreTrace_[row] : none;
}

namespace {
Followed RestoreSide(const ConsoleDriver& d) {
  CDlgRestore* page = d.Restore();
  return {"restore", "복원완료", page->List(), page->start, [&d](const std::string& name) { return d.RestoreRowOf(name); },
          [page](int row) { return page->Model().State(row); }, [page] { return page->Polling(); }};
}
}  // namespace

testing::AssertionResult ConsoleDriver::StartRestore(const std::vector<std::string>& jobNames) {
  // The rows must already be there from QueryRestore; with an empty list the first name fails as
  // having no row.
  if (!Restore()->IsShown()) ShowTab(kTabRestore);
  auto started = TickAndStart(RestoreSide(*this), jobNames);
  if (started) Follow(followBackup_, true);
  return started;
}

testing::AssertionResult ConsoleDriver::WaitRestoreEnd(std::chrono::milliseconds limit) {
  auto ended = WaitUntilIdle(RestoreSide(*this), restoreTrace_, limit);
  // The last look at the rows, for the same reason as in WaitBackupEnd.
  Sample();
  followRestore_ = false;
  return ended;
}

// ---------------------------------------------------------------- charts page

testing::AssertionResult ConsoleDriver::ShowCharts(std::chrono::milliseconds limit) {
  ShowTab(kTabCharts);
  CChartDlg* page = Charts();
  if (!page->IsShown()) return testing::AssertionFailure() << "the charts page is not shown";
  // The page reads its data once after it is made; "조회" reads them again from the picker's day.
  int before = page->Loads();
  wxt::Click(page->FindWindow(1001));
  // Not being busy would also hold before the load has begun, so the count of loads must have
  // risen too.
  if (!wxt::RunUntil([&] { return page->Loads() > before && !page->Busy(); }, limit))
    return testing::AssertionFailure() << "the charts did not load";
  // Leaves time for the new data to be painted before a screenshot or a measurement.
  wxt::RunFor(100ms);
  return testing::AssertionSuccess();
}

}  // namespace consoletest
