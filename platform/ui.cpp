/*
 * Holds the process-wide UI pointer and a UI that shows nothing: it answers message boxes from a
 * queue, records them, and lets a caller play the user on its tray icons and popups. A box is
 * answered from the script if one is queued, otherwise with a cautious default. Icons and popups
 * enter themselves in their owner's lists when built and leave when destroyed, both under the
 * owner's mutex, so the owner must outlive them.
 */
#include "platform/ui.h"

#include <algorithm>
#include <atomic>

namespace plat::ui {
namespace {

// Null means nothing is installed. The pointer is not owned: an installed object must live until
// it is replaced and no caller still uses it.
std::atomic<Ui*> g_ui{nullptr};

RecordingUi& Fallback() {
  static RecordingUi ui;
  return ui;
}

// The answer when the script is empty. It differs from the Enter button: a YesNoCancel box gives
// Cancel here, but Yes from DefaultButton when no button is wanted.
Answer DefaultAnswer(Buttons buttons) {
  switch (buttons) {
    case Buttons::Ok: return Answer::Ok;
    case Buttons::OkCancel: return Answer::Cancel;
    case Buttons::YesNo: return Answer::No;
    case Buttons::YesNoCancel: return Answer::Cancel;
  }
  return Answer::Cancel;
}

bool AnswerFits(Answer a, Buttons b) {
  switch (b) {
    case Buttons::Ok: return a == Answer::Ok;
    case Buttons::OkCancel: return a == Answer::Ok || a == Answer::Cancel;
    case Buttons::YesNo: return a == Answer::Yes || a == Answer::No;
    case Buttons::YesNoCancel: return a == Answer::Yes || a == Answer::No || a == Answer::Cancel;
  }
  return false;
}

}  // namespace

// A wanted button that the box lacks is ignored: Cancel on a YesNo box gives Yes.
Answer DefaultButton(Buttons buttons, std::optional<Answer> wanted) {
  if (wanted && AnswerFits(*wanted, buttons)) return *wanted;
  return buttons == Buttons::YesNo || buttons == Buttons::YesNoCancel ? Answer::Yes : Answer::Ok;
}

Ui& DefaultUi() {
  Ui* ui = g_ui.load();
  return ui != nullptr ? *ui : Fallback();
}

void SetDefaultUi(Ui* ui) { g_ui = ui; }

// ---- RecordingUi ----

Answer RecordingUi::ShowMessageBox(std::string_view title, std::string_view text, Buttons buttons, Icon icon,
                                   std::optional<Answer> defaultButton) {
  std::lock_guard<std::mutex> lock(mu_);
  // Worked out even when the script does not ask for Enter, because the record below keeps it
  // beside the answer.
  const Answer enter = DefaultButton(buttons, defaultButton);
  Answer a = DefaultAnswer(buttons);
  if (!script_.empty()) {
    // A scripted answer the box cannot give (Yes to an OK box) falls back to the default.
    if (!script_.front()) a = enter;
    else if (AnswerFits(*script_.front(), buttons)) a = *script_.front();
    // The entry is used up even when it did not fit. With Yes and No queued, an Ok box returns Ok
    // and the YesNo box after it returns No.
    script_.pop_front();
  }
  boxes_.push_back(RecordedBox{std::string(title), std::string(text), buttons, icon, a, enter});
  return a;
}

// mu_ must not be held here: the icon's constructor locks it, and std::mutex is not recursive.
std::unique_ptr<TrayIcon> RecordingUi::CreateTrayIcon(std::string_view iconPath, std::string_view tooltip) {
  return std::make_unique<RecordingTrayIcon>(this, std::string(iconPath), std::string(tooltip));
}

std::unique_ptr<PopupHost> RecordingUi::CreatePopupHost() { return std::make_unique<RecordingPopupHost>(this); }

ScreenArea RecordingUi::Screen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return screen_;
}

void RecordingUi::PushAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(answer);
}

void RecordingUi::PushEnter() {
  std::lock_guard<std::mutex> lock(mu_);
  // Stored as nullopt because the default button is known only once the box is shown.
  script_.push_back(std::nullopt);
}

void RecordingUi::SetScreen(const ScreenArea& area) {
  std::lock_guard<std::mutex> lock(mu_);
  screen_ = area;
}

std::vector<RecordedBox> RecordingUi::Boxes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boxes_;
}

void RecordingUi::ClearBoxes() {
  std::lock_guard<std::mutex> lock(mu_);
  boxes_.clear();
}

// The list is a copy, but its pointers dangle as soon as a creator destroys its icon.
std::vector<RecordingTrayIcon*> RecordingUi::TrayIcons() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trays_;
}

std::vector<RecordingPopupHost*> RecordingUi::Popups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return popups_;
}

// ---- RecordingTrayIcon ----

RecordingTrayIcon::RecordingTrayIcon(RecordingUi* owner, std::string iconPath, std::string tooltip)
    : owner_(owner), iconPath_(std::move(iconPath)), tooltip_(std::move(tooltip)) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->trays_.push_back(this);
}

RecordingTrayIcon::~RecordingTrayIcon() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  auto& v = owner_->trays_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void RecordingTrayIcon::SetMenu(std::vector<MenuItem> items, int defaultId) {
  menu_ = std::move(items);
  defaultId_ = defaultId;
}

void RecordingTrayIcon::SetTooltip(std::string_view text) { tooltip_ = std::string(text); }
void RecordingTrayIcon::SetVisible(bool visible) { visible_ = visible; }
void RecordingTrayIcon::OnCommand(std::function<void(int)> handler) { handler_ = std::move(handler); }

bool RecordingTrayIcon::DoubleClick() {
  if (defaultId_ == 0 || !handler_) return false;
  // Runs on the caller's thread without the owner's mutex, so the handler may show boxes.
  handler_(defaultId_);
  return true;
}

bool RecordingTrayIcon::Choose(int id) {
  // Separators are passed over because their id means nothing: Choose(0) must not match one that
  // kept the initial id 0.
  bool listed = std::any_of(menu_.begin(), menu_.end(), [id](const MenuItem& m) { return !m.separator && m.id == id; });
  if (!listed || !handler_) return false;
  handler_(id);
  return true;
}

// ---- RecordingPopupHost ----

RecordingPopupHost::RecordingPopupHost(RecordingUi* owner) : owner_(owner) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->popups_.push_back(this);
}

RecordingPopupHost::~RecordingPopupHost() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  auto& v = owner_->popups_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void RecordingPopupHost::SetBounds(const Rect& bounds) {
  bounds_ = bounds;
  // Repeated equal bounds are kept too, one entry per call.
  history_.push_back(bounds);
}

void RecordingPopupHost::Redraw() {
  // Counted even when no paint handler is set.
  ++redraws_;
  if (paint_) paint_(nullptr);
}

void RecordingPopupHost::Click() {
  if (click_) click_();
}

void RecordingPopupHost::Hover(bool inside) {
  if (hover_) hover_(inside);
}

}  // namespace plat::ui
