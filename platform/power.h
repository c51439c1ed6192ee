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

// Holds a shutdown of the machine while the agent works (what refusing WM_QUERYENDSESSION did):
// a logind inhibitor lock ("shutdown:sleep", mode "block") whose reason the desktop shows to a
// user who asks to power off. The lock lasts until Release (or the process ends).
class ShutdownInhibitor {
 public:
  virtual ~ShutdownInhibitor() = default;
  // Takes the lock when not held; false (error says why) when it cannot be taken.
  virtual bool Hold(const std::string& why, std::string* error = nullptr) = 0;
  virtual void Release() = 0;
  virtual bool Held() const = 0;
};

class LogindInhibitor final : public ShutdownInhibitor {
 public:
  explicit LogindInhibitor(std::string who = "Vaultory") : who_(std::move(who)) {}
  ~LogindInhibitor() override { Release(); }
  bool Hold(const std::string& why, std::string* error = nullptr) override;
  void Release() override;
  bool Held() const override;

 private:
  std::string who_;
  mutable std::mutex mu_;
  int fd_ = -1;
};

// Records what is held (tests).
class RecordingInhibitor final : public ShutdownInhibitor {
 public:
  bool Hold(const std::string& why, std::string* = nullptr) override {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
    reasons_.push_back(why);
    return true;
  }
  void Release() override {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  bool Held() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  std::vector<std::string> Reasons() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reasons_;
  }

 private:
  mutable std::mutex mu_;
  bool held_ = false;
  std::vector<std::string> reasons_;
};

}  // namespace plat
