// Warden: the watchdog of the agent. No command line; one instance per user session.
#include <curl/curl.h>

#include <iostream>

#include "DataBackup/Warden/Warden.h"
#include "platform/lock.h"
#include "platform/power.h"

int main() {
  auto mutex = plat::NamedLock::TryAcquire(warden::kWardenMutex);
  if (!mutex) return 0;  // one watchdog per user session
  curl_global_init(CURL_GLOBAL_DEFAULT);
  plat::Loop loop;
  warden::Warden wnd(loop, plat::DefaultPower(), plat::DefaultSleeper());
  if (!wnd.Create()) std::cerr << "Warden: the window name is taken; the agent cannot reach this watchdog\n";
  int code = loop.Run();
  curl_global_cleanup();
  return code;
}
