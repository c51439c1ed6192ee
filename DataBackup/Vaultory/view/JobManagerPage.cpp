/*
 * Lets the user list, edit, add, delete and save backup jobs, with one dialog for entering a new
 * job and another for ticking a job's companies. The page's model holds the jobs, and the list and
 * editor fields are views of it. Focusing a row runs ShowJob, which fills the fields from the
 * model; the handlers of the editable fields write changes back to the focused row and update the
 * save button. SaveJobs hands the model to the database. Both dialogs work on their own data,
 * which the page takes over only when runAddJob or runChangeComp returns true.
 */
#include "DataBackup/Vaultory/view/JobManagerPage.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dc.h>
#include <wx/spinbutt.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Vaultory/model/Folders.h"
#include "DataBackup/Vaultory/view/FolderPicker.h"
#include "platform/ui.h"

namespace vaultory {

namespace {

wxString U(const std::string& s) { return wxString::FromUTF8(s); }

// An edit with its up-down control (steps of 1, writing the number into the edit); *right is
// where the pair ends.
wxTextCtrl* TimeEdit(wxWindow* parent, int id, int spinId, wxPoint at, int max, int* right) {
  // The edit is 40 pixels wide and the spin button starts at 42, which leaves a gap of 2. The
  // button's own width is up to the platform, so callers place whatever follows from *right.
  auto* text = new wxTextCtrl(parent, id, {}, at, wxSize(40, -1));
  auto* spin = new wxSpinButton(parent, spinId, wxPoint(at.x + 42, at.y), wxSize(-1, text->GetSize().y), wxSP_VERTICAL);
  *right = spin->GetPosition().x + spin->GetSize().x;
  spin->SetRange(0, max);
  // SetValue sends wxEVT_TEXT, unlike ChangeValue, so a step with the arrows reaches the same
  // handlers as typing does.
  spin->Bind(wxEVT_SPIN, [text](wxSpinEvent& e) { text->SetValue(wxString::Format("%d", e.GetPosition())); });
  // Only a whole number within the range moves the spin button. Typing 99 into the hour edit (0 to
  // 23) leaves the button at its last position, and the next arrow step counts from there.
  text->Bind(wxEVT_TEXT, [spin, text](wxCommandEvent& e) {
    long v;
    if (text->GetValue().ToLong(&v) && v >= spin->GetMin() && v <= spin->GetMax()) spin->SetValue(static_cast<int>(v));
    e.Skip();
  });
  return text;
}

// The order of the entries matters: the selected index itself is stored and read as the schedule
// entry, 0 for the timer in minutes and 1 for daily.
wxChoice* ScheduleChoice(wxWindow* parent, wxPoint at) {
  auto* c = new wxChoice(parent, 1021, at, wxSize(100, -1));
  c->Append(U("타이머(분)"));
  c->Append(U("일간"));
  return c;
}

std::string Utf8(const wxTextCtrl* t) { return t->GetValue().utf8_string(); }

// EndModal may only be called while the dialog runs modally. When a replaced runAddJob or
// runChangeComp drives the dialog without ShowModal, the code is just recorded.
void EndWith(wxDialog* dialog, int code) {
  if (dialog->IsModal()) dialog->EndModal(code);
  else dialog->SetReturnCode(code);
}

}  // namespace

// ---------------------------------------------------------------- the job editor

CDlgAddJob::CDlgAddJob(wxWindow* parent, VaultorySync::CVaultorySync& db)
    : pictor::CSkinDialog(parent, U("작업 추가"), wxSize(470, 326)) {
  SetFont(pictor::PageFont());
  const char* labels[] = {"작업명", "종류", "경로", "파일 확장자", "스케쥴"};
  // The labels are 36 pixels apart like the fields, each 6 below the top of its field: 52 beside
  // 46, 88 beside 82, and so on down to 196 beside 190.
  for (int i = 0; i < 5; ++i) new wxStaticText(this, wxID_ANY, U(labels[i]), wxPoint(24, 52 + i * 36));
  name = new wxTextCtrl(this, 1009, {}, wxPoint(110, 46), wxSize(330, -1));
  kind = new wxChoice(this, 1004, wxPoint(110, 82), wxSize(140, -1));
  for (const char* k : kJobKinds) kind->Append(U(k));
  kind->SetSelection(1);
  new wxStaticText(this, wxID_ANY, U("(Quillbook/Folder)"), wxPoint(260, 88));
  path = new wxTextCtrl(this, 1007, {}, wxPoint(110, 118), wxSize(250, -1));
  auto* pick = new pictor::CImageButton(this, 1029, wxPoint(368, 119), 167, U("선택"));
  masks = new wxTextCtrl(this, 1006, U("*.*;"), wxPoint(110, 154), wxSize(330, -1));
  scheduleOn = new wxCheckBox(this, 1030, U("사용"), wxPoint(110, 194));
  scheduleOn->SetValue(true);
  schedule = ScheduleChoice(this, wxPoint(170, 190));
  int right = 0;
  hour = TimeEdit(this, 1008, 1026, wxPoint(110, 226), 23, &right);
  new wxStaticText(this, wxID_ANY, U("시"), wxPoint(right + 6, 232));
  minute = TimeEdit(this, 1010, 1027, wxPoint(right + 30, 226), 59, &right);
  new wxStaticText(this, wxID_ANY, U("분"), wxPoint(right + 6, 232));
  // An empty DEFSCHEDULE setting is replaced by D1800, so the parser is not handed an empty
  // string.
  DefaultSchedule d = ParseDefaultSchedule(db.SelectConfigValue("DEFSCHEDULE").empty()
                                               ? std::string("D1800")
                                               : db.SelectConfigValue("DEFSCHEDULE"));
  // A negative entry leaves the choice without a selection.
  if (d.entry >= 0) schedule->SetSelection(d.entry);
  hour->ChangeValue(U(d.hour));
  minute->ChangeValue(U(d.minute));
  auto* ok = pictor::CImageButton::UseCaptionStrip(this, wxID_OK, wxPoint(128, 280), U("확인"));
  auto* cancel = pictor::CImageButton::UseCaptionStrip(this, wxID_CANCEL, wxPoint(240, 280), U("취소"));
  (void)pick, (void)ok, (void)cancel;

  // Only a choice made by the user arrives here. The SetSelection call above sends no event, so
  // the path field starts empty and enabled.
  kind->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) { OnKind(e.GetSelection()); });
  scheduleOn->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    bool on = scheduleOn->GetValue();
    for (wxWindow* w : {static_cast<wxWindow*>(schedule), static_cast<wxWindow*>(hour), static_cast<wxWindow*>(minute)})
      w->Enable(on);
  });
  // Button clicks travel up from the child buttons to the dialog, so one handler serves them all
  // by ID. If the folder picker returns nothing, the path stays as it was.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    if (e.GetId() == wxID_OK) Confirm();
    else if (e.GetId() == wxID_CANCEL) EndWith(this, wxID_CANCEL);
    else if (e.GetId() == 1029) {
      if (auto chosen = ChooseWindowsFolder(this, "백업할 디렉토리를 선택하세요.", StoredPath())) TakeFolder(*chosen);
    } else e.Skip();
  });
  Centre();
}

