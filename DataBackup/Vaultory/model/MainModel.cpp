/*
 * Routes tab clicks, the agent's messages and the close button to the pages, keeping one page
 * shown at a time. ShowOnly does each switch and records the visible page. The home tab shares its
 * place with the backup page, and backupPageInFront_ remembers which of the two holds it, even
 * while another tab is shown. Switches save pending job edits first, while currentPage_ still
 * names the page being left. Null pages are tolerated throughout.
 */
#include "DataBackup/Vaultory/model/MainModel.h"

#include "platform/text.h"

namespace vaultory {

std::atomic<int> g_backupStop{0};

std::string CaptionText(const std::string& name, const std::string& version) {
  if (name.empty() || version.empty()) return "Vaultory";
  // Takes characters 4 to 7, so "1.0.0201" gives "0201"; a version of four characters or fewer
  // gives an empty part.
  std::string part = version.size() > 4 ? version.substr(4, 4) : std::string();
  return plat::Format("Vaultory - v1.%s [ %s ]", part, name);
}

// 33, 66 and negative values match no range, so text stays unset and the bar keeps its previous
// wording; 100 and above hide the bar.
RestoreProgress RestoreProgressFor(int percent) {
  RestoreProgress p;
  p.position = percent;
  if (percent >= 100) p.hide = true;
  else if (percent >= 0 && percent <= 32) p.text = "다운중..";
  else if (percent >= 34 && percent <= 65) p.text = "압축해제중..";
  else if (percent >= 67 && percent <= 99) p.text = "파일체크중..";
  return p;
}

MainModel::MainModel(MainPages pages, std::function<int()> isBackingUp)
    : pages_(pages), isBackingUp_(std::move(isBackingUp)) {}

void MainModel::ShowOnly(ConsolePage* page) {
  ConsolePage* all[] = {pages_.home, pages_.backup, pages_.jobs, pages_.restore, pages_.charts, pages_.settings};
  // The others are hidden before the target is shown, so two pages never overlap; a null target
  // leaves nothing visible.
  for (ConsolePage* p : all)
    if (p != nullptr && p != page) p->ShowPage(false);
  if (page != nullptr) page->ShowPage(true);
  visible_ = page;
}

void MainModel::SaveJobsWhenLeaving() {
  if (currentPage_ == 1 && pages_.jobs != nullptr && pages_.jobs->HasUnsavedChanges()) pages_.jobs->SaveChanges();
}

void MainModel::PickUpRunningBackup(const std::function<void()>& rebuildSchLog) {
  // A negative answer means no backup runs. Otherwise the list must be filled before its rows are
  // marked, and the progress thread comes last so that it finds them ready.
  if (isBackingUp_() < 0 || pages_.backup == nullptr) return;
  if (rebuildSchLog) rebuildSchLog();
  pages_.backup->FillBackUpList();
  pages_.backup->MarkRunningRows();
  pages_.backup->StartProgressThread();
}

void MainModel::OnTabSelect(int id) {
  SaveJobsWhenLeaving();
  switch (id) {
    case kTabHome:
      // While a backup runs, the home tab leads to the backup page instead, and home is not
      // refreshed.
      if (isBackingUp_() >= 0) {
        ShowOnly(pages_.backup);
        backupPageInFront_ = 1;
      } else {
        if (pages_.home != nullptr) pages_.home->Refresh(0);
        ShowOnly(pages_.home);
        backupPageInFront_ = 0;
      }
      currentPage_ = 0;
      break;
    case kTabJobs: ShowOnly(pages_.jobs), currentPage_ = 1; break;
    case kTabRestore: ShowOnly(pages_.restore), currentPage_ = 2; break;
    case kTabRecords: currentPage_ = 3; break;
    case kTabCharts: ShowOnly(pages_.charts), currentPage_ = 4; break;
    case kTabSettings: ShowOnly(pages_.settings), currentPage_ = 5; break;
    // An unknown id keeps the page and the selected tab, although pending job edits have already
    // been saved by then.
    default: return;
  }
  selectedTab_ = id;
}

void MainModel::ShowBackupPage(int mode) {
  if (pages_.home != nullptr) pages_.home->SetSelectionMode(mode);
  SaveJobsWhenLeaving();
  // When the backup page already holds the home tab's place, its list is left alone, so the user's
  // ticks survive.
  if (backupPageInFront_ != 1 && pages_.backup != nullptr) {
    pages_.backup->FillBackUpList();
    pages_.backup->SelectRowsByMode(mode);
  }
  ShowOnly(pages_.backup);
  backupPageInFront_ = 1;
  currentPage_ = 0;
}

void MainModel::LeaveBackupPage() {
  SaveJobsWhenLeaving();
  ShowOnly(pages_.home);
  backupPageInFront_ = 0;
  currentPage_ = 0;
}

bool MainModel::OnAgentMessage(uint32_t msg, uint64_t wParam) {
  switch (msg) {
    case WM_BACKUP_END:
      if (pages_.home != nullptr) pages_.home->Refresh(1);
      return true;
    case WM_MANUAL_BACKUP_FAIL:
      if (pages_.backup != nullptr) pages_.backup->ShowBackUpResult(1);
      return true;
    case WM_RESTORE_FAIL:
      if (pages_.restore != nullptr) pages_.restore->ShowRestoreResult(1);
      return true;
    case WM_SCHEDULE_BACKUP_START:
      if (pages_.backup != nullptr) {
        pages_.backup->FillBackUpList();
        pages_.backup->StartProgressThread();
      }
      return true;
    case WM_SELECT_BACKUP:
      if (pages_.backup != nullptr) pages_.backup->FillBackUpList();
      ShowBackupPage(2);
      return true;
    case WM_RESTORE_PROGRESS:
      OnRestoreProgress(static_cast<int>(wParam));
      return true;
    default:
      return false;
  }
}

void MainModel::OnRestoreProgress(int percent) {
  if (pages_.restore == nullptr) return;
  RestoreProgress p = RestoreProgressFor(percent);
  // The text pointer refers to the local p and is valid only during this call.
  pages_.restore->SetRestoreProgress(p.position, p.text ? &*p.text : nullptr, p.hide);
}

void MainModel::OnCloseButton() {
  if (pages_.jobs != nullptr && pages_.jobs->HasUnsavedChanges()) pages_.jobs->SaveChanges();
}

void MainModel::BeforeEnd() { g_backupStop = 1; }

}  // namespace vaultory
