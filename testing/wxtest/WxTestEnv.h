#pragma once
// wxWidgets in a test program under a display (the suite runs under xvfb-run): wx is started once
// for the program by a global environment; a test of class WxTest fails (never skips) when it
// could not start. Screenshots of windows are saved as PNG test artefacts.
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <filesystem>
#include <string>

class wxWindow;

namespace wxtest {

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // Defined beside the environment's registration, so that linking a test pulls it in.
  static bool Ready();
  static const std::string& Error();

 private:
  bool started_ = false;
  static inline bool ready_ = false;
  static inline std::string error_;
};

// Every test of such a program needs wx running on a display: without one it fails, never skips.
class WxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WxEnvironment::Ready()) << WxEnvironment::Error(); }
};

// Runs wx's event loop until pred() holds or the limit passes. True when pred() held.
template <class Pred>
bool RunWxUntil(Pred pred, std::chrono::milliseconds limit) {
  if (pred()) return true;
  wxGUIEventLoop loop;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false, done = false;
  wxTimer check;
  check.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (done) return;
    held = pred();
    if (held || std::chrono::steady_clock::now() > deadline) {
      done = true;
      check.Stop();
      loop.ScheduleExit();
    }
  });
  check.Start(5);
  loop.Run();
  check.Stop();
  return held;
}

// The window as it is on the screen (its frame included when top-level), saved as a PNG under
// <build>/artefacts/<name>.png. Returns the path, or empty when it could not be saved.
std::filesystem::path SaveScreenshot(wxWindow* window, const std::string& name);

}  // namespace wxtest
