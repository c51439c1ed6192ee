// The agent's windows without a display: the popup's places and timing on a fake clock, the
// chart's layout, shades and hit-testing, the splash's shape and fading, the login dialog's checks
// and round, the shutdown dialog's bars and choices, the tray menu.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "DataBackup/Steward/ui/BarChart.h"
#include "DataBackup/Steward/ui/LoginDialog.h"
#include "DataBackup/Steward/ui/SplashScreen.h"
#include "DataBackup/Steward/ui/SystemOffDialog.h"
#include "DataBackup/Steward/ui/TaskbarNotifier.h"
#include "DataBackup/Steward/ui/TrayMenu.h"
#include "platform/clock.h"

namespace {

using namespace steward::ui;
using plat::ui::Rect;
using plat::ui::ScreenArea;

// A loop on a fake clock, run one millisecond at a time.
struct FakeLoop {
  // Declared before loop, which takes its address, so the clock is built first and destroyed last.
  plat::FakeClock clock;
  plat::Loop loop{&clock};
  void Run(uint64_t ms) {
    loop.RunUntilIdle();
    // One millisecond a turn, so that each timer fires at its own time and a timer set by another
    // one's tick starts from the right moment.
    for (uint64_t i = 0; i < ms; ++i) {
      clock.AdvanceMs(1);
      loop.RunUntilIdle();
    }
  }
  // Milliseconds until pred() holds (fails past the limit).
  template <class Pred>
  uint64_t Until(Pred pred, uint64_t limit = 100000) {
    // Counts clock time only: work already due runs first at no cost, and the result is 0 if
    // pred() holds by then. Past the limit a failure is recorded and the count returned, so a
    // popup that hangs does not hang the test run.
    uint64_t t = 0;
    loop.RunUntilIdle();
    while (!pred()) {
      if (t >= limit) {
        ADD_FAILURE() << "still waiting after " << limit << " ms";
        return t;
      }
      clock.AdvanceMs(1);
      loop.RunUntilIdle();
      ++t;
    }
    return t;
  }
};

// ---- the notification popup ----

class Notifier : public ::testing::Test {
 protected:
  Notifier() : popup(fake.loop, ui) {}
  void SetUp() override {
    ASSERT_TRUE(popup.Create());
    ASSERT_EQ(ui.Popups().size(), 1u);
    host = ui.Popups().front();
  }
  // fake and ui stand before popup because it is built on both and has to be destroyed before
  // them.
  FakeLoop fake;
  plat::ui::RecordingUi ui;
  CTaskbarNotifier popup;
  plat::ui::RecordingPopupHost* host = nullptr;
};

// The cases share one popup, so each has to end hidden: only then does the next Show lay the
// window out for the new screen. SetSkin comes before Show for the same reason, as the layout uses
// the size it finds there.
TEST_F(Notifier, SlidesFromEachTaskbarSideAndLandsExactly) {
  // At the right, the work area ends at x 1858, so the slide runs from 1858 to 1858 - 240 = 1618
  // at y 1080 - 125 = 955. At the top, the work area begins at y 40, so the start is 40 - 125 =
  // -85. The odd width of 241 forces a last step of one pixel.
  struct Case {
    const char* name;
    ScreenArea area;
    int w, h;
    CTaskbarNotifier::Side side;
    Rect start, shown;
  } cases[] = {
      {"bottom", {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, 240, 125, CTaskbarNotifier::kBottom,
       {1680, 1040, 240, 125}, {1680, 915, 240, 125}},
      {"hidden taskbar", {{0, 0, 1280, 1024}, {0, 0, 1280, 1024}}, 240, 125, CTaskbarNotifier::kBottom,
       {1040, 1024, 240, 125}, {1040, 899, 240, 125}},
      {"right", {{0, 0, 1920, 1080}, {0, 0, 1858, 1080}}, 240, 125, CTaskbarNotifier::kRight,
       {1858, 955, 240, 125}, {1618, 955, 240, 125}},
      {"left", {{0, 0, 1920, 1080}, {62, 0, 1858, 1080}}, 240, 125, CTaskbarNotifier::kLeft,
       {-178, 955, 240, 125}, {62, 955, 240, 125}},
      {"top", {{0, 0, 1920, 1080}, {0, 40, 1920, 1040}}, 240, 125, CTaskbarNotifier::kTop,
       {1680, -85, 240, 125}, {1680, 40, 240, 125}},
      {"odd width at the right", {{0, 0, 1024, 768}, {0, 0, 995, 768}}, 241, 125, CTaskbarNotifier::kRight,
       {995, 643, 241, 125}, {754, 643, 241, 125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.SetScreen(c.area);
    ASSERT_TRUE(popup.SetSkin(c.w, c.h));
    popup.Show("text", 1000);
    EXPECT_EQ(popup.GetSide(), c.side);
    EXPECT_TRUE(host->Visible());
    EXPECT_EQ(host->Bounds(), c.start);
    // The newest entry at this point is the start place, so the first step is measured against it
    // through hist[i - 1].
    size_t before = host->BoundsHistory().size();
    fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kWaiting; });
    EXPECT_EQ(host->Bounds(), c.shown);
    // Every step moves 2 pixels towards the edge; only the last may be shorter, and none passes it.
    const auto& hist = host->BoundsHistory();
    bool horizontal = c.side == CTaskbarNotifier::kLeft || c.side == CTaskbarNotifier::kRight;
    for (size_t i = before; i < hist.size(); ++i) {
      const Rect& prev = hist[i - 1];
      int moved = horizontal ? std::abs(hist[i].x - prev.x) : std::abs(hist[i].y - prev.y);
      EXPECT_LE(moved, 2);
      // The last step may be a single pixel, as with 125, and the tick that ends the slide calls
      // Reposition without a move. The last two places are therefore left out of the exact check.
      if (i + 2 < hist.size()) {
        EXPECT_EQ(moved, 2) << "step " << i;
      }
    }
    // Back behind the edge, exactly at the start.
    fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kHidden; });
    EXPECT_FALSE(host->Visible());
    EXPECT_EQ(host->BoundsHistory().back(), c.start);
  }
}