// Takes one snapshot of the fields, so that Confirm checks and builds from the same values. The
// path goes in as its stored form, not as the text on screen.
NewJobEntries CDlgAddJob::Entries() const {
  NewJobEntries e;
  e.name = Utf8(name);
  e.kindEntry = kind->GetSelection();
  e.path = StoredPath();
  e.masks = Utf8(masks);
  e.scheduleOn = scheduleOn->GetValue();
  e.scheduleEntry = schedule->GetSelection();
  e.hour = Utf8(hour);
  e.minute = Utf8(minute);
  return e;
}

std::string CDlgAddJob::StoredPath() const {
  // The folder as it was given, unless the user has typed another one since.
  std::string shown = Utf8(path);
  // The comparison is made on the shown form because that is what the field holds. If it still
  // matches, pathStored_ is returned untouched instead of being converted to the shown form and
  // back.
  return shown == ShownFolder(pathStored_) ? pathStored_ : StoredFolder(shown);
}

// Sets the stored path and the field together. StoredPath relies on this pair to tell a path that
// was set here from one the user typed.
void CDlgAddJob::SetPath(const std::string& windowsPath) {
  pathStored_ = windowsPath;
  path->ChangeValue(U(ShownFolder(windowsPath)));
}

// Entry 3 has a fixed folder, so the field is filled from TallyxPath and locked. A change to
// another entry unlocks the field and clears it, even when the user had already entered a folder.
void CDlgAddJob::OnKind(int entry) {
  if (entry == 3) {
    SetPath(TallyxPath());
    path->Enable(false);
  } else {
    path->Enable(true);
    SetPath({});
  }
}

