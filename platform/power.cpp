/*
 * Carries out power-off and reboot requests and holds the lock that delays a shutdown. PowerOff
 * and Reboot go through DefaultPower, which yields the installed override or else ConfiguredPower;
 * that one picks CommandPower or LogindPower anew for each request. Each logind call opens its own
 * bus connection and closes it before returning, so the inhibitor lock lives in a kept descriptor,
 * not in a connection.
 */
#include "platform/power.h"

#include <systemd/sd-bus.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/process.h"
#include "platform/registry.h"

namespace plat {

const char* PowerActionName(PowerAction action) {
  return action == PowerAction::PowerOff ? "poweroff" : "reboot";
}

PowerResult LogindPower::Request(PowerAction action, bool force) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return {false, std::string("system bus: ") + strerror(-r)};
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* method = action == PowerAction::PowerOff ? "PowerOff" : "Reboot";
  // Not interactive: no password prompt; forcing is the caller's wish to ignore other sessions,
  // which logind grants through its own policy.
  (void)force;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", method, &error, &reply, "b", 0);
  PowerResult result;
  if (r < 0) {
    // The text is copied out before sd_bus_error_free releases it; a failure that carries no
    // message falls back to the errno text.
    result.error = std::string(method) + ": " + (error.message ? error.message : strerror(-r));
  } else {
    result.ok = true;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return result;
}

bool LogindInhibitor::Hold(const std::string& why, std::string* errorText) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second Hold keeps the existing lock along with its first reason; the new `why` is not sent.
  if (fd_ >= 0) return true;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    if (errorText) *errorText = std::string("system bus: ") + strerror(-r);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "shutdown:sleep", who_.c_str(), why.c_str(), "block");
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
  if (r >= 0 && fd >= 0) {
    // Unreferencing the reply closes its descriptor, so a duplicate must be taken first.
    // Close-on-exec matters because a copy inherited by a started program would keep the lock
    // alive after Release.
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the reply owns its descriptor
  } else if (errorText) {
    *errorText = std::string("Inhibit: ") + (error.message ? error.message : strerror(-r));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd_ >= 0;
}

void LogindInhibitor::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  // logind drops the lock once the last copy of the descriptor is closed; the -1 makes a repeated
  // Release, such as the destructor's, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogindInhibitor::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

PowerResult CommandPower::Request(PowerAction action, bool) {
  // Guards the argv_[0] and begin() + 1 below, which need at least one element.
  if (argv_.empty()) return {false, std::string("no command for ") + PowerActionName(action)};
  std::vector<std::string> args(argv_.begin() + 1, argv_.end());
  SpawnOptions o;
  o.nullStdio = true;
  auto child = Spawn(argv_[0], args, o);
  if (!child) return {false, "cannot start " + argv_[0]};
  // No value here means the command outlasted the 30 seconds: it is killed, then waited for again
  // so that it has ended before the failure is reported.
  auto code = child->Wait(std::chrono::seconds(30));
  if (!code) {
    child->Kill();
    child->Wait();
    return {false, argv_[0] + " did not end"};
  }
  if (*code != 0) return {false, argv_[0] + " exited with " + std::to_string(*code)};
  return {true, {}};
}

PowerResult RecordingPower::Request(PowerAction action, bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({action, force});
  return answer_;
}

std::vector<RecordingPower::Call> RecordingPower::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void RecordingPower::SetAnswer(PowerResult answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

namespace {

// Not owned: whoever installs an object must keep it alive until it is replaced and requests
// running on it have returned.
std::atomic<Power*> g_power{nullptr};

// Quotes have no meaning here: "/sbin/shutdown -h now" gives three arguments, and a path
// containing a blank would be split.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The default: the configured command when set, else logind; decided at each request.
class ConfiguredPower final : public Power {
 public:
  PowerResult Request(PowerAction action, bool force) override {
    auto argv = SplitBlanks(
        Setting(action == PowerAction::PowerOff ? kPowerOffCommandSetting : kRebootCommandSetting, ""));
    // A setting of blanks alone splits into nothing and so counts as unset.
    if (!argv.empty()) return CommandPower(std::move(argv)).Request(action, force);
    return LogindPower().Request(action, force);
  }
};

}  // namespace

Power& DefaultPower() {
  static ConfiguredPower configured;
  Power* p = g_power.load();
  return p ? *p : configured;
}

void SetDefaultPower(Power* power) { g_power.store(power); }

PowerResult PowerOff(bool force) { return DefaultPower().Request(PowerAction::PowerOff, force); }
PowerResult Reboot(bool force) { return DefaultPower().Request(PowerAction::Reboot, force); }

}  // namespace plat
