/*
 * Turns the date range, search text and kind into a query whose rows model_ holds, and list_ draws
 * them by asking the model for each cell, so a change in the model shows only after a refresh. A
 * restore runs on the poll_ thread, which talks to the agent through bridge_ and hands results
 * back with CallAfter, so the model and the controls are touched on the UI thread alone. Two
 * counters guard those results: generation_ drops what an earlier start queued, and the model's
 * generation keeps progress off rows that a query has replaced.
 */
#include "DataBackup/Vaultory/view/RestorePage.h"

#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/dcbuffer.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

namespace vaultory {

namespace {
wxString U(const std::string& s) { return wxString::FromUTF8(s); }
}  // namespace

// ---------------------------------------------------------------- the text progress bar

CTextProgressCtrl::CTextProgressCtrl(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : wxWindow(parent, id, pos, size, wxBORDER_SIMPLE) {
  // wxAutoBufferedPaintDC needs this style; it also stops the system from erasing the background
  // before each paint.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CTextProgressCtrl::OnPaint, this);
}

void CTextProgressCtrl::SetPos(int position) {
  // Out-of-range positions are pulled in, so 130 is stored as 100 and the fill cannot run past the
  // control.
  position_ = std::clamp(position, 0, 100);
  Refresh();
}

void CTextProgressCtrl::SetText(const std::string& text) {
  text_ = text;
  Refresh();
}

void CTextProgressCtrl::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  wxSize s = GetClientSize();
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(wxColour(110, 170, 235)));
  // Multiplying before dividing keeps the integer fraction: 200 pixels at 33 give 66, while 33 /
  // 100 first would give 0.
  dc.DrawRectangle(0, 0, s.x * position_ / 100, s.y);
  dc.SetFont(pictor::PageFont());
  dc.SetTextForeground(wxColour(20, 30, 40));
  dc.DrawLabel(U(text_), wxRect(s), wxALIGN_CENTRE);
}

// ---------------------------------------------------------------- the page

CDlgRestore::CDlgRestore(wxWindow* parent, VaultorySync::CVaultorySync& db) : pictor::CSubDlgBase(parent), db_(db) {
  SetFont(pictor::PageFont());
  from = new wxDatePickerCtrl(this, 1053, wxDefaultDateTime, wxPoint(14, 12), wxSize(118, -1), wxDP_DROPDOWN);
  to = new wxDatePickerCtrl(this, 1054, wxDefaultDateTime, wxPoint(150, 12), wxSize(118, -1), wxDP_DROPDOWN);
  search = new wxTextCtrl(this, 1012, {}, wxPoint(276, 12), wxSize(140, -1));
  search->SetToolTip(U("검색어를 입력하세요.(회사코드 또는 회사명)"));
  search->SetHint(U("회사코드 또는 회사명"));
  kind = new wxChoice(this, 1055, wxPoint(422, 12), wxSize(100, -1));
  auto* query = new pictor::CImageButton(this, 1016, wxPoint(530, 13), 167, U("조회"));
  // The list starts 8 pixels under the date picker and its height makes up the difference: a
  // picker 24 high gives top 46 and height 284, so the bottom stays at 330, just above the bar at
  // 334.
  int top = 14 + from->GetSize().y + 8;
  list_ = new CQuickList(this, 1035, wxPoint(14, top), wxSize(576, 330 - top),
                         {{"SEQ", 0, wxALIGN_LEFT},
                          {"날짜", 80, wxALIGN_CENTRE_HORIZONTAL},
                          {"시간", 70, wxALIGN_CENTRE_HORIZONTAL},
                          {"작업명", 90, wxALIGN_LEFT, CQuickList::Cell::Check},
                          {"회사코드", 65, wxALIGN_CENTRE_HORIZONTAL},
                          {"회사명", 90, wxALIGN_LEFT},
                          {"상태", 80, wxALIGN_CENTRE_HORIZONTAL},
                          {"진행률", 80, wxALIGN_CENTRE_HORIZONTAL, CQuickList::Cell::Progress}});
  // Columns count from 0 with the zero-width SEQ included, which makes the status 6 and the
  // progress 7. Those two change during a restore and come from the row's state; the rest come
  // from the queried row.
  list_->text = [this](int row, int column) -> std::string {
    if (column == 6) return model_.State(row).status;
    if (column == 7) return ProgressCellText(model_.State(row).progress);
    return RestoreCell(model_.Row(row), row, column);
  };
  list_->checked = [this](int row) { return model_.State(row).checked; };
  list_->progress = [this](int row) { return model_.State(row).progress; };
  list_->background = [this](int row) {
    return model_.Row(row).RowGroup == 0 ? wxColour(235, 255, 235) : wxColour();
  };
  list_->onCheck = [this](int row) {
    model_.Toggle(row);
    list_->RefreshRow(row);
  };
  list_->onShiftSelect = [this](const std::vector<int>& rows) {
    model_.TickRows(rows);
    list_->Refresh();
  };
  bar_ = new CTextProgressCtrl(this, 1056, wxPoint(14, 334), wxSize(576, 16));
  bar_->Hide();
  note_ = new ListNote(this);
  tickAll = pictor::CImageButton::UseCaptionStrip(this, 1015, wxPoint(14, 358), U("전체선택"));
  start = pictor::CImageButton::UseCaptionStrip(this, 1014, wxPoint(382, 358), U("복원시작"));
  stop = pictor::CImageButton::UseCaptionStrip(this, 1013, wxPoint(488, 358), U("복원취소"));
  for (auto* b : {query, tickAll, start, stop}) Backdrop(b);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    switch (e.GetId()) {
      case 1013: OnStopRestore(); break;
      case 1014: OnStartRestore(); break;
      case 1015: TickAll(); break;
      case 1016: Query(); break;
      default: e.Skip();
    }
  });
  ReloadKinds();
}

