// The whole update with a display: Uplift runs its loop inside wx and shows the progress
// dialog, installs and hands over to Kickoff on its own, with nobody at the screen.
#include "DataBackup/Uplift/tests/WholeUpdateFixture.h"

#include <signal.h>

namespace {

using wholeupdate::Eventually;
using wholeupdate::WholeUpdate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WholeUpdateOnScreen : public WholeUpdate {};

TEST_F(WholeUpdateOnScreen, TheDialogShowsTheUpdateToItsEnd) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0') << "no display: run the suite under xvfb-run";
  StartProduct();
  Offer("2026010501", {{"data/readme.txt", "화면에서", true}});
  ASSERT_EQ(RunUplift({}, true), 0);
  EXPECT_EQ(Get("data/readme.txt"), "화면에서");
  EXPECT_EQ(Version(), "2026010501");
  EXPECT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
}

TEST_F(WholeUpdateOnScreen, HideRunsTheSameWithoutShowingTheDialog) {
  Offer("2026010501", {{"data/readme.txt", "숨김", true}});
  ASSERT_EQ(RunUplift({"hide"}, true), 0);
  EXPECT_EQ(Get("data/readme.txt"), "숨김");
  EXPECT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
}

// SIGTERM while the packages are unpacked under the display: no failure box waits for someone at
// the screen; the updater ends through Kickoff at once and the product is as it was.
TEST_F(WholeUpdateOnScreen, SigtermDuringTheUnpackingEndsThroughKickoffWithoutABox) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0') << "no display: run the suite under xvfb-run";
  std::vector<ziptest::LibzipEntry> entries;
  uint32_t x = 7;
  for (int i = 0; i < 96; ++i) {
    std::string bytes(1 << 20, '\0');
    for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    entries.push_back({"data/f" + std::to_string(i) + ".bin", std::move(bytes), false});
  }
  Offer("2026010501", entries);
  plat::SpawnOptions o;
  o.extraEnv = {"WAYLAND_DISPLAY="};
  auto uplift = plat::Spawn(install_ / "Uplift", {}, o);
  ASSERT_TRUE(uplift);
  std::error_code ec;
  ASSERT_TRUE(Eventually([&] { return fs::exists(install_ / "Temp" / "data" / "f0.bin", ec); }, 60s))
      << "the unpacking never began";
  ASSERT_EQ(::kill(uplift->Pid(), SIGTERM), 0);
  auto code = uplift->Wait(10s);
  if (!code) {
    uplift->Kill();
    uplift->Wait();
  }
  EXPECT_EQ(code, std::optional<int>(0)) << "the updater waited (on a box?) after SIGTERM";
  EXPECT_TRUE(Eventually([&] { return NewAgent() != 0; }, 10s)) << "Kickoff started no agent";
  EXPECT_EQ(Version(), "2026010100");
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
}

}  // namespace