void CDlgAddJob::TakeFolder(const std::string& windowsPath) {
  FolderChoice c = CheckChosenFolder(kind->GetSelection(), windowsPath);
  // The message and the acceptance are independent: a folder can be taken with a message, taken
  // silently, or turned down with the path unchanged.
  if (c.message) plat::ui::DefaultUi().ShowMessageBox("", *c.message, plat::ui::Buttons::Ok);
  if (c.take) SetPath(windowsPath);
}

bool CDlgAddJob::Confirm() {
  NewJobEntries e = Entries();
  // The first failed check keeps the dialog open with the entries intact. job_ and detail_ are
  // filled only after the checks pass, so NewJob and NewDetail are meaningful only after a true
  // result.
  if (auto message = CheckNewJob(e)) {
    plat::ui::DefaultUi().ShowMessageBox("", *message, plat::ui::Buttons::Ok);
    return false;
  }
  BuildNewJob(e, job_, detail_);
  EndWith(this, wxID_OK);
  return true;
}

// ---------------------------------------------------------------- the company selection

CDlgChangeComp::CDlgChangeComp(wxWindow* parent, const std::vector<JobDetail>& details)
    : pictor::CSkinDialog(parent, U("회사 변경"), wxSize(330, 420)), selection_(details) {
  SetFont(pictor::PageFont());
  list_ = new CQuickList(this, 1011, wxPoint(15, 44), wxSize(302, 300),
                         {{"", 40, wxALIGN_CENTRE_HORIZONTAL},
                          {"코드", 90, wxALIGN_CENTRE_HORIZONTAL, CQuickList::Cell::Check},
                          {"회사명", 170, wxALIGN_LEFT}});
  // The list keeps no texts or ticks of its own. It asks these callbacks while painting, so a
  // change in selection_ shows as soon as the row is redrawn.
  list_->text = [this](int row, int column) -> std::string {
    const JobDetail& d = selection_.At(row);
    if (column == 0) return std::to_string(row + 1);
    return column == 1 ? d.CompCode : d.CompName;
  };
  list_->checked = [this](int row) { return selection_.At(row).UseYN != 0; };
  // A click on a box only reports the row; the tick changes because Toggle changes selection_.
  list_->onCheck = [this](int row) { Toggle(row); };
  list_->SetItemCount(selection_.Count());
  count_ = new wxStaticText(this, 1032, U(selection_.CountText()), wxPoint(18, 352));
  tickAll_ = pictor::CImageButton::UseCaptionStrip(this, 3, wxPoint(10, 378), U("전체선택"));
  pictor::CImageButton::UseCaptionStrip(this, wxID_OK, wxPoint(114, 378), U("확인"));
  pictor::CImageButton::UseCaptionStrip(this, wxID_CANCEL, wxPoint(218, 378), U("취소"));
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    // Button 3 works on the ticks and leaves the dialog open, while OK and Cancel end it with
    // their own ID as the return code.
    if (e.GetId() == 3) TickAll();
    else if (e.GetId() == wxID_OK || e.GetId() == wxID_CANCEL) EndWith(this, e.GetId());
    else e.Skip();
  });
  if (selection_.Count() > 0) list_->Select(0);
  list_->SetFocus();
  Centre();
}

// The selection changes first, because the redrawn row and the count text are both read from it.
void CDlgChangeComp::Toggle(int row) {
  selection_.Toggle(row);
  list_->RefreshRow(row);
  count_->SetLabel(U(selection_.CountText()));
}

