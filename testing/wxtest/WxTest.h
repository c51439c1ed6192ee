#pragma once
// Shared pieces of GUI tests under Xvfb: wx started once per test program (a test without a
// display fails, never skips), running wx's loop until a condition holds, and screenshots of a
// window saved as PNG test artefacts under <build>/artefacts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

class wxWindow;

namespace testing_support::wx {

// Starts wx on the display for the whole test program (call once, e.g. from a global).
::testing::Environment* InstallEnvironment(const char* programName);
bool Ready();
const std::string& Error();

// Test base: fails at SetUp when wx could not start.
class WxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Ready()) << Error(); }
};

// Runs wx's event loop until pred() holds or the limit passes; true when it held.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
// Runs wx's event loop for a while (paints, timers).
void RunFor(std::chrono::milliseconds span);

// The folder for test artefacts (created).
std::filesystem::path ArtefactDir();
// Captures the window as it is on screen (with its frame's client area) into a PNG. True on
// success; the image is also returned through `out` when given.
bool SaveScreenshot(wxWindow* window, const std::filesystem::path& png, void* outImage = nullptr);

}  // namespace testing_support::wx
