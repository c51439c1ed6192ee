#pragma once
// Power-off and restart of the machine (what ExitWindowsEx / InitiateSystemShutdown did).
// The default goes to logind over the system D-Bus (org.freedesktop.login1 PowerOff / Reboot);
// a command configured in the settings replaces it. Tests install a RecordingPower, so that no
// test ever powers anything off.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

enum class PowerAction { PowerOff, Reboot };

const char* PowerActionName(PowerAction action);  // "poweroff", "reboot"

// Settings (plat::Setting) of the command alternative: when set, the command is run (argv split
// on blanks, never through a shell) in place of the logind call.
inline constexpr const char* kPowerOffCommandSetting = "PowerOffCommand";
inline constexpr const char* kRebootCommandSetting = "RebootCommand";

struct PowerResult {
  bool ok = false;
  std::string error;  // why, when not ok
};

class Power {
 public:
  virtual ~Power() = default;
  // Asks for the action now. `force` lets it go on despite other sessions and inhibitors
  // (applications forced closed). Returns once the request is handed over.
  virtual PowerResult Request(PowerAction action, bool force) = 0;
};

// logind over the system bus (sd-bus).
class LogindPower final : public Power {
 public:
  PowerResult Request(PowerAction action, bool force) override;
};

// Runs a configured command (argv), waits up to 30 s for it.
class CommandPower final : public Power {
 public:
  explicit CommandPower(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  PowerResult Request(PowerAction action, bool force) override;

 private:
  std::vector<std::string> argv_;
};

// Records every request and answers as told. Thread-safe.
class RecordingPower final : public Power {
 public:
  struct Call {
    PowerAction action;
    bool force;
  };
  PowerResult Request(PowerAction action, bool force) override;
  std::vector<Call> Calls() const;
  void SetAnswer(PowerResult answer);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  PowerResult answer_{true, {}};
};

// The process default: the configured command for the action when its setting is set, else logind.
// A test replaces it with SetDefaultPower (nullptr restores the default).
Power& DefaultPower();
void SetDefaultPower(Power* power);

// Shorthands through DefaultPower().
PowerResult PowerOff(bool force = true);
PowerResult Reboot(bool force = true);

}  // namespace plat
