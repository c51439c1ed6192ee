/*
 * Builds the console window and connects its parts: tab clicks and the agent's messages both go to
 * model_, which works on the pages through the interfaces gathered in MainPages. The constructor's
 * order matters: pages come before the model that points to them, product synchronisation before
 * the jobs are loaded, and the agent window last, so that its messages meet a complete console.
 * The close button, the agent's window and a quit all end in Close, and OnClose does the shutdown
 * work once.
 */
#include "DataBackup/Vaultory/view/VaultoryDlg.h"

#include <wx/app.h>
#include <wx/dcbuffer.h>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Vaultory/view/DetailsDialog.h"
#include "DataBackup/Vaultory/view/HomePage.h"
#include "DataBackup/Vaultory/view/BackupPage.h"
#include "DataBackup/Vaultory/view/ChartPage.h"
#include "DataBackup/Vaultory/view/JobManagerPage.h"
#include "DataBackup/Vaultory/view/RestorePage.h"
#include "DataBackup/Vaultory/view/SettingsPage.h"
#include "platform/bus.h"

namespace vaultory {

namespace {

wxString U(const std::string& s) { return wxString::FromUTF8(s); }

// The tabs stand 119 pixels apart, from 10 to 486. The constructor makes one button for each
// entry.
const struct {
  int id;
  int x;
  unsigned picture;
  const char* caption;
} kTabs[] = {
    {kTabHome, 10, 139, "홈"},         {kTabJobs, 129, 138, "백업관리"},  {kTabRestore, 248, 142, "복원관리"},
    {kTabCharts, 367, 171, "백업현황"}, {kTabSettings, 486, 141, "환경설정"},
};

constexpr int kClientWidth = 624, kClientHeight = 504;

}  // namespace

CVaultoryDlg::CVaultoryDlg(plat::Loop& loop, ConsoleOptions options)
    : wxFrame(nullptr, wxID_ANY, "Vaultory", wxDefaultPosition, wxDefaultSize,
              wxBORDER_NONE | wxMINIMIZE_BOX | wxSYSTEM_MENU | wxCLIP_CHILDREN),
      loop_(loop),
      options_(std::move(options)) {
  // RebuildFrame sizes its canvas from the client area, so this has to come first.
  SetClientSize(kClientWidth, kClientHeight);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetBackgroundColour(*wxWHITE);
  pictor::LoadFramePieces(cache_);
  // RebuildFrame draws this picture behind the tab row, so it must be in the cache by then.
  cache_.Load(144);
  if (cache_.Load(pictor::skin::kAppIcon)) {
    icon_ = wxBitmap(wxImage(wxString((pictor::SkinDir() / "128.png").string()), wxBITMAP_TYPE_PNG));
    if (icon_.IsOk()) {
      wxIcon icon;
      icon.CopyFromBitmap(icon_);
      SetIcon(icon);
    }
  }
  RebuildFrame();

  CreatePages();
  for (const auto& t : kTabs) {
    auto* button = new pictor::CImageButton(this, t.id, wxPoint(t.x, 40), t.picture, U(t.caption));
    // The crop is taken from frame_ when the button asks for it, so a rebuilt frame is picked up
    // without setting the backdrop again.
    button->SetBackdrop([this](const wxRect& r) { return frame_.Crop(r.x, r.y, r.width, r.height); });
    tabs_[t.id] = button;
  }
  auto* minimise = new pictor::CImageButton(this, kCaptionMinimise, wxPoint(kClientWidth - 54, 3), pictor::skin::kMinimise);
  auto* close = new pictor::CImageButton(this, kCaptionClose, wxPoint(kClientWidth - 29, 3), pictor::skin::kClose);
  for (auto* b : {minimise, close})
    b->SetBackdrop([this](const wxRect& r) { return frame_.Crop(r.x, r.y, r.width, r.height); });

  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    int id = e.GetId();
    // Tabs are recognised by range, so the ID of a button that is not a tab must stay outside
    // kTabHome to kTabSettings.
    if (id >= kTabHome && id <= kTabSettings) OnTabSelect(id);
    else if (id == kCaptionMinimise) Iconize(true);
    else if (id == kCaptionClose) {
      model_->OnCloseButton();
      Close();
    }
    else e.Skip();
  });
  Bind(wxEVT_PAINT, &CVaultoryDlg::OnPaint, this);
  Bind(wxEVT_CLOSE_WINDOW, &CVaultoryDlg::OnClose, this);

  // Product synchronisation unless switched off, then the jobs.
  if (db_.SelectConfigValue("DBSYNC") != "0") {
    db_.SyncLedgeraDB();
    db_.SyncAbacorDB();
    db_.SyncSubFolder();
  }
  // The job page lists what this loads, so it comes before LoadJobs and after the synchronisation.
  db_.LoadJobInfoFromDB();
  jobs_->LoadJobs();
  model_->PickUpRunningBackup([this] { bridge_.GetSchDBLog(); });
  OnTabSelect(kTabHome);

  caption_ = CaptionText(db_.SelectConfigValue("NAME"), db_.GetVersion());
  SetTitle("Vaultory");
  // This product type works without the job and chart tabs, and the home page's quick buttons are
  // disabled with them.
  if (db_.SelectConfigValue("PRO_TYPE") == "QOR") {
    tabs_[kTabJobs]->Enable(false);
    tabs_[kTabCharts]->Enable(false);
    home_->DisableQuickButtons();
  }
  CreateAgentWindow();
  Centre();
  Note("started");
}

