// The program Kickoff: a hidden window "Kickoff" whose timer runs the job once after a second,
// then the window closes and the program ends.
#include <cstdio>
#include <string>

#include "DataBackup/Kickoff/KickoffJob.h"
#include "common/InstallFolder.h"
#include "platform/loop.h"
#include "platform/registry.h"
#include "platform/winpath.h"

int main() {
  plat::Loop loop;
  plat::Window window(loop, "Kickoff");
  window.Create();
  window.OnDestroy([&] { loop.Quit(0); });
  window.OnTimer([&](uint32_t id) {
    if (id != 1) return;
    window.KillTimer(1);
    std::string value = vo::ReadInstallValueOrOlder();
    auto host = value.empty() ? std::nullopt : plat::winpath::ToHost(value);
    std::chrono::milliseconds wait(30000);
    try {
      wait = std::chrono::milliseconds(std::stoll(plat::Setting("Kickoff.UpliftWaitMs", "30000")));
    } catch (...) {
    }
    auto r = kickoff::RunJob(host.value_or(std::filesystem::path()), wait);
    if (!r.error.empty()) std::fprintf(stderr, "Kickoff: %s\n", r.error.c_str());
    if (r.upliftFound && !r.upliftEnded) std::fprintf(stderr, "Kickoff: the updater did not end in time\n");
    window.Post(plat::kMsgClose);
  });
  window.SetTimer(1, 1000);
  return loop.Run();
}