void CDlgChangeComp::TickAll() {
  // The result of TickAll picks the caption, so the button offers to clear after true and to tick
  // everything after false.
  bool all = selection_.TickAll();
  tickAll_->SetLabel(U(all ? "전체취소" : "전체선택"));
  tickAll_->Refresh();
  list_->Refresh();
  count_->SetLabel(U(selection_.CountText()));
}

// ---------------------------------------------------------------- the page

CDlgBackupManager::CDlgBackupManager(wxWindow* parent, VaultorySync::CVaultorySync& db,
                                     std::function<std::string()> userId)
    : pictor::CSubDlgBase(parent), db_(db), userId_(std::move(userId)) {
  SetFont(pictor::PageFont());
  list_ = new CQuickList(this, 1016, wxPoint(14, 14), wxSize(196, 330), {{"작업명", 180, wxALIGN_LEFT}});
  list_->text = [this](int row, int) { return model_.JobAt(row).JobName; };
  // This is the link from the list to the editor: each Select on a valid row ends in ShowJob.
  list_->onFocus = [this](int row) { ShowJob(row); };

  const int x = 310;
  name = new wxTextCtrl(this, 1009, {}, wxPoint(x, 16), wxSize(270, -1));
  kind = new wxChoice(this, 1004, wxPoint(x, 52), wxSize(150, -1));
  for (const char* k : {"Ledgera", "Abacor", "Folder", "Folder(Sub)"}) kind->Append(U(k));
  kind->Enable(false);
  root = new wxTextCtrl(this, 1007, {}, wxPoint(x, 88), wxSize(270, -1), wxTE_READONLY);
  masks = new wxTextCtrl(this, 1006, {}, wxPoint(x, 124), wxSize(270, -1));
  scheduleOn = new wxCheckBox(this, 1030, U("사용"), wxPoint(x, 164));
  schedule = ScheduleChoice(this, wxPoint(x + 58, 160));
  int right = 0;
  hour = TimeEdit(this, 1008, 1026, wxPoint(x, 196), 23, &right);
  hourUnitX_ = right + 6;
  // The position is computed from the hour pair's right edge before TimeEdit overwrites right with
  // the minute pair's edge.
  minute = TimeEdit(this, 1010, 1027, wxPoint(right + 30, 196), 59, &right);
  minuteUnitX_ = right + 6;
  forever = new wxCheckBox(this, 1028, U("파일들을 영구적으로 보관합니다."), wxPoint(x, 226));
  forever->Hide();
  group_ = new wxStaticBox(this, 1031, U("회사 정보"), wxPoint(226, 238), wxSize(364, 92));
  companies = new wxStaticText(this, 1032, {}, wxPoint(240, 268), wxSize(340, -1));
  change = new pictor::CImageButton(this, 1033, wxPoint(510, 294), 167, U("변경"));
  auto* add = pictor::CImageButton::UseCaptionStrip(this, 1017, wxPoint(14, 356), U("추  가"));
  auto* remove = pictor::CImageButton::UseCaptionStrip(this, 1018, wxPoint(120, 356), U("삭  제"));
  save = pictor::CImageButton::UseCaptionStrip(this, 1019, wxPoint(488, 356), U("변경내용저장"));
  for (auto* b : {change, add, remove, save}) Backdrop(b);
  save->Enable(false);

  // showing_ keeps ShowJob's own filling from counting as an edit. SetName's result decides
  // whether the save button has to be looked at again.
  name->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
    if (!showing_ && model_.SetName(Row(), Utf8(name))) MarkDirty();
  });
  // The list reads the names from the model when it paints, so this repaint brings a renamed job
  // into the list once the field loses focus.
  name->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
    list_->Refresh();
    e.Skip();
  });
  masks->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
    if (!showing_ && model_.SetMasks(Row(), Utf8(masks))) MarkDirty();
  });
  hour->Bind(wxEVT_TEXT, [this](wxCommandEvent& e) {
    if (!showing_ && model_.SetHour(Row(), Utf8(hour))) MarkDirty();
    // TimeEdit bound its own text handler to this control earlier, and handlers bound later run
    // first. Without Skip the spin button would no longer follow the typed number.
    e.Skip();
  });
  minute->Bind(wxEVT_TEXT, [this](wxCommandEvent& e) {
    if (!showing_ && model_.SetMinute(Row(), Utf8(minute))) MarkDirty();
    e.Skip();
  });
  // No showing_ test is needed for the choice and the check boxes, since setting them from code
  // sends no event.
  schedule->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) {
    if (model_.SetScheduleEntry(Row(), e.GetSelection())) MarkDirty();
  });
  forever->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    if (model_.SetForever(Row(), forever->GetValue())) MarkDirty();
  });
  scheduleOn->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { SwitchSchedule(scheduleOn->GetValue()); });
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    switch (e.GetId()) {
      case 1017: AddJob(); break;
      case 1018: DeleteJob(); break;
      case 1019: SaveJobs(); break;
      case 1033: ChangeCompanies(); break;
      default: e.Skip();
    }
  });

  runAddJob = [](CDlgAddJob& d) { return d.ShowModal() == wxID_OK; };
  runChangeComp = [](CDlgChangeComp& d) { return d.ShowModal() == wxID_OK; };
  // The relay and the log vector are created inside the call, so sends running at the same time on
  // different threads share neither.
  sendLog = [](const std::string& user, const STR_LOG_INFO& record) {
    CRelaycall relay;
    std::vector<STR_LOG_INFO> logs{record};
    relay.SetLogInfoList(user, &logs, "", "");
  };
}