// The agent window's handlers hold this pointer, so the window is taken down before the frame's
// members go.
CVaultoryDlg::~CVaultoryDlg() {
  if (agentWindow_) agentWindow_->Destroy();
}

void CVaultoryDlg::CreatePages() {
  // home_ is still null here; the callback reads it when the permanent-backup dialog closes, by
  // which time it is set.
  settings_ = new CDlgSetting(this, db_, [this] { home_->Refresh(1); });
  auto usage = options_.usageSource;
  if (!usage) {
    // The shared pointer lets every copy of the usage function use the same CRelaycall and keeps
    // it alive as long as one copy exists.
    auto relay = std::make_shared<CRelaycall>();
    usage = [relay](const std::string& userId) { return relay->GetUsingSpace(userId, 3, 2); };
  }
  home_ = new CDlgHome(
      this, db_, [this] { return settings_->Model().UserId(); }, usage, [this](int mode) { ShowBackupPage(mode); });
  home_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowDetails(this, settings_->Model().UserId()); }, 1049);
  backup_ = new CDlgBackup(this, db_, [this] { model_->LeaveBackupPage(); });
  jobs_ = new CDlgBackupManager(this, db_, [this] { return settings_->Model().UserId(); });
  restore_ = new CDlgRestore(this, db_);
  charts_ = new CChartDlg(this, db_, [this] { return bridge_.IsBackUping(); });
  // All pages share one rectangle under the tabs and start hidden, so showing one means hiding the
  // others. It ends at 614 by 494, which leaves a 10 pixel margin in the 624 by 504 client area.
  for (wxWindow* page : {static_cast<wxWindow*>(settings_), static_cast<wxWindow*>(home_),
                         static_cast<wxWindow*>(backup_), static_cast<wxWindow*>(jobs_),
                         static_cast<wxWindow*>(restore_), static_cast<wxWindow*>(charts_)}) {
    page->SetSize(10, 83, 604, 411);
    page->Hide();
  }
  MainPages pages;
  pages.home = home_;
  pages.backup = backup_;
  pages.jobs = jobs_;
  pages.restore = restore_;
  pages.charts = charts_;
  pages.settings = settings_;
  // Made after the pages because it is handed their pointers; the busy check asks the agent each
  // time it is called.
  model_ = std::make_unique<MainModel>(pages, [this] { return bridge_.IsBackUping(); });
}

