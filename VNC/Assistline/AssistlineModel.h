#pragma once
// The remote-support launcher's dialog without a display: its controls, texts and positions, and
// what each button does. The view (AssistlineView) only draws the controls and forwards clicks.
//
// The dialog is also a window on the bus under its title, as a dialog is found by its title:
// WM_COMMAND (wParam = control id) works as a click. The relay request runs on a worker; its
// result comes back to the loop thread as message 9024 (the ID), 9025 (no connection) or 9026
// (no usable reply: nothing is shown, as for frames the launcher ignores).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VNC/Assistline/RelayClient.h"
#include "common/RemoteControl.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/ui.h"

namespace assistline {

inline constexpr const char* kDialogTitle = "Hollin Vaultory 원격연결(ver 1.0)";
inline constexpr const char* kAppTitle = "Assistline";

inline constexpr uint32_t kMsgCommand = 0x0111;       // WM_COMMAND: wParam = control id
inline constexpr uint32_t kMsgIdAssigned = 9024;      // WM_REMOTE_ID_ASSIGNED: wParam = the ID
inline constexpr uint32_t kMsgRequestFailed = 9025;   // the relay could not be reached: wParam = button
inline constexpr uint32_t kMsgRequestEnded = 9026;    // the relay gave no usable reply

enum ControlId {
  kGroupNew = 1007, kStaticNewId = 1008, kEditNewId = 1001, kButtonRequestNew = 1000,
  kCheckExisting = 1014, kStaticExistingId = 1010, kEditExistingId = 1003, kButtonConnect = 1002,
  kGroupMore = 1011, kStaticMoreId = 1012, kEditMoreId = 1005, kButtonRequestMore = 1004,
  kStaticSpeed = 1013, kButtonMirror = 1006,
};

enum class ControlKind { GroupBox, Static, Edit, ReadOnlyEdit, Button, CheckBox };

struct Control {
  int id;
  ControlKind kind;
  std::string text;
  bool visible;
  int x, y, width, height;  // client pixels
  bool blueText = false;    // the edits 1003 and 1005
};

// Client size of the dialog after its start: the template's client area less 100 pixels high.
inline constexpr int kClientWidth = 413;
inline constexpr int kClientHeight = 307 - 100;

struct LauncherSettings {
  std::string relayAddress;          // setting "Assistline.RelayAddress" (dotted IPv4)
  std::filesystem::path programDir;  // the install folder, else the launcher's own folder
  // The path of a remote-control program: setting "Assistline.Program.<name>", default
  // programDir/<name>.
  std::filesystem::path Program(const std::string& name) const;
  static LauncherSettings Load();
};

using Launch = std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)>;
// Starts a program detached (argv, never a shell).
bool LaunchDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Argument lists of the remote-control programs.
std::vector<std::string> ServerArgs(int id, const std::string& relayAddress);
std::vector<std::string> ViewerArgs(const std::string& typedId, const std::string& relayAddress);
// The typed support ID as the viewer gets it: the text as it stands; nullopt when it is empty.
std::optional<std::string> TypedSupportId(const std::string& typed);

class AssistlineModel {
 public:
  AssistlineModel(plat::Loop& loop, plat::ui::Ui& ui, plat::Sleeper& sleeper, Launch launch = LaunchDetached);
  ~AssistlineModel();
  AssistlineModel(const AssistlineModel&) = delete;
  AssistlineModel& operator=(const AssistlineModel&) = delete;

  // Claims the dialog title on the bus. False when another window holds it.
  bool Create();
  // Close request (WM_CLOSE or the dialog's close box): the view ends the dialog.
  void SetOnClose(std::function<void()> handler) { onClose_ = std::move(handler); }
  // Called after a control's text, visibility or check state changed.
  void SetOnChanged(std::function<void()> handler) { onChanged_ = std::move(handler); }
  // Called when a control should take the focus.
  void SetOnFocus(std::function<void(int id)> handler) { onFocus_ = std::move(handler); }

  const std::vector<Control>& Controls() const { return controls_; }
  const Control* Find(int id) const;
  bool ExistingChecked() const { return existingChecked_; }

  // What the user does.
  void SetText(int id, const std::string& text);  // typing into an edit
  void Command(int id);                           // a click (the check box toggles)

  // Handlers.
  void OnRequestId(int button);
  void OnIdAssigned(int id);
  void OnRemoteConnect();
  void OnExistingConnection(bool ticked);
  void OnInstallMirrorDriver();

  // True while a relay request is out.
  bool RequestPending() const { return pending_; }
  relay::RelayClientOptions& RelayOptions() { return relayOptions_; }

 private:
  Control* Mutable(int id);
  void Changed();
  void Box(const std::string& text);

  plat::Loop& loop_;
  plat::Window window_;
  plat::ui::Ui& ui_;
  plat::Sleeper& sleeper_;
  Launch launch_;
  std::vector<Control> controls_;
  bool existingChecked_ = false;
  bool pending_ = false;
  relay::RelayClientOptions relayOptions_;
  std::function<void()> onClose_, onChanged_;
  std::function<void(int)> onFocus_;
  std::jthread worker_;
};

}  // namespace assistline
