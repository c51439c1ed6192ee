/*
 * Draws the home page: four status lines from the local database and a usage bar with two texts
 * from the server's answer. Refresh fills the status lines at once and may start a worker for the
 * server; the answer returns to the loop thread, where ApplyUsage sets the fractions and texts and
 * has the background rebuilt. The page's fields are written on the loop thread only, with busy_
 * letting one query run at a time.
 */
#include "DataBackup/Vaultory/view/HomePage.h"

#include <wx/dc.h>

namespace vaultory {

namespace {

struct TextPlace {
  int x, y, w, h;
  bool right;
};
// Indexed like texts_: 0 to 3 are the status lines, 4 and 5 the texts under them. The last two
// boxes overlap from x 280 to 322, but one is left-aligned and the other ends at 580.
const TextPlace kPlaces[6] = {
    {169, 178, 350, 16, false}, {169, 214, 410, 16, false}, {169, 248, 410, 16, false},
    {169, 283, 410, 16, false}, {22, 350, 300, 14, false},  {280, 350, 300, 14, true},
};
const char* kLabels[4] = {"현재 진행 상태", "최근 백업 정보", "다음 백업 안내", "복원 가능 시점"};
// Each label starts 4 pixels above its text and is 8 taller, so both share a centre line: 174 + 12
// and 178 + 8 are both 186.
const int kLabelRows[4] = {174, 210, 244, 279};

}  // namespace

CDlgHome::CDlgHome(wxWindow* parent, VaultorySync::CVaultorySync& db, std::function<std::string()> userId,
                   std::function<std::string(const std::string&)> usageSource, std::function<void(int)> showBackupPage)
    : pictor::CSubDlgBase(parent, 134), db_(db), userId_(std::move(userId)), usageSource_(std::move(usageSource)) {
  cache_.Load(159);
  cache_.Load(165);
  for (unsigned id : {166u, 160u, 161u}) cache_.Load(id);
  const struct {
    int id, x;
    unsigned picture;
    const char* caption;
  } quick[3] = {{1001, 60, 132, "전체백업"}, {1002, 222, 136, "Ledgera2백업"}, {1003, 384, 137, "선택백업"}};
  for (int i = 0; i < 3; ++i) {
    quick_[i] = new pictor::CImageButton(this, quick[i].id, wxPoint(quick[i].x, 33), quick[i].picture,
                                         wxString::FromUTF8(quick[i].caption));
    quick_[i]->SetCaptionArea(wxRect(0, 74, quick_[i]->GetSize().x, 24));
    Backdrop(quick_[i]);
    // A copy for each button, since the handler runs long after the loop has ended. The mode is
    // the button's index, 0 to 2, and is stored before the callback runs.
    int mode = i;
    quick_[i]->Bind(wxEVT_BUTTON, [this, mode, showBackupPage](wxCommandEvent&) {
      selectionMode_ = mode;
      if (showBackupPage) showBackupPage(mode);
    });
  }
  auto* details = new pictor::CImageButton(this, 1049, wxPoint(511, 318), 167, wxString::FromUTF8("상세정보"));
  Backdrop(details);
  Refresh(1);
}

CDlgHome::~CDlgHome() {
  // The worker uses usageSource_ and this object, so destruction waits until the query has
  // returned.
  if (worker_.joinable()) worker_.join();
}

void CDlgHome::DisableQuickButtons() {
  for (auto* b : quick_) b->Enable(false);
}

void CDlgHome::Refresh(int server) {
  std::string jobs, last, restore, next;
  // Restore comes before next in this call, while texts_ holds next at 2 and restore at 3. The two
  // local sizes are stored here for ApplyUsage.
  db_.GetBackupInfo(jobs, last, restore, next, localTotal_, localPermanent_);
  texts_[0] = JobsText(jobs);
  texts_[1] = LastBackupText(last);
  texts_[2] = NextBackupText(next);
  texts_[3] = RestoreText(restore);
  wxWindow::Refresh();
  // The exchange stands last so that busy_ is set only when a query really starts. A request
  // during a running query still renews the local texts.
  if (server != 1 || !usageSource_ || busy_.exchange(true)) return;
  // The server is asked off the loop thread; the answer comes back as a call on the loop thread.
  if (worker_.joinable()) worker_.join();
  // Read on the loop thread and copied into the worker, so the answer is saved under the id it was
  // asked for.
  std::string userId = userId_ ? userId_() : std::string();
  worker_ = std::jthread([this, userId](std::stop_token) {
    std::string answer = usageSource_(userId);
    CallAfter([this, answer, userId] {
      busy_ = false;
      // An answer the page cannot show (an error, fewer than four fields) is not kept either.
      if (!ApplyUsage(answer)) return;
      db_.DBExecuteSQL(VaultorySync::SqlStatement{"insert or replace into BACKUP_CONFIG (Key, Value) values (?, ?)",
                                                  {std::string("LASTUSINGSPACE"), LastUsingSpaceValue(userId, answer)}});
    });
  });
}

bool CDlgHome::ApplyUsage(const std::string& answer) {
  auto usage = ParseUsage(answer, localTotal_, localPermanent_);
  // An answer that cannot be parsed leaves the earlier bar and texts as they were.
  if (!usage) return false;
  permanentFraction_ = usage->permanentFraction;
  ordinaryFraction_ = usage->ordinaryFraction;
  texts_[4] = usage->sizesText;
  texts_[5] = usage->capacityText;
  RebuildBackground();
  return true;
}

void CDlgHome::ComposeBackground(pictor::Canvas& canvas) {
  for (const BarPiece& piece : UsageBar(permanentFraction_, ordinaryFraction_)) {
    // A piece whose picture is not in the cache is skipped, and the others are still drawn.
    if (const pictor::DecodedImage* image = cache_.Get(piece.picture))
      pictor::StretchBlit(canvas, piece.x, kBarY, piece.width, kBarHeight, *image);
  }
}

void CDlgHome::PaintPage(wxDC& dc) {
  dc.SetFont(pictor::CaptionFont());
  dc.SetTextForeground(wxColour(40, 70, 110));
  for (int i = 0; i < 4; ++i)
    dc.DrawLabel(wxString::FromUTF8(kLabels[i]), wxRect(28, kLabelRows[i], 128, 24), wxALIGN_CENTRE);
  dc.SetFont(pictor::PageFont());
  dc.SetTextForeground(wxColour(30, 30, 30));
  for (int i = 0; i < 6; ++i) {
    const TextPlace& p = kPlaces[i];
    dc.DrawLabel(wxString::FromUTF8(texts_[i]), wxRect(p.x, p.y, p.w, p.h),
                 (p.right ? wxALIGN_RIGHT : wxALIGN_LEFT) | wxALIGN_CENTRE_VERTICAL);
  }
}

}  // namespace vaultory