TEST_F(Notifier, StepPeriodIsBoundedForEverySide) {
  // 10 pixels make 5 steps of 20 ms, and 2 pixels make one step of 100. Sizes 0 and 1 hold no
  // whole step and get the full phase. For 240, 100 / 120 is 0 and is raised to 10.
  struct Case {
    int slidingSize;
    uint32_t period;
  } cases[] = {{125, 10}, {240, 10}, {10, 20}, {2, 100}, {0, 100}, {1, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(CTaskbarNotifier::StepPeriod(100, c.slidingSize), c.period) << c.slidingSize;
  }
  ui.SetScreen({{0, 0, 1920, 1080}, {0, 0, 1858, 1080}});  // right: 240 pixels to slide
  popup.Show("x", 500);
  EXPECT_EQ(popup.SlideInPeriod(), CTaskbarNotifier::kMinStepMs);
  EXPECT_EQ(popup.SlideOutPeriod(), CTaskbarNotifier::kMinStepMs);
}

TEST_F(Notifier, TimingOfEveryPhase) {
  // Bottom, 125 pixels: 63 steps (the last one pixel) and the tick that ends the slide, 10 ms each.
  popup.Show("backup", 3000);
  EXPECT_EQ(popup.GetState(), CTaskbarNotifier::kHidden);  // the first tick makes it appearing
  uint64_t in = fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kWaiting; });
  EXPECT_EQ(in, 640u);
  uint64_t stay = fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kDisappearing; });
  EXPECT_EQ(stay, 3000u + 10u);  // the stay, then the first slide-out tick
  uint64_t out = fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kHidden; });
  // The first slide-out tick was counted with the stay and has already moved 2 pixels. What is
  // left is 62 moves and the tick that hides the window: 63 ticks of 10 ms.
  EXPECT_EQ(out, 630u);
}

// With a stay of 0 the end of the slide sets no stay timer, so a minute passes without a change.
// The click reaches Hide through the handler that Create gave to the host.
TEST_F(Notifier, StayZeroWaitsForTheClickWhichHidesAtOnce) {
  popup.Show("until clicked", 0);
  fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kWaiting; });
  fake.Run(60000);
  EXPECT_EQ(popup.GetState(), CTaskbarNotifier::kWaiting);
  size_t moves = host->BoundsHistory().size();
  host->Click();
  EXPECT_EQ(popup.GetState(), CTaskbarNotifier::kHidden);
  EXPECT_FALSE(host->Visible());
  fake.Run(1000);
  EXPECT_EQ(host->BoundsHistory().size(), moves);  // no slide after the click
}

