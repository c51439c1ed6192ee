/*
 * Fills the backup list from the database, sends the ticked rows to the agent and follows a run
 * until it ends. A start or a request to follow goes through Poll, whose thread questions the
 * agent and posts closures back to the loop thread, where ApplyProgress and EndPolling change the
 * model and the list. Two shared values steer this: g_backupStop, which the cancel button sets and
 * the poll thread reads, and generation_, which decides whether a posted closure still counts.
 * While running_ is true the controls that could alter the selection are disabled.
 */
#include "DataBackup/Vaultory/view/BackupPage.h"

#include <wx/checkbox.h>

#include "DataBackup/Vaultory/model/MainModel.h"

namespace vaultory {

namespace {
wxString U(const std::string& s) { return wxString::FromUTF8(s); }
}  // namespace

CDlgBackup::CDlgBackup(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<void()> leave)
    : pictor::CSubDlgBase(parent), db_(db), leave_(std::move(leave)) {
  SetFont(pictor::PageFont());
  list_ = new CQuickList(this, 1008, wxPoint(14, 14), wxSize(576, 316),
                         {{"SEQ", 40, wxALIGN_LEFT},
                          {"작업명", 140, wxALIGN_LEFT, CQuickList::Cell::Check},
                          {"회사코드", 80, wxALIGN_CENTRE_HORIZONTAL},
                          {"회사명", 130, wxALIGN_LEFT},
                          {"상태", 80, wxALIGN_CENTRE_HORIZONTAL},
                          {"진행률", 80, wxALIGN_CENTRE_HORIZONTAL, CQuickList::Cell::Progress}});
  // The list holds no text of its own: it asks the model through these callbacks, so every change
  // to the model needs a RefreshRow or Refresh to be seen. Rows count from 0, the first column
  // shows them from 1.
  list_->text = [this](int row, int column) -> std::string {
    const BackupRow& r = model_.Row(row);
    switch (column) {
      case 0: return std::to_string(row + 1);
      case 1: return r.jobName;
      case 2: return r.code;
      case 3: return r.name;
      case 4: return model_.State(row).status;
      default: return ProgressCellText(model_.State(row).progress);
    }
  };
  list_->checked = [this](int row) { return model_.State(row).checked; };
  list_->progress = [this](int row) { return model_.State(row).progress; };
  list_->onCheck = [this](int row) {
    if (model_.Toggle(row, running_)) list_->RefreshRow(row);
  };
  // A failed row's reason shows under the list when the row is chosen.
  list_->onFocus = [this](int row) {
    // During a run the line under the list is left alone.
    if (running_) return;
    std::string note = model_.NoteOf(row);
    if (!note.empty()) SetStatus(note);
  };
  list_->onShiftSelect = [this](const std::vector<int>& rows) {
    model_.TickRows(rows);
    list_->Refresh();
  };
  note_ = new ListNote(this);
  tickAll = pictor::CImageButton::UseCaptionStrip(this, 1015, wxPoint(14, 356), U("전체선택"));
  permanent = new wxCheckBox(this, 1028, U("영구백업 - 파일들을 영구적으로 보관합니다."), wxPoint(124, 362));
  start = pictor::CImageButton::UseCaptionStrip(this, 1014, wxPoint(382, 356), U("백업시작"));
  stop = pictor::CImageButton::UseCaptionStrip(this, 1013, wxPoint(488, 356), U("백업취소"));
  for (auto* b : {tickAll, start, stop}) Backdrop(b);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
    switch (e.GetId()) {
      case 1013: OnStopBackUp(); break;
      case 1014: OnStartBackUp(); break;
      case 1015: TickAll(); break;
      default: e.Skip();
    }
  });
}

// Both threads work through this object and its bridge_, so they are ended before the members go.
CDlgBackup::~CDlgBackup() {
  poll_.Stop();
  if (stopper_.joinable()) stopper_.join();
}

// The cancel button is not in the set, because it must stay usable during a run.
void CDlgBackup::SetIdle(bool idle) {
  for (wxWindow* w : {static_cast<wxWindow*>(tickAll), static_cast<wxWindow*>(start), static_cast<wxWindow*>(permanent)})
    w->Enable(idle);
  list_->SetFullRowSelect(idle);
}

void CDlgBackup::FillBackUpList() {
  // A poll still running belongs to the rows being replaced.
  poll_.Stop();
  // Stopping the thread does not take back closures it has already queued. The new number makes
  // them stale, so they cannot write old progress into the new rows.
  ++generation_;
  tickAll->SetLabel(U("전체선택"));
  tickAll->Refresh();
  permanent->SetValue(false);
  g_backupStop = 0;
  running_ = false;
  SetIdle(true);
  db_.LoadJobInfoFromDB();
  std::vector<VaultorySync::Job> jobs;
  VaultorySync::CVaultorySync::DetailMap details;
  db_.LoadJobAndJobDetail(jobs, details);
  model_.Fill(jobs, details);
  SetStatus("");
  list_->SetItemCount(model_.Count());
  if (model_.Count() > 0) list_->Select(0);
  list_->SetFocus();
}

void CDlgBackup::SelectRowsByMode(int mode) {
  model_.SelectRowsByMode(mode);
  list_->Refresh();
}

void CDlgBackup::MarkRunningRows() {
  std::vector<int> seqs;
  db_.GetCurrentBackupSeq(seqs);
  model_.MarkRunning(seqs);
  list_->Refresh();
}

void CDlgBackup::TickAll() {
  bool all = model_.TickAll();
  // The caption names what the next click does: once all rows are ticked, it offers to clear them.
  tickAll->SetLabel(U(all ? "전체취소" : "전체선택"));
  tickAll->Refresh();
  list_->Refresh();
}

