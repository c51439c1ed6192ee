// The agent Steward: one per user (the lock "CStewardMutax"; a second start ends silently), the
// hidden window "Steward" on the bus, and its loop. With a display the windows are wx ones, from
// the module StewardWindows.so (WindowsApp.cpp) loaded then; without one (or with --headless) the
// agent runs with its headless UI and never loads wx:
//   VAULTORY_UI_ANSWERS   answers to its boxes, "yes,no,..." in order (then: No to a question)
//   VAULTORY_UI_RECORD    a file that gets one line per box, popup and login dialog
//   VAULTORY_LOGIN_ANSWERS a file of "ID<TAB>password" lines, one per login dialog shown
//   VAULTORY_CLOCK=manual the clock stands still and moves only by message 8061 (tests)
//   VAULTORY_INHIBITOR=record  the shutdown lock is only noted in the record (tests)
#include <dlfcn.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "DataBackup/Steward/host/HeadlessUi.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/loop.h"
#include "platform/power.h"
#include "platform/root.h"

namespace {

// The agent's windows, a module beside the program.
constexpr const char* kWindowsModule = "StewardWindows.so";

plat::Loop* g_loop = nullptr;

void OnTerm(int) {
  if (g_loop != nullptr) g_loop->Quit(0);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The shutdown lock of a test run: noted, never asked of logind.
class NotedInhibitor final : public plat::ShutdownInhibitor {
 public:
  explicit NotedInhibitor(steward::HeadlessUi& ui) : ui_(ui) {}
  bool Hold(const std::string& why, std::string*) override {
    held_ = true;
    ui_.Note("inhibit " + why);
    return true;
  }
  void Release() override {
    if (held_) ui_.Note("release");
    held_ = false;
  }
  bool Held() const override { return held_; }

 private:
  steward::HeadlessUi& ui_;
  bool held_ = false;
};

struct ManualTime {
  plat::FakeClock clock{plat::ToLocal(std::chrono::system_clock::now())};
  plat::FakeSleeper sleeper{&clock};
};

int RunHeadless() {
  std::unique_ptr<ManualTime> manual;
  if (Env("VAULTORY_CLOCK") == "manual") {
    manual = std::make_unique<ManualTime>();
    plat::SetDefaultClock(&manual->clock);
    plat::SetDefaultSleeper(&manual->sleeper);
  }
  steward::HeadlessUi ui(Env("VAULTORY_UI_ANSWERS"), Env("VAULTORY_UI_RECORD"));
  plat::ui::SetDefaultUi(&ui);
  steward::HeadlessLoginPrompt prompt(Env("VAULTORY_LOGIN_ANSWERS"), &ui);
  plat::Loop loop(manual ? &manual->clock : nullptr);
  g_loop = &loop;
  std::signal(SIGTERM, OnTerm);
  std::signal(SIGINT, OnTerm);
  std::signal(SIGPIPE, SIG_IGN);

  steward::HostEnv env;
  env.ui = &ui;
  env.loginPrompt = &prompt;
  env.note = [&ui](std::string_view text) { ui.Note(text); };
  env.onDestroyed = [&loop] { loop.Quit(0); };
  plat::LogindInhibitor logind;
  NotedInhibitor noted(ui);
  env.inhibitor = Env("VAULTORY_INHIBITOR") == "record" ? static_cast<plat::ShutdownInhibitor*>(&noted) : &logind;
  env.openFolder = [&ui](const std::string& folder) { ui.Note("open-folder " + folder); };
  if (manual) {
    env.clock = &manual->clock;
    env.sleeper = &manual->sleeper;
    env.advanceClock = [&manual](uint64_t ms) { manual->clock.AdvanceMs(ms); };
  }
  int code = 0;
  {
    steward::CStewardWnd wnd(loop, env);
    if (wnd.Create()) {
      ui.Note("ready");
      if (wnd.Alive()) code = loop.Run();
      if (wnd.Alive()) wnd.Destroy();  // a signal: ends as WM_CLOSE would
    }
  }
  g_loop = nullptr;
  plat::ui::SetDefaultUi(nullptr);
  U_LOG::Instance().Write("", {});
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 1 MB and more (the archive library's buffers) come from the system and go back to it
  // when freed. Left to itself the allocator raises that bound after such blocks are freed and then
  // keeps tens of MB in the heaps of the run's ended workers while the agent waits for the next run.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::string lockError;
  auto instance = plat::NamedLock::TryAcquire(steward::kAgentMutex, &lockError);
  if (!instance && lockError.empty()) return 0;  // a second agent ends silently
  if (!instance) {
    // The lock cannot be taken at all (a refused runtime folder): said, never silent.
    if (auto folder = vo::InstallHostFolder()) U_LOG::Instance().Write("runtime folder refused: " + lockError, *folder);
    U_LOG::Instance().Write("", {});
    std::fprintf(stderr, "Steward: %s\n", lockError.c_str());
    return 1;
  }
  // A runtime folder that could not be used as found was moved aside: said where it is.
  if (auto notes = plat::TakeRuntimeDirNotes(); !notes.empty()) {
    if (auto folder = vo::InstallHostFolder())
      for (const auto& note : notes) U_LOG::Instance().Write(note, *folder);
    U_LOG::Instance().Write("", {});
  }
  bool headless = Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  if (headless) return RunHeadless();
  // The windows (wx and GTK) load only with a display: a headless agent never maps them.
  std::error_code ec;
  const auto module = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kWindowsModule;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto* windowsMain = handle != nullptr ? reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, "StewardWindowsMain"))
                                        : nullptr;
  if (windowsMain == nullptr) {
    // Backups go on without windows rather than not at all.
    std::fprintf(stderr, "Steward: no windows (%s); running headless\n", ::dlerror());
    return RunHeadless();
  }
  return windowsMain(argc, argv);
}
