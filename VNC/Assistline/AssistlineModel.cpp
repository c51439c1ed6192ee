/*
 * Keeps the state behind the support launcher's dialog and turns clicks into relay requests and
 * program starts. A click, whether from the view or as a window message, ends in Command, which
 * picks the handler. A request for an ID runs on a worker thread that leaves the controls alone
 * and posts its outcome to the window; the handlers set up in the constructor finish the work on
 * the loop thread. An assigned ID starts the server program, a typed one the viewer. Handlers that
 * need settings load them afresh, so the model holds no copy that could go stale.
 */
#include "VNC/Assistline/AssistlineModel.h"

#include <unistd.h>

#include "common/InstallFolder.h"
#include "VNC/Assistline/RelayProtocol.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace assistline {

namespace fs = std::filesystem;

namespace {

// The link names the running binary, so the result does not depend on where the launcher was
// started. If it cannot be read, the current folder is used, and if that fails too the path is
// empty.
fs::path OwnFolder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

// The first group and the "추가 연결" group share the same place (both ID edits sit at 110, 35), so
// only one of the two may be visible at a time.
std::vector<Control> InitialControls() {
  using K = ControlKind;
  // Hidden at start: the first group and the existing-connection controls; shown: the
  // "추가 연결" group at the positions the dialog moves them to, and the mirror-driver controls.
  return {
      {kGroupNew, K::GroupBox, "새로운 원격지원 연결", false, 10, 10, 390, 60},
      {kStaticNewId, K::Static, "원격지원 ID:", false, 20, 40, 85, 20},
      {kEditNewId, K::ReadOnlyEdit, "", false, 110, 35, 150, 28},
      {kButtonRequestNew, K::Button, "원격지원 ID요청", false, 270, 35, 120, 28},
      {kCheckExisting, K::CheckBox, "기존 원격 연결하기", false, 10, 80, 200, 22},
      {kStaticExistingId, K::Static, "원격지원 ID:", false, 20, 110, 85, 20},
      {kEditExistingId, K::Edit, "", false, 110, 105, 150, 28, true},
      {kButtonConnect, K::Button, "원격 연결", false, 270, 105, 120, 28},
      {kGroupMore, K::GroupBox, "추가 연결", true, 10, 10, 390, 70},
      {kStaticMoreId, K::Static, "원격지원 ID:", true, 20, 40, 85, 20},
      {kEditMoreId, K::ReadOnlyEdit, "", true, 110, 35, 150, 28, true},
      {kButtonRequestMore, K::Button, "원격지원 ID요청", true, 270, 35, 120, 28},
      {kStaticSpeed, K::Static, "지원지원 대상 속도향상", true, 10, 150, 180, 20},
      {kButtonMirror, K::Button, "Mirror 드라이브 설치", true, 200, 140, 190, 30},
  };
}

}  // namespace

fs::path LauncherSettings::Program(const std::string& name) const {
  return plat::Setting("Assistline.Program." + name, (programDir / name).string());
}

LauncherSettings LauncherSettings::Load() {
  LauncherSettings s;
  s.relayAddress = plat::Setting("Assistline.RelayAddress", "");
  auto install = vo::InstallHostFolder();
  s.programDir = install ? *install : OwnFolder();
  return s;
}

bool LaunchDetached(const fs::path& program, const std::vector<std::string>& args) {
  plat::SpawnOptions options;
  // The program starts in its own folder, so files it names relative to the working directory are
  // looked for there.
  options.workDir = program.parent_path();
  options.nullStdio = true;
  return plat::SpawnDetached(program, args, options).has_value();
}

// Each element reaches the program as one argument: ID 1234 gives the single element "-id:1234",
// while "-connect" and its host:port are two.
std::vector<std::string> ServerArgs(int id, const std::string& relayAddress) {
  return {"-sc_prompt", "-sc_exit", "-multi", "-id:" + std::to_string(id), "-connect",
          relayAddress + ":" + std::to_string(relay::kRepeaterPort), "-run"};
}

std::vector<std::string> ViewerArgs(const std::string& typedId, const std::string& relayAddress) {
  return {"-quality", "9", "-proxy", relayAddress + ":" + std::to_string(relay::kViewerProxyPort), "ID:" + typedId,
          "-autoacceptincoming"};
}

std::optional<std::string> TypedSupportId(const std::string& typed) {
  // Only an empty ID is refused: whatever else was typed goes to the viewer as the one argument
  // "ID:<typed>" (argv, no shell), so it can never become an option or a command of its own.
  if (typed.empty()) return std::nullopt;
  return typed;
}

AssistlineModel::AssistlineModel(plat::Loop& loop, plat::ui::Ui& ui, plat::Sleeper& sleeper, Launch launch)
    : loop_(loop), window_(loop, kDialogTitle), ui_(ui), sleeper_(sleeper), launch_(std::move(launch)),
      controls_(InitialControls()) {
  window_.On(kMsgCommand, [this](uint64_t w, int64_t) -> int64_t {
    // Only the low 16 bits hold the control ID, as in WM_COMMAND; the notification code above them
    // is dropped, so 0x000103EA still clicks control 1002.
    Command(static_cast<int>(w & 0xFFFF));
    return 0;
  });
  window_.On(kMsgIdAssigned, [this](uint64_t w, int64_t) -> int64_t {
    pending_ = false;
    // The worker posts the ID as 32 unsigned bits. Narrowing first and then reading them as signed
    // turns 0xFFFFFFFF back into -1, the mark for a full relay.
    OnIdAssigned(static_cast<int32_t>(static_cast<uint32_t>(w)));
    return 0;
  });
  window_.On(kMsgRequestFailed, [this](uint64_t w, int64_t) -> int64_t {
    pending_ = false;
    Box(w == kButtonRequestNew ? "원격지원 서버 연결실패 잠시후 다시시도 하세요." : "원격지원 서버 연결실패");
    return 0;
  });
  window_.On(kMsgRequestEnded, [this](uint64_t, int64_t) -> int64_t {
    pending_ = false;
    return 0;
  });
  window_.OnClose([this] {
    if (onClose_) onClose_();
  });
}