TEST_F(Notifier, ShowInEachState) {
  // While sliding in: the text changes, the slide goes on from where it is.
  popup.Show("first", 1000);
  // 20 ticks of 10 ms, so the window is 40 pixels into its slide.
  fake.Run(200);
  Rect mid = host->Bounds();
  popup.Show("second", 2000);
  EXPECT_EQ(popup.Text(), "second");
  EXPECT_EQ(host->Bounds(), mid);
  uint64_t rest = fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kWaiting; });
  // The whole slide takes 640 ms and 200 have passed. A slide started over would need 640 again.
  EXPECT_EQ(rest, 440u);
  // While waiting: the stay starts again.
  fake.Run(1500);
  popup.Show("third", 2000);
  // The full 2000 ms count from the third Show, not the 500 left of the earlier stay; the other 10
  // are the first slide-out tick.
  EXPECT_EQ(fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kDisappearing; }), 2010u);
  // While sliding out: back fully at once, the new stay, then out again.
  fake.Run(100);
  // By now 11 slide-out ticks have moved the window 22 pixels: the one that changed the state and
  // 10 more in the 100 ms.
  popup.Show("fourth", 500);
  EXPECT_EQ(host->Bounds(), (Rect{1680, 915, 240, 125}));
  // Just short of the new stay of 500 ms. A slide-out timer left running would have moved the
  // window by now.
  fake.Run(490);
  EXPECT_EQ(host->Bounds(), (Rect{1680, 915, 240, 125}));
  fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kHidden; });
  // While sliding out with a stay of 0: it stays until clicked.
  popup.Show("fifth", 100);
  fake.Until([&] { return popup.GetState() == CTaskbarNotifier::kDisappearing; });
  popup.Show("sixth", 0);
  fake.Run(100000);
  EXPECT_TRUE(host->Visible());
  EXPECT_EQ(host->Bounds(), (Rect{1680, 915, 240, 125}));
  host->Click();
  EXPECT_FALSE(host->Visible());
}

TEST_F(Notifier, HoverChangesTheTextColour) {
  popup.SetTextColours(vo::RGB(80, 80, 80), vo::RGB(10, 36, 106));
  popup.Show("hover", 0);
  // Taken after Show, so that only redraws caused by hovering are counted.
  int redraws = host->Redraws();
  EXPECT_EQ(popup.TextColour(), vo::RGB(80, 80, 80));
  host->Hover(true);
  EXPECT_TRUE(popup.Hovered());
  EXPECT_EQ(popup.TextColour(), vo::RGB(10, 36, 106));
  EXPECT_EQ(host->Redraws(), redraws + 1);
  host->Hover(true);  // once
  EXPECT_EQ(host->Redraws(), redraws + 1);
  host->Hover(false);
  EXPECT_EQ(popup.TextColour(), vo::RGB(80, 80, 80));
  // The text sits on the skin: centred within it, not in a rectangle wider than the window.
  EXPECT_EQ(popup.TextArea(), (Rect{10, 70, 220, 55}));
  // A width of 0 is refused before anything is stored, so the old width of 240 stays.
  EXPECT_FALSE(popup.SetSkin(0, 125));
  EXPECT_EQ(popup.Width(), 240);
}

// ---- the bar chart ----

TEST(BarChart, LayoutForEmptyOneAndNineDays) {
  BarChartModel chart;
  chart.SetSize(600, 200);
  // Without bars the offset is the middle of the 600 pixels, and even that point hits nothing.
  EXPECT_EQ(chart.Offset(), 300);
  EXPECT_EQ(chart.BarAreaHeight(), 138);
  EXPECT_FALSE(chart.HitTest(300).has_value());

  chart.AddBar("12-01", 12.058624, vo::RGB(0, 255, 0));
  // A bar takes a slot of 58 pixels: (600 - 58) / 2 = 271.
  EXPECT_EQ(chart.Offset(), 271);
  auto one = chart.Layout(0);
  EXPECT_EQ(one.x, 271);
  EXPECT_EQ(one.height, 138);
  // This comes to 20. From the top down, the value text takes 0 to 20, the bar 20 to 158 and the
  // label 158 to 178.
  EXPECT_EQ(one.y, 198 - 20 - 138 - 20);
  EXPECT_EQ(one.valueText, "12.06M");
  EXPECT_EQ(one.valueRect, (Rect{271, 0, 57, 20}));
  EXPECT_EQ(one.labelRect, (Rect{271, 158, 57, 20}));

  chart.RemoveAll();
  double values[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 9; ++i) chart.AddBar("d" + std::to_string(i), values[i], vo::RGB(0, 255, 0));
  // Nine slots take 522 pixels, which leaves 39 on each side. The first slot starts at 39, and 561
  // is the first pixel past the last one.
  EXPECT_EQ(chart.Offset(), int((600 - 9 * 58) * 0.5));
  for (int i = 0; i < 9; ++i) {
    auto l = chart.Layout(i);
    EXPECT_EQ(l.x, 39 + i * 58);
    // The largest value, 8, gets the full 138 pixels and the others their share, cut to whole
    // pixels: 1 gives 17 from 17.25, and 0 gives a flat bar.
    EXPECT_EQ(l.height, int(values[i] * 138 / 8));
    EXPECT_EQ(l.y + l.height, 158);  // every bar stands on the label strip
  }
  // Hit-testing by slot; left of the first slot and right of the last are outside.
  struct Hit {
    int x;
    int index;  // -1: none
  } hits[] = {{38, -1}, {0, -1}, {39, 0}, {96, 0}, {97, 1}, {39 + 8 * 58 + 57, 8}, {39 + 9 * 58, -1}, {600, -1}};
  for (const auto& h : hits) {
    auto r = chart.HitTest(h.x);
    if (h.index < 0) {
      EXPECT_FALSE(r.has_value()) << h.x;
    } else {
      ASSERT_TRUE(r.has_value()) << h.x;
      EXPECT_EQ(int(*r), h.index) << h.x;
    }
  }
}

