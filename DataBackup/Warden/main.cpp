// Warden: the watchdog of the agent. No command line; one instance per user session.
//   VAULTORY_CLOCK=manual  the clock stands still and moves only by message 8061 (tests)
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <iostream>
#include <memory>

#include "DataBackup/Warden/Warden.h"
#include "platform/lock.h"
#include "platform/power.h"

namespace {

struct ManualTime {
  plat::FakeClock clock{plat::ToLocal(std::chrono::system_clock::now())};
  plat::FakeSleeper sleeper{&clock};
};

}  // namespace

int main() {
  std::string lockError;
  auto mutex = plat::NamedLock::TryAcquire(warden::kWardenMutex, &lockError);
  if (!mutex && !lockError.empty()) {
    std::fprintf(stderr, "Warden: %s\n", lockError.c_str());  // a refused runtime folder
    return 1;
  }
  if (!mutex) return 0;  // one watchdog per user session
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<ManualTime> manual;
  if (const char* c = std::getenv("VAULTORY_CLOCK"); c != nullptr && std::strcmp(c, "manual") == 0)
    manual = std::make_unique<ManualTime>();
  plat::Loop loop(manual ? &manual->clock : nullptr);
  warden::Warden wnd(loop, plat::DefaultPower(), manual ? static_cast<plat::Sleeper&>(manual->sleeper) : plat::DefaultSleeper());
  if (manual) wnd.AcceptClockAdvance([&manual](uint64_t ms) { manual->clock.AdvanceMs(ms); });
  if (!wnd.Create()) std::cerr << "Warden: the window name is taken; the agent cannot reach this watchdog\n";
  int code = loop.Run();
  curl_global_cleanup();
  return code;
}