AssistlineModel::~AssistlineModel() {
  // The worker uses sleeper_ through `this`, so it must be gone before the model is. Without the
  // stop request first, the join could last until the relay's time-outs run out.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

bool AssistlineModel::Create() { return window_.Create(); }

const Control* AssistlineModel::Find(int id) const {
  for (const auto& c : controls_)
    if (c.id == id) return &c;
  return nullptr;
}

// The cast is sound because controls_ is not const here. The vector keeps its size after
// construction, so the pointers stay good.
Control* AssistlineModel::Mutable(int id) { return const_cast<Control*>(Find(id)); }

void AssistlineModel::Changed() {
  // The hooks are optional, as when the model runs without a view; calling an empty std::function
  // would throw.
  if (onChanged_) onChanged_();
}

void AssistlineModel::Box(const std::string& text) {
  ui_.ShowMessageBox(kAppTitle, text, plat::ui::Buttons::Ok, plat::ui::Icon::None);
}

void AssistlineModel::SetText(int id, const std::string& text) {
  // IDs of other kinds are ignored, so typing cannot alter labels or the read-only ID fields.
  // Changed() is not called, since the edit that was typed into already shows the text.
  if (auto* c = Mutable(id); c && c->kind == ControlKind::Edit) c->text = text;
}

void AssistlineModel::Command(int id) {
  switch (id) {
    case kButtonRequestNew:
    case kButtonRequestMore:
      OnRequestId(id);
      break;
    case kButtonConnect:
      OnRemoteConnect();
      break;
    case kButtonMirror:
      OnInstallMirrorDriver();
      break;
    case kCheckExisting:
      OnExistingConnection(!existingChecked_);
      break;
    default:
      break;
  }
}

void AssistlineModel::OnRequestId(int button) {
  // A new request ends the one before it (and its connection).
  worker_.request_stop();
  // The join runs on the loop thread, so the click waits until the old worker has left, and two
  // workers never run together. pending_ is set only after that.
  if (worker_.joinable()) worker_.join();
  pending_ = true;
  auto settings = LauncherSettings::Load();
  auto handle = window_.Handle();
  auto options = relayOptions_;
  // The handle, settings and options are copies, so later changes in the model do not reach a
  // running request.
  worker_ = std::jthread([handle, settings, options, button, this](std::stop_token stop) {
    auto outcome = relay::RequestSupportId(settings.relayAddress, options, sleeper_, stop);
    using K = relay::IdOutcome::Kind;
    switch (outcome.kind) {
      case K::Assigned:
      // Full carries -1 as its ID and can share the message; OnIdAssigned tells the two apart.
      case K::Full:
        handle.Post(kMsgIdAssigned, static_cast<uint32_t>(outcome.id));
        break;
      case K::ConnectFailed:
        handle.Post(kMsgRequestFailed, static_cast<uint64_t>(button));
        break;
      case K::Closed:
        handle.Post(kMsgRequestEnded);
        break;
      case K::Cancelled:
        // Nothing is posted, because a stop comes from the destructor or from a newer request,
        // whose pending_ a late message would clear.
        break;
    }
  });
}

void AssistlineModel::OnIdAssigned(int id) {
  // Returns before the edit is touched, so an ID from an earlier request stays on display and no
  // server is started.
  if (id == -1) {
    Box("서버 한도 초과 잠시후 다시 연결하세요.");
    return;
  }
  Mutable(kEditMoreId)->text = std::to_string(id);
  Changed();
  auto settings = LauncherSettings::Load();
  auto program = settings.Program(vo::VncServerProgram(vo::ReadWindowsFacts()));
  launch_(program, ServerArgs(id, settings.relayAddress));
}

void AssistlineModel::OnRemoteConnect() {
  auto typed = TypedSupportId(Find(kEditExistingId)->text);
  if (!typed) {
    Box("ID 입력하세요.");
    if (onFocus_) onFocus_(kEditExistingId);
    return;
  }
  auto settings = LauncherSettings::Load();
  launch_(settings.Program("vncviewer.exe"), ViewerArgs(*typed, settings.relayAddress));
}

void AssistlineModel::OnExistingConnection(bool ticked) {
  existingChecked_ = ticked;
  // The pointers are used unchecked, so InitialControls must keep an entry for each of these three
  // IDs.
  for (int id : {kEditExistingId, kStaticExistingId, kButtonConnect}) Mutable(id)->visible = ticked;
  Changed();
}

void AssistlineModel::OnInstallMirrorDriver() {
  auto f = vo::ReadWindowsFacts();
  // True for versions 5.1, 5.2, 6.0 and 6.1. Version 6.2 (Windows 8) fails on the minor number and
  // 10.0 on the major, so both get the message instead.
  bool needs = (f.major == 5 && f.minor >= 1 && f.minor <= 2) || (f.major == 6 && f.minor <= 1);
  if (!needs) {
    Box("원도우 Mirror 드라이버 설치 할 필요가 없습니다.");
    return;
  }
  // No display driver to install here: only the remote-control server's setting is written.
  auto settings = LauncherSettings::Load();
  plat::profile::WriteString(settings.programDir / "UltraVNC.ini", "poll", "EnableDriver", "1");
}

}  // namespace assistline