CDlgRestore::~CDlgRestore() {
  // The polling thread uses bridge_ and this page, so it has to end before the members are
  // destroyed.
  poll_.Stop();
  if (stopper_.joinable()) stopper_.join();
}

void CDlgRestore::ShowPage(bool show) {
  // Jobs added or removed since the last visit change the kinds to choose from.
  if (show) ReloadKinds();
  Show(show);
}

// Remembers the chosen kind by its value and not its position, because a reload can move entries:
// a kind that shifts from entry 2 to entry 3 stays chosen. With no selection, -1 is looked up
// instead.
void CDlgRestore::ReloadKinds() {
  int chosen = -1;
  int at = kind->GetSelection();
  if (at >= 0 && at < static_cast<int>(kinds_.size())) chosen = kinds_[at].kind;
  kinds_ = KindEntries(db_.LoadJobTypes());
  kind->Clear();
  for (const KindEntry& k : kinds_) kind->Append(U(k.text));
  kind->SetSelection(EntryOfKind(kinds_, chosen));
}

void CDlgRestore::PaintPage(wxDC& dc) {
  dc.SetFont(pictor::PageFont());
  dc.SetTextForeground(wxColour(30, 30, 30));
  dc.DrawLabel("~", wxRect(132, 12, 18, from->GetSize().y), wxALIGN_CENTRE);
}

void CDlgRestore::Query() {
  wxDateTime a = from->GetValue(), b = to->GetValue();
  int at = kind->GetSelection();
  int k = at >= 0 && at < static_cast<int>(kinds_.size()) ? kinds_[at].kind : -1;
  // wxDateTime counts months from 0, so January needs the + 1. A kind of -1 goes in when nothing
  // is selected.
  HistoryQuery q = MakeQuery(a.GetYear(), a.GetMonth() + 1, a.GetDay(), b.GetYear(), b.GetMonth() + 1, b.GetDay(),
                             search->GetValue().utf8_string(), k);
  wxBusyCursor wait;
  model_.Query(db_, q);
  tickAll->SetLabel(U("전체선택"));
  tickAll->Refresh();
  // The list passes row numbers below this count to the model, so the count must be set again
  // after every query.
  list_->SetItemCount(model_.Count());
}

void CDlgRestore::TickAll() {
  bool all = model_.TickAll();
  // The caption names what the next click does: once all rows are ticked it offers to clear them.
  tickAll->SetLabel(U(all ? "전체취소" : "전체선택"));
  tickAll->Refresh();
  list_->Refresh();
}

// Keeps start and stop opposite, so only one of them can be pressed. Full-row selection goes off
// during a run, when ApplyProgress moves the selection itself.
void CDlgRestore::SetIdle(bool idle) {
  tickAll->Enable(idle);
  start->Enable(idle);
  stop->Enable(!idle);
  list_->SetFullRowSelect(idle);
}