TEST(BarChart, ZeroSizesGiveFlatBarsWithTexts) {
  BarChartModel chart;
  chart.SetSize(600, 200);
  // With nothing but zeros the largest value is 0 as well, so scaling by it has no meaning; the
  // heights must come out as 0 and the texts must still be there.
  for (int i = 0; i < 9; ++i) chart.AddBar("12-0" + std::to_string(i + 1), 0, vo::RGB(255, 0, 0));
  for (int i = 0; i < 9; ++i) {
    auto l = chart.Layout(i);
    EXPECT_EQ(l.height, 0);
    EXPECT_EQ(l.valueText, "0.00M");
  }
  // AddBar is given no success flag. A red bar of size 0 reads as a failed backup here, while the
  // green bar with a size in the shutdown dialog's test reads as a success.
  EXPECT_EQ(chart.TooltipText(3), "12-04일\n0.00M\n백업 실패\n");
}

TEST(BarChart, ShadesAndCorners) {
  // In these values Base moves a channel by 100 and Dark by 86, up from 0 and down from 255: 0
  // becomes 100 or 86, and 255 becomes 155 or 169.
  EXPECT_EQ(BarChartModel::Base(vo::RGB(0, 255, 0)), vo::RGB(100, 155, 100));
  EXPECT_EQ(BarChartModel::Dark(vo::RGB(255, 0, 0)), vo::RGB(169, 86, 86));
  // 40 is the percentage of the first colour. Red goes from 255 down by 155 * 0.4 = 62 to 193,
  // green by 100 * 0.4 = 40 to 215.
  EXPECT_EQ(BarChartModel::Mix(vo::RGB(100, 155, 100), vo::RGB(255, 255, 255), 40), vo::RGB(193, 215, 193));
  auto cols = BarChartModel::ColumnColours(vo::RGB(0, 255, 0));
  // Index 0 holds column 1, so an index is one less than its j: cols[19] is j = 20 and cols[37] is
  // j = 38.
  ASSERT_EQ(cols.size(), 38u);
  // Column 1: dark (86, 169, 86) + (c - dark) * 1 / 40, then 37 % of the way from white.
  EXPECT_EQ(cols[0], BarChartModel::Mix(vo::RGB(84, 171, 84), vo::RGB(255, 255, 255), 37));
  EXPECT_EQ(cols[19], vo::RGB(43, 212, 43));  // j = 20: no more white
  // 86 * 38 / 40 is 81 in whole numbers, so red is 86 - 81 = 5 and green 169 + 81 = 250. The full
  // colour is not quite reached.
  EXPECT_EQ(cols[37], vo::RGB(5, 250, 5));
  auto corners = BarChartModel::CornerPixels(10, 20, vo::RGB(0, 255, 0));
  // The bar covers x 10 to 49, 40 pixels. Its outermost pixels in the top row are white, the next
  // one in is a mix with white, and one row lower that column has the base colour.
  ASSERT_EQ(corners.size(), 8u);
  EXPECT_EQ(corners[0], (Pixel{10, 20, vo::RGB(255, 255, 255)}));
  EXPECT_EQ(corners[1], (Pixel{49, 20, vo::RGB(255, 255, 255)}));
  EXPECT_EQ(corners[2], (Pixel{11, 20, vo::RGB(193, 215, 193)}));
  EXPECT_EQ(corners[7], (Pixel{11, 21, vo::RGB(100, 155, 100)}));
  BarChartModel chart;
  chart.SetBackground(vo::RGB(255, 255, 255));
  // Border is the background less 100 in each channel, Grid the background less 50.
  EXPECT_EQ(chart.Border(), vo::RGB(155, 155, 155));
  EXPECT_EQ(chart.Grid(), vo::RGB(205, 205, 205));
}

