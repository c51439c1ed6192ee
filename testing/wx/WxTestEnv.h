#pragma once
// GUI tests: wx started once per test program on the display of xvfb-run, a condition waited for
// inside wx's event loop, and screenshots of screen areas saved under build/artefacts/.
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace testing_wx {

// Registers the environment that starts wx (call once, at static initialisation of the program).
// A test calls Ready() in SetUp and fails with Error() when wx could not start.
class WxEnvironment : public ::testing::Environment {
 public:
  explicit WxEnvironment(std::string programName) : name_(std::move(programName)) {}
  void SetUp() override;
  void TearDown() override;
  static bool Ready() { return ready_; }
  static const std::string& Error() { return error_; }

 private:
  std::string name_;
  bool started_ = false;
  static inline bool ready_ = false;
  static inline std::string error_;
};

// A fixture whose tests fail (never skip) without wx on a display.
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

// Runs wx's event loop for a while (lets windows map and paint).
void RunWxFor(std::chrono::milliseconds time);

// The screen's pixels in a rectangle (screen coordinates).
wxBitmap GrabScreen(const wxRect& area);
// Saves a picture as <build>/artefacts/<folder>/<name>.png; returns the path.
std::filesystem::path SaveArtefact(const wxBitmap& bmp, const std::string& folder, const std::string& name);

}  // namespace testing_wx