void CDlgBackup::SetStatus(const std::string& text) { note_->Set(text); }

void CDlgBackup::OnStartBackUp() {
  auto list = model_.StartList(permanent->GetValue());
  list_->Refresh();
  // Nothing is sent without a ticked row; the user is told why nothing starts.
  SetStatus(list.empty() ? kNothingTicked : "");
  if (list.empty()) return;
  // A 1 left from an earlier cancel would make the new thread skip its loop and end the run at
  // once as cancelled (result 2).
  g_backupStop = 0;
  Poll(std::move(list), model_.Mode());
}

// With an empty list the thread sends nothing and only follows a run the agent already has.
void CDlgBackup::StartProgressThread() { Poll({}, model_.Mode()); }

// Replaces any poll in progress. The thread gets its own copies of the list, the interval and the
// database object, so a changed interval counts from the next poll on.
void CDlgBackup::Poll(std::vector<VoBackUp::BackUpList> list, int mode) {
  poll_.Stop();
  int generation = ++generation_;
  running_ = true;
  SetIdle(false);
  // The agent is asked and read on the thread; what it says comes back to the loop thread.
  poll_.Start([this, generation, list = std::move(list), mode, interval = interval,
               reader = db_](std::stop_token token) mutable {
    auto post = [this, generation](std::function<void()> fn) {
      // The number is compared on the loop thread, which is also where it is raised, so it needs
      // no lock.
      CallAfter([this, generation, fn] {
        if (generation == generation_) fn();
      });
    };
    const bool ownStart = !list.empty();
    // A console left open after its agent ended: the rows fail and the page says why.
    if (ownStart && !bridge_.AgentRunning()) {
      post([this] {
        EndPolling(1, {});
        SetStatus(kAgentNotRunning);
      });
      return;
    }
    if (ownStart) bridge_.StartBackUp(list, mode);
    // A negative answer means there is nothing to follow, 0 keeps the loop going without a run
    // number, and a positive one is the run's number.
    int seq = bridge_.IsBackUping();
    if (seq < 0) {
      post([this] { EndPolling(1, {}); });
      return;
    }
    // The last positive number is kept, because the answer that ends the loop no longer carries
    // it. Answers of 0, 0, 57, -1 leave 57, and the results of run 57 are read below.
    int runSeq = seq;
    bool stopped = g_backupStop != 0;
    while (!stopped && !token.stop_requested()) {
      int now = bridge_.IsBackUping();
      if (now < 0) break;
      if (now > 0) runSeq = now;
      VoBackUp::MapInfo info;
      bridge_.GetProgressInfo(&info);
      post([this, info] { ApplyProgress(info); });
      if (!PollThread::Sleep(token, interval)) return;
      stopped = g_backupStop != 0;
    }
    // Nothing is posted after a stop request: whoever asked for it, a refill, a newer poll or the
    // destructor, sets the page's state itself.
    if (token.stop_requested()) return;
    // A cancelled run leaves both maps empty and ends with 2. Otherwise the rows' results are read
    // only now, after the agent has stopped reporting the run.
    std::map<int, int> results;
    std::map<int, std::string> notes;
    if (!stopped) {
      results = reader.LoadRunDetailResults(runSeq);
      notes = reader.LoadRunDetailNotes(runSeq);
    }
    // A start of this page that the agent gave up while preparing it never had a run: it failed.
    const int result = stopped ? 2 : ownStart && runSeq <= 0 ? 1 : 0;
    post([this, result, results, notes] { EndPolling(result, results, notes); });
  });
}

// Only the rows the model names are repainted. follow stays -1, and the selection where it is,
// unless Apply picks a row.
void CDlgBackup::ApplyProgress(const VoBackUp::MapInfo& info) {
  int follow = -1;
  for (int row : model_.Apply(info, list_->Focused(), &follow)) list_->RefreshRow(row);
  if (follow >= 0) list_->Select(follow);
}

// Runs on the loop thread as the last step of a poll, and is what enables the controls again.
void CDlgBackup::EndPolling(int result, const std::map<int, int>& runResults, std::map<int, std::string> notes) {
  model_.SetNotes(std::move(notes));
  model_.Finish(result, runResults);
  list_->Refresh();
  running_ = false;
  SetIdle(true);
  // The first failed row with a reason is chosen, its reason under the list.
  for (int row = 0; row < model_.Count(); ++row) {
    if (model_.NoteOf(row).empty()) continue;
    list_->Select(row);
    SetStatus(model_.NoteOf(row));
    break;
  }
}

void CDlgBackup::ShowBackUpResult(int failed) {
  // A failure the agent reports stays on its rows; polling, if it goes on, ends the others.
  model_.Finish(failed);
  list_->Refresh();
  // While the poll thread lives, the page stays locked and EndPolling unlocks it later. Without
  // one nobody else would.
  if (!poll_.Running()) {
    running_ = false;
    SetIdle(true);
  }
}

// StopBackUp is called on a thread of its own so that the window does not wait for it. An earlier
// request is joined first, so two never overlap.
void CDlgBackup::OnStopBackUp() {
  if (running_) {
    if (stopper_.joinable()) stopper_.join();
    stopper_ = std::jthread([this] { bridge_.StopBackUp(); });
  }
  // The poll thread sees the flag after its current interval at the latest and then posts
  // EndPolling with 2, by which time the user may already be on another page.
  g_backupStop = 1;
  if (leave_) leave_();
}

}  // namespace vaultory