TEST(BarChart, TooltipPlace) {
  // The tooltip goes 10 to the right of the point and 20 below it. Near the right edge, 1910 + 120
  // would pass 1920, so x becomes 1920 - 120 - 4 = 1796. Near the bottom, 1020 + 100 would pass
  // 1080, so y becomes 1080 - 100 - 4 = 976.
  EXPECT_EQ(BarChartModel::TooltipRect(100, 100, 1920, 1080), (Rect{110, 120, 120, 100}));
  EXPECT_EQ(BarChartModel::TooltipRect(1900, 100, 1920, 1080), (Rect{1796, 120, 120, 100}));
  EXPECT_EQ(BarChartModel::TooltipRect(100, 1000, 1920, 1080), (Rect{110, 976, 120, 100}));
}

// ---- the shutdown-intercept dialog ----

struct RecordedEvents : SystemOffEvents {
  // Events and sends go into one list, so a test can check their order as well as their contents.
  void WriteBackupLog(int type, const std::string& text, int error) override {
    log.push_back(std::to_string(type) + "|" + text + "|" + std::to_string(error));
  }
  void SendBackupLogs() override { log.push_back("send"); }
  std::vector<std::string> log;
};

TEST(SystemOffDialog, BarsOldestFirstWithTheSharedSizeRule) {
  // The days come newest first and the bars have to be in the opposite order. The failed day keeps
  // its place, with a red bar.
  SystemOffDialogModel m("2026-12-16 21:00", {{"20261216", 1, 10485760}, {"20261215", 0, 0}, {"20261214", 1, 1000000}});
  EXPECT_EQ(m.Headline(), "2026-12-16 21:00 백업 하였습니다.");
  ASSERT_EQ(m.Bars().size(), 3u);
  EXPECT_EQ(m.Bars()[0].label, "12-14");
  EXPECT_EQ(m.Bars()[1].label, "12-15");
  EXPECT_EQ(m.Bars()[2].label, "12-16");
  EXPECT_EQ(m.Bars()[1].colour, vo::RGB(255, 0, 0));
  EXPECT_EQ(m.Bars()[2].colour, vo::RGB(0, 255, 0));
  BarChartModel chart;
  chart.SetSize(600, 100);
  for (const auto& b : m.Bars()) chart.AddBar(b.label, b.value, b.colour);
  // The value the console shows for the same day: bytes x 1.15 / 1,000,000.
  EXPECT_EQ(chart.Layout(2).valueText, "12.06M");
  EXPECT_EQ(chart.TooltipText(2), "12-16일\n12.06M\n백업 성공\n");
  // Three slots take 174 pixels, so the offset is 426 / 2 = 213.
  EXPECT_EQ(chart.Offset(), int((600 - 3 * 58) * 0.5));  // centred

  std::vector<DailyBackupSize> many;
  // Twelve days, the 20th back to the 9th. The newest nine are kept, so the bars run from the 12th
  // to the 20th.
  for (int d = 20; d >= 9; --d) many.push_back({"202612" + std::to_string(d), 1, d});
  SystemOffDialogModel nine("x", many);
  ASSERT_EQ(nine.Bars().size(), 9u);
  EXPECT_EQ(nine.Bars().front().label, "12-12");
  EXPECT_EQ(nine.Bars().back().label, "12-20");
  EXPECT_TRUE(SystemOffDialogModel("x", {}).Bars().empty());
  // A date too short to hold a month and a day gets a dash as its label.
  EXPECT_EQ(SystemOffDialogModel::DayLabel("2026"), "-");
}

TEST(SystemOffDialog, ChoicesWriteTheirEventAndReportTheChoice) {
  // Two controls, 1017 and 102, stand for the same cancel. Restart is the one choice for which
  // Choose returns false.
  struct Case {
    int control;
    SystemOffChoice choice;
    const char* event;
    bool closes;
  } cases[] = {
      {1018, SystemOffChoice::BackupThenShutdown, "백업후 종료 동작", true},
      {1015, SystemOffChoice::ShutDown, "원도우 종료 동작", true},
      {1016, SystemOffChoice::Restart, "원도우 다시시작", false},
      {1017, SystemOffChoice::Cancel, "종료 취소 동작", true},
      {102, SystemOffChoice::Cancel, "종료 취소 동작", true},
  };
  for (const auto& c : cases) {
    auto choice = SystemOffDialogModel::ChoiceOfControl(c.control);
    ASSERT_TRUE(choice.has_value()) << c.control;
    EXPECT_EQ(*choice, c.choice);
    RecordedEvents ev;
    EXPECT_EQ(SystemOffDialogModel::Choose(*choice, ev), c.closes);
    // Comparing the whole list proves that each choice writes exactly one event, of type 1 with
    // error 0, and that the send comes after it.
    EXPECT_EQ(ev.log, (std::vector<std::string>{std::string("1|") + c.event + "|0", "send"}));
  }
  EXPECT_FALSE(SystemOffDialogModel::ChoiceOfControl(1021).has_value());
}

