// Under a display (the suite runs under xvfb-run): the loop inside wxWidgets' event loop receives
// bus messages from another process, posts from workers and timers; a real message box is
// answered by the test; a tray icon without a tray host does not fail; a popup shows and hides.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <cstdlib>
#include <thread>

#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/process.h"
#include "platform/tests/bus_peer_protocol.h"
#include "platform/wx/asserts.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/wxtest/WxTest.h"

namespace {

using namespace std::chrono_literals;

std::string PeerProgram() { return std::string(VAULTORY_BINARY_DIR) + "/bin/platform_test_peer"; }

using testing_support::wx::RunUntil;
using testing_support::wx::WxTest;
class WxBridge : public WxTest {};
class WxUi : public WxTest {};

// GTK response ids of the message box buttons.
constexpr int kGtkResponseOk = -5, kGtkResponseCancel = -6, kGtkResponseYes = -8, kGtkResponseNo = -9;

TEST_F(WxBridge, BusMessagesWorkerPostsAndTimersReachAWindowInsideWxsLoop) {
  testing_support::ScopedMachineRoot root;
  plat::FakeClock clock;
  plat::Loop loop(&clock);
  plat::Window w(loop, "WxHost", "WxHostClass");
  ASSERT_TRUE(w.Create());
  plat::wx::LoopBridge bridge(loop);
  ASSERT_TRUE(bridge.Attached());

  std::vector<std::pair<uint64_t, int64_t>> echoes;
  bool offMainThread = false;
  int fromWorker = 0, timerTicks = 0;
  w.On(peer::kEcho, [&](uint64_t a, int64_t b) -> int64_t {
    if (!wxIsMainThread()) offMainThread = true;
    echoes.emplace_back(a, b);
    return 0;
  });
  w.On(peer::kAdd, [&](uint64_t a, int64_t b) -> int64_t { return static_cast<int64_t>(a) + b; });
  w.On(peer::kReady, [&](uint64_t, int64_t) -> int64_t {
    if (!wxIsMainThread()) offMainThread = true;
    return ++fromWorker;
  });
  w.OnTimer([&](uint32_t id) {
    if (!wxIsMainThread()) offMainThread = true;
    if (id == 3) ++timerTicks;
  });
  w.SetTimer(3, 60000);

  // Another process posts 300 messages and then sends one, while wx runs the show.
  constexpr int kCount = 300;
  auto poster = plat::Spawn(PeerProgram(), {"post", "WxHost", std::to_string(kCount)});
  ASSERT_TRUE(poster);
  ASSERT_TRUE(RunUntil([&] { return echoes.size() == kCount && !poster->Running(); }, 20s)) << echoes.size();
  EXPECT_EQ(poster->Wait(0ms), 0) << "the peer's send did not get the handler's reply";
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(echoes[i], (std::pair<uint64_t, int64_t>(i, -i)));
  }

  // A worker thread posts; the handler runs on wx's thread.
  std::jthread([h = w.Handle()] { h.Post(peer::kReady); }).join();
  ASSERT_TRUE(RunUntil([&] { return fromWorker == 1; }, 10s));

  // The timer runs on the injected clock: one minute passes in no time.
  EXPECT_EQ(timerTicks, 0);
  std::jthread([&] {
    clock.AdvanceMs(60000);
    loop.Wake();
  }).join();
  ASSERT_TRUE(RunUntil([&] { return timerTicks == 1; }, 10s));
  EXPECT_FALSE(offMainThread);

  // WM_QUIT over the bus reaches the bridge's quit handler.
  int quitCode = -1;
  bridge.SetOnQuit([&](int code) { quitCode = code; });
  auto ref = plat::bus::FindByClass("WxHostClass");
  ASSERT_TRUE(ref);
  // From this thread the bus goes straight to the window's queue; the bridge dispatches it.
  ASSERT_TRUE(plat::bus::PostQuit(*ref, 4));
  ASSERT_TRUE(RunUntil([&] { return quitCode == 4; }, 10s));
  // The program decides what the quit ends; until then the window is still served.
  ASSERT_TRUE(w.Post(peer::kReady));
  ASSERT_TRUE(RunUntil([&] { return fromWorker == 2; }, 10s));
}