// A sender works on its own copies and does not touch the page. The page still waits here until
// the running sends have returned.
CDlgBackupManager::~CDlgBackupManager() {
  for (auto& t : senders_)
    if (t.joinable()) t.join();
}

void CDlgBackupManager::LoadJobs() {
  model_.Load(db_);
  // SetItemCount drops the focus, so selecting row 0 afterwards is what fills the editor. With no
  // jobs nothing is selected.
  list_->SetItemCount(model_.Count());
  if (model_.Count() > 0) list_->Select(0);
  save->Enable(false);
}

// The model decides whether there is something to save; the button only mirrors it.
void CDlgBackupManager::MarkDirty() { save->Enable(model_.Dirty()); }

void CDlgBackupManager::ShowJob(int row) {
  // Only the focused row may be shown, because the field handlers write to Row(). Showing another
  // row would send the user's edits to the wrong job.
  if (row < 0 || row >= model_.Count() || row != list_->Focused()) return;
  showing_ = true;
  JobEditorView v = model_.View(row);
  name->ChangeValue(U(v.name));
  if (v.kindEntry) kind->SetSelection(*v.kindEntry);
  group_->Show(v.companies);
  companies->Show(v.companies);
  change->Show(v.companies);
  companies->SetLabel(U(v.companyText));
  root->ChangeValue(U(ShownFolder(v.root)));
  masks->ChangeValue(U(v.masks));
  masks->Enable(v.masksEnabled);
  scheduleOn->SetValue(v.scheduleOn);
  // TimeEdit does not hand out its spin buttons, so they are looked up by the IDs they were given,
  // 1026 and 1027.
  for (wxWindow* w : {static_cast<wxWindow*>(schedule), static_cast<wxWindow*>(hour), static_cast<wxWindow*>(minute),
                      FindWindow(1026), FindWindow(1027)})
    w->Enable(v.scheduleOn);
  // With the schedule off the choice is disabled and keeps its previous entry.
  if (v.scheduleOn) schedule->SetSelection(v.scheduleEntry);
  hour->ChangeValue(U(v.hour));
  minute->ChangeValue(U(v.minute));
  forever->SetValue(v.forever);
  showing_ = false;
}

