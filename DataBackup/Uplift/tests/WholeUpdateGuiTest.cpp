// The whole update with a display: Uplift runs its loop inside wx and shows the progress
// dialog, installs and hands over to Kickoff on its own, with nobody at the screen.
#include "DataBackup/Uplift/tests/WholeUpdateFixture.h"

namespace {

using wholeupdate::Eventually;
using wholeupdate::WholeUpdate;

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

}  // namespace
