#pragma once
// wxWidgets in a GoogleTest program under a display (the suite runs under xvfb-run): wx started
// once for the program, the event loop run until a condition holds, and screenshots saved as
// test artefacts under <build>/artefacts/.
//
// In the test program:
//   const auto* const kWx = ::testing::AddGlobalTestEnvironment(new testing_support::WxTestEnvironment);
// and in each test (a test without a display fails, never skips):
//   ASSERT_TRUE(testing_support::WxTestEnvironment::Ready()) << testing_support::WxTestEnvironment::Error();
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <filesystem>
#include <string>

class wxWindow;

namespace testing_support {

class WxTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static bool Ready() { return ready_; }
  static const std::string& Error() { return error_; }

 private:
  bool started_ = false;
  static inline bool ready_ = false;
  static inline std::string error_;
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

// The window as it stands on the screen, saved as <build>/artefacts/<name> (PNG).
std::filesystem::path SaveScreenshot(wxWindow* window, const std::string& name);

}  // namespace testing_support
