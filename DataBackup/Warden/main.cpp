// Warden: the watchdog of the agent. No command line; one instance per user session.
#include <curl/curl.h>

#include <iostream>

#include "DataBackup/Warden/Warden.h"
#include "platform/lock.h"
#if __has_include("platform/power.h")
#include "platform/power.h"
#define WARDEN_HAS_POWER 1
#endif

namespace {

class SystemPowerOff final : public warden::PowerOffSwitch {
 public:
  bool ForcePowerOff() override {
#ifdef WARDEN_HAS_POWER
    auto r = plat::PowerOff(/*force=*/true);
    if (!r.ok) std::cerr << "Warden: power-off refused: " << r.error << "\n";
    return r.ok;
#else
    std::cerr << "Warden: no power-off service in this build\n";
    return false;
#endif
  }
};

}  // namespace

int main() {
  auto mutex = plat::NamedLock::TryAcquire(warden::kWardenMutex);
  if (!mutex) return 0;  // one watchdog per user session
  curl_global_init(CURL_GLOBAL_DEFAULT);
  plat::Loop loop;
  SystemPowerOff power;
  warden::Warden wnd(loop, power, plat::DefaultSleeper());
  if (!wnd.Create()) std::cerr << "Warden: the window name is taken; the agent cannot reach this watchdog\n";
  int code = loop.Run();
  curl_global_cleanup();
  return code;
}