TEST_F(WxBridge, AMessageBoxIsShownAndAnsweredWhileTheLoopKeepsRunning) {
  plat::Loop loop;
  plat::Window w(loop, "");
  plat::wx::LoopBridge bridge(loop);
  plat::wx::WxUi ui;

  struct Case {
    plat::ui::Buttons buttons;
    int response;
    plat::ui::Answer expected;
  };
  const std::string title = "Vaultory";
  const std::string text = "현재 백업 진행중 입니다. 그래도 종료 하시겠습니까?";
  for (const Case& c : {Case{plat::ui::Buttons::YesNo, kGtkResponseYes, plat::ui::Answer::Yes},
                        Case{plat::ui::Buttons::YesNo, kGtkResponseNo, plat::ui::Answer::No},
                        Case{plat::ui::Buttons::Ok, kGtkResponseOk, plat::ui::Answer::Ok},
                        Case{plat::ui::Buttons::OkCancel, kGtkResponseCancel, plat::ui::Answer::Cancel}}) {
    std::optional<plat::ui::Answer> answer;
    int duringBox = 0;
    w.On(plat::kMsgUser + 50, [&](uint64_t, int64_t) -> int64_t {
      answer = ui.ShowMessageBox(title, text, c.buttons, plat::ui::Icon::Question);
      return 0;
    });
    w.On(plat::kMsgUser + 51, [&](uint64_t, int64_t) -> int64_t { return ++duringBox; });

    // The answerer: finds the box on screen, checks it, lets a message through while it is up,
    // then presses the button.
    testing_support::wx::ShownMessageBox seen;
    bool poked = false;
    wxTimer answerer;
    answerer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      auto box = testing_support::wx::FindMessageBox();
      if (!box) return;
      seen = *box;
      if (!poked) {
        w.Handle().Post(plat::kMsgUser + 51);
        poked = true;
        return;
      }
      if (duringBox == 0) return;
      box->respond(c.response);
    });
    answerer.Start(20);
    w.Post(plat::kMsgUser + 50);
    ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }, 20s)) << "the box was not answered";
    answerer.Stop();
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(seen.title, title);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(duringBox, 1) << "a message posted while the box was up was not handled";
  }
}

TEST_F(WxUi, ATrayIconWithoutATrayHostDoesNotFail) {
  plat::wx::WxUi ui;
  auto tray = ui.CreateTrayIcon("", "Vaultory서비스");
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(tray->Available()) << "this display has a tray host; the test expects none (xvfb-run)";
  int ran = 0;
  tray->OnCommand([&](int) { ++ran; });
  tray->SetMenu({{32776, "열기"}, {0, "", true}, {32772, "종료"}}, 32776);
  tray->SetTooltip("Vaultory서비스");
  tray->SetVisible(false);
  tray->SetVisible(true);
  RunUntil([] { return false; }, 100ms);
  auto missing = ui.CreateTrayIcon("/nonexistent/icon.png", "x");  // a missing picture: default icon
  ASSERT_NE(missing, nullptr);
  RunUntil([] { return false; }, 50ms);
  tray.reset();
  missing.reset();
  RunUntil([] { return false; }, 50ms);
  EXPECT_EQ(ran, 0);
}

TEST_F(WxUi, APopupShowsWhereItIsPutAndHides) {
  plat::wx::WxUi ui;
  auto screen = ui.Screen();
  EXPECT_GT(screen.screen.width, 0);
  EXPECT_LE(screen.workArea.width, screen.screen.width);
  auto popup = ui.CreatePopupHost();
  int paints = 0;
  bool dcSeen = false;
  popup->OnPaint([&](void* dc) {
    ++paints;
    dcSeen = dc != nullptr;
  });
  plat::ui::Rect r{screen.workArea.width - 240, screen.workArea.height - 125, 240, 125};
  popup->SetBounds(r);
  popup->Show();
  popup->Redraw();
  EXPECT_TRUE(RunUntil([&] { return paints > 0; }, 5s));
  EXPECT_TRUE(popup->Visible());
  EXPECT_TRUE(dcSeen);
  EXPECT_EQ(popup->Bounds(), r);
  EXPECT_NE(popup->NativeWindow(), nullptr);
  popup->Hide();
  EXPECT_FALSE(popup->Visible());
}

// Command numbers above wx's id limit (0x7fff): the menu wx shows takes them without an assertion
// (the test environment fails on any), in order, and each item gives its command back.
TEST_F(WxUi, TrayMenuTakesCommandNumbersAboveWxsIdLimit) {
  const std::vector<plat::ui::MenuItem> items = {
      {32776, "열기"}, {32788, "전체백업 실행"}, {0, "", true}, {40000, "업데이트"}, {32772, "종료"}};
  std::unique_ptr<wxMenu> menu(plat::wx::TrayMenu(items));
  ASSERT_EQ(menu->GetMenuItemCount(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    wxMenuItem* item = menu->FindItemByPosition(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(item->IsSeparator(), items[i].separator);
    if (items[i].separator) continue;
    EXPECT_LE(item->GetId(), 0x7fff);
    EXPECT_EQ(item->GetItemLabelText().utf8_string(), items[i].text);
    EXPECT_EQ(plat::wx::TrayCommand(items, item->GetId()), items[i].id);
  }
  // Ids of no item of the menu give no command.
  for (int id : {0, int(wxID_OK), plat::wx::kTrayMenuIdBase + 2, plat::wx::kTrayMenuIdBase + int(items.size()), 32776})
    EXPECT_EQ(plat::wx::TrayCommand(items, id), 0) << id;
}

// A failed wx assertion becomes a line for the program's log: no dialog comes up.
TEST_F(WxUi, AssertionsGoToTheLogNotToADialog) {
  wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
  std::vector<std::string> lines;
  plat::wx::RouteAssertionsTo([&](const std::string& line) { lines.push_back(line); });
  wxFAIL_MSG("the tray's menu id is out of range");
  wxASSERT(1 + 1 == 3);
  wxSetAssertHandler(previous);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("wx assertion:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the tray's menu id is out of range"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("wx_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("1 + 1 == 3"), std::string::npos) << lines[1];
}

}  // namespace