void CDlgRestore::SetStatus(const std::string& text) { note_->Set(text); }

void CDlgRestore::EndFailed() {
  bar_->SetText("");
  bar_->Hide();
}

// Collects the rows to restore on the UI thread, then leaves the agent calls to the polling
// thread. That thread starts the restore, posts a progress snapshot each interval and finally
// posts the result: 1 for a failed start, 2 after a cancel, 0 otherwise.
void CDlgRestore::OnStartRestore() {
  SetStatus("");
  bar_->SetText("");
  bar_->SetPos(0);
  bar_->Show();
  auto list = model_.StartList();
  list_->Refresh();
  if (list.empty()) return;
  poll_.Stop();
  // Closures still queued from the previous run carry the old number: one posted under 1 is
  // dropped once this is 2.
  int generation = ++generation_;
  int rowsGeneration = model_.Generation();
  model_.SetRunning(true);
  SetIdle(false);
  poll_.Start([this, generation, rowsGeneration, list = std::move(list), interval = interval](std::stop_token token) {
    auto post = [this, generation](std::function<void()> fn) {
      // The comparison runs on the UI thread when the closure is handled, not when it is posted,
      // so a restart in between is noticed.
      CallAfter([this, generation, fn] {
        if (generation == generation_) fn();
      });
    };
    // A console left open after its agent ended: the rows fail and the page says why.
    if (!bridge_.AgentRunning()) {
      post([this] {
        EndPolling(1);
        SetStatus(kAgentNotRunning);
      });
      return;
    }
    bridge_.StartRestore(list);
    // A negative answer right after the start means no restore is under way, which counts as a
    // failed start.
    if (bridge_.IsRestoreing() < 0) {
      post([this] { EndPolling(1); });
      return;
    }
    while (bridge_.IsRestoreing() >= 0) {
      VoBackUp::MapInfo info;
      bridge_.GetProgressInfo(&info);
      // Rows replaced by a query meanwhile are not the rows of this restore.
      post([this, info, rowsGeneration] {
        if (rowsGeneration == model_.Generation()) ApplyProgress(info);
      });
      // A false return leaves without posting a result, so whoever stopped the thread sets the
      // page's state.
      if (!PollThread::Sleep(token, interval)) return;
    }
    post([this, rowsGeneration] {
      if (rowsGeneration == model_.Generation()) EndPolling(model_.CancelRequested() ? 2 : 0);
      else {
        // The new rows get no result from this restore; only the running flag and the buttons are
        // released.
        model_.SetRunning(false);
        SetIdle(true);
      }
    });
  });
}

void CDlgRestore::ApplyProgress(const VoBackUp::MapInfo& info) {
  int follow = -1;
  // Apply runs once, before the first pass of the loop, and sets follow; if it leaves -1, the
  // selection stays where it is.
  for (int row : model_.Apply(info, list_->Focused(), &follow)) list_->RefreshRow(row);
  if (follow >= 0) list_->Select(follow);
}

void CDlgRestore::EndPolling(int result) {
  if (result == 1) EndFailed();
  model_.Finish(result);
  list_->Refresh();
  SetIdle(true);
}

// Takes the result from outside the polling loop, which may still be running. In that case the
// page stays in its running state and EndPolling releases the buttons later.
void CDlgRestore::ShowRestoreResult(int failed) {
  if (failed == 1) EndFailed();
  model_.Finish(failed);
  list_->Refresh();
  if (!poll_.Running()) SetIdle(true);
  else model_.SetRunning(true);  // polling goes on until the agent is done
}

// A null text keeps the one already shown; an empty text clears it.
void CDlgRestore::SetRestoreProgress(int position, const std::string* text, bool hide) {
  bar_->SetPos(position);
  if (text != nullptr) bar_->SetText(*text);
  if (hide) bar_->Hide();
}

void CDlgRestore::OnStopRestore() {
  bar_->Hide();
  if (model_.Cancel()) {
    if (stopper_.joinable()) stopper_.join();
    // The call to the agent gets its own thread so that the page need not wait for it. The rows
    // are not finished here: the polling loop sees the restore end and reports 2.
    stopper_ = std::jthread([this] { bridge_.StopRestore(); });
  }
}

}  // namespace vaultory
