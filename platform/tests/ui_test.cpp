// The recording UI that tests script and that programs without a display use.
#include "platform/ui.h"

#include <gtest/gtest.h>

namespace {

using plat::ui::Answer;
using plat::ui::Buttons;
using plat::ui::Icon;

TEST(RecordingUi, AnswersFromTheScriptThenSafeDefaults) {
  // One UI serves all the cases, so an unfit answer must not linger: a Yes left queued by case 5
  // could reach box 6, which expects No.
  plat::ui::RecordingUi ui;
  struct Case {
    std::vector<Answer> script;
    Buttons buttons;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {{}, Buttons::Ok, Answer::Ok},
      {{}, Buttons::YesNo, Answer::No},  // unattended: never confirms by itself
      {{}, Buttons::OkCancel, Answer::Cancel},
      {{}, Buttons::YesNoCancel, Answer::Cancel},
      {{Answer::Yes}, Buttons::YesNo, Answer::Yes},
      {{Answer::Yes}, Buttons::Ok, Answer::Ok},      // an answer the box cannot give is not taken
      {{Answer::Cancel}, Buttons::YesNo, Answer::No},
      {{Answer::Cancel}, Buttons::YesNoCancel, Answer::Cancel},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (Answer a : cases[i].script) ui.PushAnswer(a);
    EXPECT_EQ(ui.ShowMessageBox("Vaultory", "box " + std::to_string(i), cases[i].buttons, Icon::Question),
              cases[i].expected)
        << i;
  }
  auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), cases.size());
  // Box 4 is the first case with a scripted answer, so its record shows Yes where an unscripted
  // YesNo box gives No.
  EXPECT_EQ(boxes[4].title, "Vaultory");
  EXPECT_EQ(boxes[4].text, "box 4");
  EXPECT_EQ(boxes[4].answer, Answer::Yes);
  EXPECT_EQ(boxes[4].icon, Icon::Question);
  ui.ClearBoxes();
  EXPECT_TRUE(ui.Boxes().empty());
}

// The button Enter chooses: the one asked for when the box has it, else the box's first; a box
// answered with Enter gives that button.
TEST(RecordingUi, EnterChoosesTheDefaultButton) {
  // Enter differs from having no script at all: a YesNo box with no wanted button gives Yes on
  // Enter, but No when nothing was queued.
  plat::ui::RecordingUi ui;
  struct Case {
    Buttons buttons;
    std::optional<Answer> wanted;
    Answer enter;
  };
  const Case cases[] = {
      {Buttons::YesNo, Answer::No, Answer::No},
      {Buttons::YesNo, std::nullopt, Answer::Yes},
      {Buttons::YesNo, Answer::Cancel, Answer::Yes},  // not on the box
      {Buttons::OkCancel, Answer::Cancel, Answer::Cancel},
      {Buttons::OkCancel, std::nullopt, Answer::Ok},
      {Buttons::YesNoCancel, Answer::Cancel, Answer::Cancel},
      {Buttons::Ok, Answer::No, Answer::Ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::ui::DefaultButton(c.buttons, c.wanted), c.enter);
    ui.PushEnter();
    EXPECT_EQ(ui.ShowMessageBox("t", "q", c.buttons, Icon::Question, c.wanted), c.enter);
    // The record holds the button actually chosen, not the one asked for: a YesNo box asked for
    // Cancel records Yes.
    EXPECT_EQ(ui.Boxes().back().defaultButton, c.enter);
  }
}

TEST(RecordingUi, KeepsTheTextExactlyAsGiven) {
  plat::ui::RecordingUi ui;
  // The line break is CR LF, which has to survive along with the Korean text.
  const std::string text = "종료시 (Ledgera2,Abacor)백업 기능도 종료 됩니다.\r\n정말로 종료 하시겠습니까?";
  ui.ShowMessageBox("Vaultory", text, Buttons::YesNo, Icon::None);
  EXPECT_EQ(ui.Boxes().at(0).text, text);
}