// ---- the splash window ----

CSplashScreenEx::Image Picture(int w, int h, vo::Rgb fill) {
  // Three bytes a pixel in the order r, g, b, row after row.
  CSplashScreenEx::Image img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.rgb.insert(img.rgb.end(), {fill.r, fill.g, fill.b});
  return img;
}
void Paint(CSplashScreenEx::Image& img, int x, int y, vo::Rgb c) {
  // In a picture 5 wide, pixel (2, 1) is number 7 and its bytes begin at 21.
  size_t i = (size_t(y) * img.width + x) * 3;
  img.rgb[i] = c.r, img.rgb[i + 1] = c.g, img.rgb[i + 2] = c.b;
}

TEST(Splash, RegionLeavesMagentaOut) {
  const vo::Rgb M = CSplashScreenEx::kTransparent, B = vo::RGB(20, 40, 80);
  auto img = Picture(5, 3, B);
  // Magenta corners and a hole in the middle row.
  for (auto [x, y] : {std::pair{0, 0}, {4, 0}, {0, 2}, {4, 2}, {2, 1}}) Paint(img, x, y, M);
  auto r = CSplashScreenEx::Region(img);
  // Each run of visible pixels gives a rectangle one pixel high, the bottom row first. The hole at
  // x 2 splits the middle row into x 0 to 1 and x 3 to 4.
  std::vector<Rect> want = {{1, 2, 3, 1}, {0, 1, 2, 1}, {3, 1, 2, 1}, {1, 0, 3, 1}};
  EXPECT_EQ(r, want);
  EXPECT_TRUE(CSplashScreenEx::Region(Picture(4, 4, M)).empty());
  // Full rows one above the other stay separate rectangles; they are not joined into one.
  EXPECT_EQ(CSplashScreenEx::Region(Picture(3, 2, B)), (std::vector<Rect>{{0, 1, 3, 1}, {0, 0, 3, 1}}));
}

TEST(Splash, FadesInAndOutInStepsThenEnds) {
  FakeLoop fake;
  plat::ui::RecordingUi ui;
  ui.SetScreen({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}});
  CSplashScreenEx splash(fake.loop, ui);
  ASSERT_TRUE(splash.Create());
  EXPECT_EQ(splash.Text(), "VaultoryDB 생성중입니다.");
  // The default of 15 leaves bit 32 clear, so input does not end the splash unless kHideOnInput is
  // added.
  EXPECT_EQ(splash.StyleBits(), 15u);
  EXPECT_FALSE(splash.SetBitmap({}));
  ASSERT_TRUE(splash.SetBitmap(Picture(343, 82, vo::RGB(30, 60, 90))));
  // Centred in the work area, not the screen: (1920 - 343) / 2 = 788 and (1040 - 82) / 2 = 479.
  // The screen's height of 1080 would give 499.
  EXPECT_EQ(splash.Bounds(), (Rect{788, 479, 343, 82}));
  EXPECT_EQ(splash.TextRect(), (Rect{0, 0, 343, 82}));
  std::vector<int> alphas;
  bool ended = false;
  // Both handlers are set before Show, so that the opening alpha of 0 is recorded too.
  splash.OnAlpha([&](int a) { alphas.push_back(a); });
  splash.OnEnded([&] { ended = true; });
  splash.Show();
  auto* host = ui.Popups().front();
  EXPECT_TRUE(host->Visible());
  EXPECT_EQ(host->Shape(), CSplashScreenEx::Region(Picture(343, 82, vo::RGB(30, 60, 90))));
  EXPECT_EQ(host->Opacity(), 0);
  EXPECT_EQ(host->Bounds(), (Rect{788, 479, 343, 82}));
  uint64_t in = fake.Until([&] { return !splash.Fading(); });
  EXPECT_EQ(in, 500u);
  ASSERT_EQ(alphas.size(), 26u);  // 0, then 25 steps of 20 ms
  for (size_t i = 0; i < alphas.size(); ++i) EXPECT_EQ(alphas[i], int(255 * i / 25)) << i;
  fake.Run(60000);  // display time 0: only the owner ends it
  EXPECT_TRUE(host->Visible());
  splash.SetText("VaultoryDB 생성중입니다. 50%");
  alphas.clear();
  splash.Hide();
  // Hide only starts the fade-out; the ended handler has to wait until the window is gone.
  EXPECT_FALSE(ended);
  uint64_t out = fake.Until([&] { return splash.Ended(); });
  // Ten steps of 20 ms. The first one takes off 255 / 10 = 25 and leaves 230, the last one reaches
  // 0. The list was cleared before Hide, so it holds the fade-out alone.
  EXPECT_EQ(out, 200u);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(host->Visible());
  ASSERT_EQ(alphas.size(), 10u);
  EXPECT_EQ(alphas.front(), 230);
  EXPECT_EQ(alphas.back(), 0);
  EXPECT_EQ(host->Opacity(), 0);
}