void CDlgBackupManager::SwitchSchedule(bool on) {
  int row = Row();
  if (row < 0) return;
  // The model is switched first because it supplies the context text for the log record.
  ScheduleLog log = model_.SwitchSchedule(row, on);
  VaultorySync::tagCONFIGINFO config;
  db_.InitConfigTable(&config);
  STR_LOG_INFO record;
  relaycall::ZeroRecord(record);
  std::string user = userId_ ? userId_() : config.ID;
  // The user ID falls back to the one in the configuration both when no userId_ function is set
  // and when it returns an empty string.
  if (user.empty()) user = config.ID;
  relaycall::SetText(record.userId, user);
  relaycall::SetText(record.productCode, "D");
  relaycall::SetText(record.processDate, db_.GetLocalTime());
  record.gubun = 2;
  relaycall::SetText(record.gubunNm, "백업");
  relaycall::SetText(record.context, log.context);
  record.errCode = 0;
  // The server is told off the loop thread; its answer is not looked at.
  if (sendLog) senders_.emplace_back([fn = sendLog, user, record] { fn(user, record); });
  ShowJob(row);
  MarkDirty();
}

void CDlgBackupManager::AddJob() {
  CDlgAddJob dialog(this, db_);
  if (!runAddJob(dialog)) return;
  int row = model_.Add(db_, dialog.NewJob(), dialog.NewDetail());
  // The count has to grow before Select, which ignores a row at or beyond it.
  list_->SetItemCount(model_.Count());
  list_->Select(row);
  MarkDirty();
}

void CDlgBackupManager::DeleteJob() {
  int row = Row();
  if (row < 0) return;
  // A refusal from the model ends the deletion before the user is asked. After the question, any
  // answer but Yes keeps the job.
  if (auto refusal = model_.DeleteRefusal(row)) {
    plat::ui::DefaultUi().ShowMessageBox("작업 삭제", *refusal, plat::ui::Buttons::Ok, plat::ui::Icon::Warning);
    return;
  }
  if (plat::ui::DefaultUi().ShowMessageBox("작업 삭제", model_.DeleteQuestion(row), plat::ui::Buttons::YesNo,
                                           plat::ui::Icon::Question, plat::ui::Answer::No) != plat::ui::Answer::Yes)
    return;
  int next = model_.Delete(row);
  list_->SetItemCount(model_.Count());
  // A negative next means there is no row to select, and the list then stays without focus.
  if (next >= 0) list_->Select(next);
  MarkDirty();
}

void CDlgBackupManager::ChangeCompanies() {
  int row = Row();
  if (row < 0) return;
  // The dialog gets the job's details and edits its own copy, so cancelling leaves the model as it
  // was.
  CDlgChangeComp dialog(this, model_.DetailsOf(row));
  if (!runChangeComp(dialog)) return;
  model_.SetDetails(row, dialog.Selection().Result());
  companies->SetLabel(U(CompanyCountText(model_.DetailsOf(row))));
  MarkDirty();
}

void CDlgBackupManager::SaveJobs() {
  // The row is read before SetItemCount resets the focus to -1. A failed save returns early,
  // leaving the button and the selection unchanged.
  int row = Row();
  if (!model_.Save(db_)) {
    plat::ui::DefaultUi().ShowMessageBox("작업 저장", "작업을 저장하지 못했습니다.", plat::ui::Buttons::Ok,
                                         plat::ui::Icon::Error);
    return;
  }
  list_->SetItemCount(model_.Count());
  // Clamps the old row to the present list: with 3 jobs, row 4 becomes 2, and -1 (no focus)
  // becomes 0.
  if (model_.Count() > 0) list_->Select(std::max(0, std::min(row, model_.Count() - 1)));
  save->Enable(false);
}

void CDlgBackupManager::PaintPage(wxDC& dc) {
  dc.SetFont(pictor::CaptionFont());
  dc.SetTextForeground(wxColour(40, 70, 110));
  const char* labels[] = {"작업명", "종류", "경로", "파일 확장자", "스케쥴"};
  // The labels are painted on the page background, not made as controls, so these heights must
  // follow the field positions in the constructor: 22 for the field at 16, 58 for the one at 52.
  const int rows[] = {22, 58, 94, 130, 168};
  for (int i = 0; i < 5; ++i) dc.DrawText(U(labels[i]), 230, rows[i]);
  dc.SetFont(pictor::PageFont());
  dc.SetTextForeground(wxColour(30, 30, 30));
  dc.DrawText(U("시"), hourUnitX_, 202);
  dc.DrawText(U("분"), minuteUnitX_, 202);
}

}  // namespace vaultory