TEST(RecordingUi, TrayIconRunsTheDefaultItemAndMenuCommands) {
  plat::ui::RecordingUi ui;
  auto tray = ui.CreateTrayIcon("icon.png", "Vaultory서비스");
  ASSERT_EQ(ui.TrayIcons().size(), 1u);
  // This pointer is borrowed from the UI's list. The list is empty once the tray handle is reset,
  // so rec is not used after that point.
  auto* rec = ui.TrayIcons()[0];
  std::vector<int> ran;
  tray->OnCommand([&](int id) { ran.push_back(id); });
  EXPECT_FALSE(rec->DoubleClick());  // no menu yet
  // The third field marks a separator. The last argument names the item a double click runs, here
  // 32776.
  tray->SetMenu({{32776, "열기"}, {32775, "선택백업"}, {0, "", true}, {32772, "종료"}}, 32776);
  EXPECT_TRUE(rec->DoubleClick());
  EXPECT_TRUE(rec->Choose(32772));
  EXPECT_FALSE(rec->Choose(0));      // a separator is not a command
  EXPECT_FALSE(rec->Choose(12345));  // not in the menu
  // Only the two accepted actions ran the callback, in the order they were made; the refused ones
  // added nothing.
  EXPECT_EQ(ran, (std::vector<int>{32776, 32772}));
  EXPECT_EQ(rec->Tooltip(), "Vaultory서비스");
  tray->SetVisible(false);
  EXPECT_FALSE(rec->Visible());
  tray.reset();
  EXPECT_TRUE(ui.TrayIcons().empty());
}

TEST(RecordingUi, PopupRecordsItsMovesAndReportsClicksAndHover) {
  plat::ui::RecordingUi ui;
  // The first rectangle is the whole screen, the second the work area, which is 40 pixels shorter.
  ui.SetScreen({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}});
  EXPECT_EQ(ui.Screen().workArea.height, 1040);
  auto popup = ui.CreatePopupHost();
  auto* rec = ui.Popups().at(0);
  int clicks = 0, paints = 0;
  std::vector<bool> hovers;
  popup->OnClick([&] { ++clicks; });
  popup->OnHover([&](bool in) { hovers.push_back(in); });
  // The recording UI has nothing to draw on, so paint handlers must cope with a null device
  // context here.
  popup->OnPaint([&](void* dc) {
    EXPECT_EQ(dc, nullptr);
    ++paints;
  });
  // The popup starts flush right (1680 + 240 = 1920) with its top at the work area's bottom edge,
  // then moves up two pixels. Both positions must appear in the history, while Bounds gives the
  // last one.
  popup->SetBounds({1680, 1040, 240, 125});
  popup->SetBounds({1680, 1038, 240, 125});
  popup->Show();
  popup->Redraw();
  EXPECT_TRUE(popup->Visible());
  rec->Hover(true);
  rec->Hover(false);
  rec->Click();
  popup->Hide();
  EXPECT_FALSE(popup->Visible());
  EXPECT_EQ(rec->BoundsHistory().size(), 2u);
  EXPECT_EQ(popup->Bounds(), (plat::ui::Rect{1680, 1038, 240, 125}));
  EXPECT_EQ(clicks, 1);
  // Show and Redraw together produce a single paint in this sequence.
  EXPECT_EQ(paints, 1);
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST(RecordingUi, IsTheDefaultUntilAnotherIsInstalled) {
  // The reference is taken first, so that the last check can tell that the very same object comes
  // back.
  auto& fallback = plat::ui::DefaultUi();
  EXPECT_NE(dynamic_cast<plat::ui::RecordingUi*>(&fallback), nullptr);
  plat::ui::RecordingUi mine;
  plat::ui::SetDefaultUi(&mine);
  EXPECT_EQ(&plat::ui::DefaultUi(), &mine);
  // Passing null restores the built-in UI. It has to happen before mine goes out of scope, or the
  // default would point at a destroyed object.
  plat::ui::SetDefaultUi(nullptr);
  EXPECT_EQ(&plat::ui::DefaultUi(), &fallback);
}

}  // namespace