TEST(Splash, WithoutFadingOrOnInput) {
  FakeLoop fake;
  plat::ui::RecordingUi ui;
  CSplashScreenEx splash(fake.loop, ui);
  ASSERT_TRUE(splash.Create());
  ASSERT_TRUE(splash.SetBitmap(Picture(10, 10, vo::RGB(1, 2, 3))));
  // Set before Show, which has to choose between fading in and being at the full 255 from the
  // start.
  ui.Popups().back()->SetCanFade(false);
  splash.Show();
  EXPECT_EQ(splash.Alpha(), 255);
  splash.OnInput();  // style 32 not set
  EXPECT_FALSE(splash.Ended());
  splash.SetStyle(splash.StyleBits() | CSplashScreenEx::kHideOnInput);
  splash.OnInput();
  EXPECT_TRUE(splash.Ended());  // at once: no fading
  // A display time ends it by itself.
  CSplashScreenEx timed(fake.loop, ui);
  ASSERT_TRUE(timed.Create());
  timed.SetDisplayTime(2000);
  ASSERT_TRUE(timed.SetBitmap(Picture(10, 10, vo::RGB(1, 2, 3))));
  timed.Show();
  // The display time counts from Show and takes in the fade-in. Counted from the end of a 500 ms
  // fade-in, the total would be 2700. The 200 are the fade-out.
  EXPECT_EQ(fake.Until([&] { return timed.Ended(); }), 2000u + 200u);
}

// ---- the login dialog ----

TEST(LoginDialog, ChecksTrimAndRefuseEmptyFields) {
  // Blanks and tabs alone count as empty, and the user id is checked before the password. In the
  // last row both values are trimmed, the password too, and the model keeps the trimmed text.
  struct Case {
    const char* id;
    const char* pw;
    bool ok;
    const char* message;
    LoginDialogModel::Field focus;
  } cases[] = {
      {"", "pw", false, "아이디를 입력하세요.", LoginDialogModel::Field::User},
      {"   ", "pw", false, "아이디를 입력하세요.", LoginDialogModel::Field::User},
      {"user01", " \t", false, "패스워드를 입력하세요.", LoginDialogModel::Field::Password},
      {"  user01 ", " pw01 ", true, "", LoginDialogModel::Field::None},
  };
  for (const auto& c : cases) {
    LoginDialogModel m;
    EXPECT_TRUE(m.saveId);
    EXPECT_TRUE(m.autoLogin);
    m.userId = c.id;
    m.password = c.pw;
    auto r = m.Submit();
    EXPECT_EQ(r.ok, c.ok) << c.id;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.focus, c.focus);
    if (r.ok) {
      EXPECT_EQ(m.userId, "user01");
      EXPECT_EQ(m.password, "pw01");
    }
  }
}

TEST(LoginDialog, FailureTextsAndLevel) {
  // "#000" and "#230" share the connection text. A code that is not known, such as "#999x", gets
  // the same general text as "#130".
  std::map<std::string, std::string> texts = {
      {"#100", "아이디가 존재하지 않습니다(대소문자 확인하세요)."},
      {"#000", "서비스 연결에 실패 했습니다 잠시후 다시 연결하세요."},
      {"#230", "서비스 연결에 실패 했습니다 잠시후 다시 연결하세요."},
      {"#110", "잘못된 비밀번호 입니다."},
      {"#120", "백업 서비스 등록되지 않았습니다."},
      {"#130", "로그인 실패 했습니다 잠시후 다시 연결하세요."},
      {"#999x", "로그인 실패 했습니다 잠시후 다시 연결하세요."},
  };
  for (const auto& [reply, text] : texts) EXPECT_EQ(LoginFailureText(reply), text) << reply;
  // In both replies the second and third characters are the level: 20 in "1206_x" and in
  // "L20_a_b". A reply too short to have them gives 0.
  EXPECT_EQ(LoginLevel("1206_x"), 20);
  EXPECT_EQ(LoginLevel("L20_a_b"), 20);
  EXPECT_EQ(LoginLevel("L"), 0);
}