void CVaultoryDlg::CreateAgentWindow() {
  agentWindow_ = std::make_unique<plat::Window>(loop_, kConsoleTitle, kConsoleClass);
  for (uint32_t msg : {WM_BACKUP_END, WM_MANUAL_BACKUP_FAIL, WM_BACKUP_CANCEL, WM_RESTORE_END, WM_RESTORE_FAIL,
                       WM_RESTORE_CANCEL, WM_SCHEDULE_BACKUP_START, WM_SELECT_BACKUP, WM_RESTORE_PROGRESS}) {
    // Each handler keeps its own copy of msg, so one body serves the whole list. Only wParam is
    // passed on.
    agentWindow_->On(msg, [this, msg](uint64_t wParam, int64_t) -> int64_t {
      model_->OnAgentMessage(msg, wParam);
      return 0;
    });
  }
  // Brings a minimised or covered console to the front: it is restored first, then shown and
  // raised.
  agentWindow_->On(plat::kMsgShow, [this](uint64_t, int64_t) -> int64_t {
    Iconize(false);
    Show();
    Raise();
    Note("raised");
    return 0;
  });
  agentWindow_->OnClose([this] { Close(); });
  // A failure here is only logged: the console goes on, but without the agent's messages.
  if (!agentWindow_->Create()) Note("the window name is taken");
}

bool CVaultoryDlg::AgentWindowUp() const { return agentWindow_ && agentWindow_->Alive(); }

wxWindow* CVaultoryDlg::PageWindow(int tab) const {
  switch (tab) {
    case kTabHome: return home_;
    case kTabJobs: return jobs_;
    case kTabRestore: return restore_;
    case kTabCharts: return charts_;
    case kTabSettings: return settings_;
    // The backup page has no tab of its own, so any ID that is not a tab leads to it.
    default: return backup_;
  }
}

// Gives null for an ID without a tab, which OnTabSelect relies on.
pictor::CImageButton* CVaultoryDlg::TabButton(int tab) const {
  auto it = tabs_.find(tab);
  return it == tabs_.end() ? nullptr : it->second;
}

void CVaultoryDlg::OnTabSelect(int id) {
  // Clearing every button first leaves at most one selected, and none when the ID has no button.
  for (auto& [tab, button] : tabs_) button->SetSelected(false);
  model_->OnTabSelect(id);
  if (auto* button = TabButton(id)) button->SetSelected(true);
}

void CVaultoryDlg::ShowBackupPage(int mode) { model_->ShowBackupPage(mode); }

void CVaultoryDlg::EndFromQuit() {
  Note("quit by the agent");
  // The forced close cannot be refused, but it still passes through OnClose, so BeforeEnd runs
  // here too.
  Close(true);
}

// Draws the skin once into frame_, which serves both OnPaint and the buttons' backdrops.
void CVaultoryDlg::RebuildFrame() {
  wxSize size = GetClientSize();
  frame_ = pictor::Canvas(size.x, size.y);
  pictor::PaintSkinFrame(frame_, cache_);
  cache_.Draw(frame_, 144, 10, 40);
}

void CVaultoryDlg::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  // The frame is drawn anew only when the client size has changed; other paints reuse the canvas.
  if (frame_.Width() != GetClientSize().x || frame_.Height() != GetClientSize().y) RebuildFrame();
  dc.DrawBitmap(pictor::ToBitmap(frame_), 0, 0);
  if (icon_.IsOk()) dc.DrawBitmap(wxBitmap(icon_.ConvertToImage().Scale(16, 16, wxIMAGE_QUALITY_HIGH)), 8, 6, true);
  dc.SetFont(pictor::CaptionFont());
  dc.SetTextForeground(pictor::kCaptionColour);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText(U(caption_), 30, 10);
}

void CVaultoryDlg::OnClose(wxCloseEvent& event) {
  // A close can be asked for more than once, so the flag keeps the shutdown steps from running
  // twice. The model finishes first, while the agent window still exists.
  if (!ended_) {
    ended_ = true;
    model_->BeforeEnd();
    if (agentWindow_) agentWindow_->Destroy();
    Note("ended");
  }
  event.Skip();  // the frame is destroyed
}

void CVaultoryDlg::Note(const std::string& line) const {
  if (options_.log) options_.log(line);
}

}  // namespace vaultory