struct ScriptedPrompt : LoginPrompt {
  struct Entry {
    bool ok;
    std::string id, pw;
    bool saveId = true, autoLogin = true;
  };
  bool Prompt(LoginDialogModel& m) override {
    // Noted before the script overwrites it, so shownWith tells which user id the dialog would
    // open with.
    shownWith.push_back(m.userId);
    // A script that has run out acts as a cancel, so a round that asks once too often ends instead
    // of going on for ever.
    if (script.empty()) return false;
    Entry e = script.front();
    script.pop_front();
    m.userId = e.id;
    m.password = e.pw;
    m.saveId = e.saveId;
    m.autoLogin = e.autoLogin;
    // An entry counts as OK only if the model's own checks accept it. For a cancelled entry Submit
    // is not run at all.
    return e.ok && m.Submit().ok;
  }
  std::deque<Entry> script;
  std::vector<std::string> shownWith;
};

struct ScriptedService : LoginService {
  std::string Login(const std::string& id, const std::string& pw) override {
    calls.push_back(id + "/" + pw);
    // A test has to supply a reply for each call it causes, since front() needs an entry to be
    // there.
    std::string r = replies.front();
    replies.pop_front();
    return r;
  }
  std::deque<std::string> replies;
  std::vector<std::string> calls;
};

TEST(LoginDialog, RoundShowsTheRefusalAndTheDialogAgain) {
  plat::ui::RecordingUi ui;
  ScriptedPrompt prompt;
  ScriptedService service;
  prompt.script = {{true, "user01", "wrong"}, {true, "user01", "pw01", false, true}};
  service.replies = {"#110", "L20_1_2_3"};
  auto r = RunLoginDialog(prompt, service, ui, "saved");
  ASSERT_TRUE(r.has_value());
  // The first dialog opens with the saved id, the second with the id typed before the refusal, so
  // the user does not have to type it again.
  EXPECT_EQ(prompt.shownWith, (std::vector<std::string>{"saved", "user01"}));
  EXPECT_EQ(service.calls, (std::vector<std::string>{"user01/wrong", "user01/pw01"}));
  // One box for the refused login and none for the accepted one.
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].title, "Vaultory");
  EXPECT_EQ(ui.Boxes()[0].text, "잘못된 비밀번호 입니다.");
  EXPECT_EQ(r->userId, "user01");
  EXPECT_FALSE(r->saveId);
  EXPECT_TRUE(r->autoLogin);
  EXPECT_EQ(r->loginLevel, 20);

  // Cancel after a failure: nothing, and no further call.
  ScriptedPrompt cancel;
  ScriptedService failing;
  // The second entry is the cancel. It ends the round before the service is called again, so one
  // reply is enough.
  cancel.script = {{true, "a", "b"}, {false, "", ""}};
  failing.replies = {"#000"};
  EXPECT_FALSE(RunLoginDialog(cancel, failing, ui, "").has_value());
  EXPECT_EQ(failing.calls.size(), 1u);
  // ui still holds the box from the first round, so the new one is looked up at the back.
  EXPECT_EQ(ui.Boxes().back().text, "서비스 연결에 실패 했습니다 잠시후 다시 연결하세요.");
}

// ---- the tray ----

TEST(Tray, MenuDefaultItemAndCommands) {
  plat::ui::RecordingUi ui;
  StewardTray tray(ui, "/x/Steward.png");
  ASSERT_EQ(ui.TrayIcons().size(), 1u);
  auto* icon = ui.TrayIcons().front();
  EXPECT_EQ(icon->Tooltip(), "Vaultory서비스");
  EXPECT_EQ(icon->IconPath(), "/x/Steward.png");
  // Plain numbers here and below, so that a changed value in TrayCommand makes the test fail.
  EXPECT_EQ(icon->DefaultId(), 32776);
  std::vector<std::pair<int, std::string>> items;
  // A separator is listed as -1, which keeps it apart from items that have a command id.
  for (const auto& m : icon->Menu()) items.emplace_back(m.separator ? -1 : m.id, m.text);
  std::vector<std::pair<int, std::string>> want = {
      {32776, "열기"}, {32775, "선택백업"}, {32788, "전체백업 실행"}, {32780, "백업 후 컴퓨터 끄기"}, {-1, ""},
      {32784, "원격지원"}, {32782, "업데이트"}, {32778, "로그아웃"}, {32772, "종료"}};
  EXPECT_EQ(items, want);
  std::vector<int> got;
  tray.OnCommand([&](int id) { got.push_back(id); });
  // A double click has to send the default item's 32776. The unknown id 12345 is refused and
  // reaches no handler, so two commands arrive in all.
  EXPECT_TRUE(icon->DoubleClick());
  EXPECT_TRUE(icon->Choose(32772));
  EXPECT_FALSE(icon->Choose(12345));
  EXPECT_EQ(got, (std::vector<int>{32776, 32772}));
  tray.HideIcon();
  EXPECT_FALSE(icon->Visible());
  tray.OnTaskbarCreated();
  EXPECT_TRUE(icon->Visible());
}

}  // namespace
