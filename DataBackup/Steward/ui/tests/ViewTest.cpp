// The agent's windows on a display (the suite runs under xvfb-run): each opened by the real code,
// photographed into build/artefacts/steward_ui/, and checked by what it must show: the popup at its
// computed place, the chart's bars in their colours at their computed places, Korean text drawn
// with the font (not boxes), the login dialog typed into and submitted to the fixture server.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/uiaction.h>

#include <filesystem>

#include <fmt/format.h>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Steward/ui/LoginDialogView.h"
#include "DataBackup/Steward/ui/SplashScreenView.h"
#include "DataBackup/Steward/ui/StewardArt.h"
#include "DataBackup/Steward/ui/SystemOffDialogView.h"
#include "DataBackup/Steward/ui/TaskbarNotifierView.h"
#include "DataBackup/Steward/ui/TrayMenu.h"
#include "common/InstallFolder.h"
#include "common/U_Static.h"
#include "platform/loop.h"
#include "platform/winpath.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"
#include "testing/backupserver/BackupServer.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/wxtest/WxTest.h"

namespace {

using namespace std::chrono_literals;
using namespace steward::ui;
using testing_support::wx::RunUntil;

void RunWxFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  RunUntil([until] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

// The window as the screen shows it, saved as the artefact steward_ui_<name>.png.
wxImage Shot(wxWindow* window, const std::string& name) {
  auto path = testing_support::wx::Screenshot(window, "steward_ui_" + name);
  wxImage img;
  if (path.empty() || !img.LoadFile(wxString(path.string()), wxBITMAP_TYPE_PNG)) {
    ADD_FAILURE() << "no screenshot of " << name;
    return wxImage(std::max(1, window->GetSize().x), std::max(1, window->GetSize().y));
  }
  return img;
}

struct Diff {
  long differing = 0;  // pixels that differ by more than the tolerance in a channel
  long inked = 0;      // pixels of `b` that differ from its first pixel (how much is drawn)
};
Diff Compare(const wxImage& a, const wxImage& b, int tolerance = 24) {
  Diff d;
  const int w = std::min(a.GetWidth(), b.GetWidth()), h = std::min(a.GetHeight(), b.GetHeight());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (std::abs(a.GetRed(x, y) - b.GetRed(x, y)) > tolerance ||
          std::abs(a.GetGreen(x, y) - b.GetGreen(x, y)) > tolerance ||
          std::abs(a.GetBlue(x, y) - b.GetBlue(x, y)) > tolerance)
        ++d.differing;
      if (b.GetRed(x, y) != b.GetRed(0, 0) || b.GetGreen(x, y) != b.GetGreen(0, 0) ||
          b.GetBlue(x, y) != b.GetBlue(0, 0))
        ++d.inked;
    }
  }
  return d;
}

// Text drawn on white in a font, as a picture.
wxImage Rendered(const wxString& text, const wxFont& font, wxSize size) {
  wxBitmap bmp(size.x, size.y, 24);
  wxMemoryDC dc(bmp);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  dc.SetFont(font);
  dc.SetTextForeground(*wxBLACK);
  dc.DrawText(text, 0, 0);
  dc.SelectObject(wxNullBitmap);
  return bmp.ConvertToImage();
}

// Korean text drawn in the Nanum faces looks nothing like the same number of missing-glyph boxes.
void ExpectHangulGlyphs(const wxString& text, const wxFont& font) {
  wxSize size(600, 40);
  wxImage hangul = Rendered(text, font, size);
  wxString boxes;
  for (size_t i = 0; i < text.length(); ++i) boxes += (text[i] == ' ' ? wxUniChar(' ') : wxUniChar(0xE000 + i));
  wxImage tofu = Rendered(boxes, font, size);
  Diff d = Compare(hangul, tofu, 0);
  EXPECT_GT(d.differing, 200) << "the font draws boxes for " << text.utf8_string();
  EXPECT_TRUE(wxFont(font).GetFaceName().StartsWith("Nanum")) << font.GetFaceName().utf8_string();
}

wxRect ScreenRectOf(wxWindow* w) { return wxRect(w->GetScreenPosition(), w->GetSize()); }

// One loop for the program, inside wx's (as in the agent).
class Views : public testing_support::wx::WxTest {
 protected:
  void SetUp() override {
    testing_support::wx::WxTest::SetUp();
    static plat::wx::LoopBridge bridge(Loop());
  }
  static plat::Loop& Loop() {
    static plat::Loop loop;
    return loop;
  }
  plat::Loop& loop_ = Loop();
  plat::wx::WxUi wxui_;
};

TEST_F(Views, PopupSlidesToItsComputedPlaceAndDrawsKoreanText) {
  CTaskbarNotifier popup(loop_, wxui_);
  TaskbarNotifierView view(popup);
  popup.SetTextColours(vo::RGB(80, 80, 80), vo::RGB(80, 80, 80));
  const std::string text = "백업이 완료되었습니다.\r\n(문서 폴더 12.06M)";
  popup.Show(text, 0);
  ASSERT_TRUE(RunUntil([&] { return popup.GetState() == CTaskbarNotifier::kWaiting; }, 5s));

  // The place computed from the display's work area, and the window really there.
  wxRect work = wxDisplay(0u).GetClientArea();
  wxRect screen = wxDisplay(0u).GetGeometry();
  auto g = CTaskbarNotifier::Layout({{screen.x, screen.y, screen.width, screen.height},
                                     {work.x, work.y, work.width, work.height}},
                                    240, 125);
  auto* win = static_cast<wxWindow*>(popup.Host()->NativeWindow());
  RunUntil([&] { return win->GetScreenPosition() == wxPoint(g.shownX, g.shownY); }, 2s);
  EXPECT_EQ(win->GetScreenPosition(), wxPoint(g.shownX, g.shownY));
  EXPECT_EQ(win->GetSize(), wxSize(240, 125));
  RunWxFor(300ms);
  wxRect placed(g.shownX, g.shownY, 240, 125);
  wxImage shot = Shot(win, "popup");

  // What the screen shows at that place is the popup as drawn: skin and text.
  wxBitmap expected(240, 125, 24);
  {
    wxMemoryDC dc(expected);
    view.Paint(dc);
  }
  wxImage want = expected.ConvertToImage();
  Diff d = Compare(shot, want);
  EXPECT_LT(d.differing, 240 * 125 / 20) << "the screen does not show the popup at its place";
  // The text area holds drawn text (not the bare skin).
  wxImage bare = art::PopupSkin().GetSubImage(wxRect(10, 70, 220, 55));
  EXPECT_GT(Compare(shot.GetSubImage(wxRect(10, 70, 220, 55)), bare, 40).differing, 150);
  ExpectHangulGlyphs(wxString::FromUTF8("백업이 완료되었습니다."), art::PointFont("굴림", 9));

  // A click hides it at once.
  wxUIActionSimulator sim;
  sim.MouseMove(placed.x + 120, placed.y + 90);
  RunWxFor(100ms);
  sim.MouseClick();
  EXPECT_TRUE(RunUntil([&] { return popup.GetState() == CTaskbarNotifier::kHidden; }, 3s));
  EXPECT_FALSE(win->IsShown());
}

// A run whose two jobs failed: a line for the notice and one for each job's reason. The popup
// grows to hold them, and every line is drawn whole on the screen (none cut, none left out).
TEST_F(Views, PopupGrowsSoThatEveryLineOfItsTextIsDrawn) {
  CTaskbarNotifier popup(loop_, wxui_);
  TaskbarNotifierView view(popup);
  popup.SetTextColours(vo::RGB(80, 80, 80), vo::RGB(80, 80, 80));
  const std::string text =
      "즉시백업 실패 잠시 후\n\r다시시도 하세요.\n\r문서 폴더: 읽을 수 없는 파일이 있습니다. (12개 누락)"
      "\n\r사진: 읽을 수 없는 폴더가 있습니다.";
  popup.Show(text, 0);
  ASSERT_TRUE(RunUntil([&] { return popup.GetState() == CTaskbarNotifier::kWaiting; }, 5s));
  auto* win = static_cast<wxWindow*>(popup.Host()->NativeWindow());

  wxBitmap probe(1, 1, 24);
  wxMemoryDC pdc(probe);
  pdc.SetFont(art::PointFont("굴림", 9));
  const int lineHeight = pdc.GetCharHeight();
  auto lines = WrapText(pdc, wxString::FromUTF8(text), 220, 100);
  ASSERT_GE(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_FALSE(l.EndsWith("...")) << l.utf8_string();
  const int height = 70 + int(lines.size()) * lineHeight;
  EXPECT_GE(popup.Height(), height);
  // Where the window stands: its bottom on the work area's, as a popup of the skin's size.
  wxRect work = wxDisplay(0u).GetClientArea();
  RunUntil([&] { return win->GetSize().y == popup.Height(); }, 2s);
  EXPECT_EQ(win->GetSize(), wxSize(240, popup.Height()));
  RunUntil([&] { return win->GetScreenPosition().y + win->GetSize().y == work.GetBottom() + 1; }, 2s);
  EXPECT_EQ(win->GetScreenPosition().y + win->GetSize().y, work.GetBottom() + 1);
  RunWxFor(300ms);
  wxImage shot = Shot(win, "popup_failed_jobs");
  ASSERT_GE(shot.GetHeight(), height);

  // Each line's band holds its text, and the popup is the skin and text as drawn.
  wxImage bare = art::PopupSkin(popup.Height());
  for (size_t i = 0; i < lines.size(); ++i) {
    wxRect band(10, 70 + int(i) * lineHeight, 220, lineHeight);
    EXPECT_GT(Compare(shot.GetSubImage(band), bare.GetSubImage(band), 40).differing, 40)
        << "line " << i << " not drawn: " << lines[i].utf8_string();
  }
  wxBitmap expected(240, popup.Height(), 24);
  {
    wxMemoryDC dc(expected);
    view.Paint(dc);
  }
  EXPECT_LT(Compare(shot, expected.ConvertToImage()).differing, 240 * popup.Height() / 20);
  // The last text of the third line, the count of files left out, is on the screen: its right end
  // is where the centred line ends.
  const int w3 = pdc.GetTextExtent(lines[2]).x;
  const int right = 10 + (220 - w3) / 2 + w3;
  wxRect tail(right - 24, 70 + 2 * lineHeight, 24, lineHeight);
  EXPECT_GT(Compare(shot.GetSubImage(tail), bare.GetSubImage(tail), 40).differing, 10) << "the line's end is cut";

  // A short text again: back to the skin's size.
  popup.Show("백업 취소 되었습니다.", 0);
  RunUntil([&] { return win->GetSize().y == 125; }, 2s);
  EXPECT_EQ(popup.Height(), 125);
  EXPECT_EQ(win->GetSize(), wxSize(240, 125));
  popup.Hide();
}

TEST_F(Views, PopupTextBreaksAtWordsAndEndsInAnEllipsis) {
  wxBitmap bmp(240, 125, 24);
  wxMemoryDC dc(bmp);
  dc.SetFont(art::PointFont("굴림", 9));
  const int width = 220, lineHeight = dc.GetCharHeight();
  // Two lines fit; the CR LF of the agent's texts breaks a line.
  auto two = WrapText(dc, wxString::FromUTF8("서버연결 실패하였습니다.\n\r 잠시후 다시시도 합니다"), width, 3);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].utf8_string(), "서버연결 실패하였습니다.");
  // Too much text: at most the lines that fit, each within the width, the last one cut with "...".
  wxString longText;
  for (int i = 0; i < 40; ++i) longText += wxString::FromUTF8("백업 완료 ");
  const int maxLines = 55 / lineHeight;
  auto cut = WrapText(dc, longText, width, maxLines);
  ASSERT_EQ(int(cut.size()), maxLines);
  for (const auto& l : cut) EXPECT_LE(dc.GetTextExtent(l).x, width) << l.utf8_string();
  EXPECT_TRUE(cut.back().EndsWith("...")) << cut.back().utf8_string();
  // A word wider than the line is broken between characters.
  auto word = WrapText(dc, wxString('W', 80), width, 10);
  EXPECT_GT(word.size(), 1u);
  for (const auto& l : word) EXPECT_LE(dc.GetTextExtent(l).x, width);
}

struct Events : SystemOffEvents {
  void WriteBackupLog(int type, const std::string& text, int error) override { log.push_back(text); }
  void SendBackupLogs() override { ++sent; }
  std::vector<std::string> log;
  int sent = 0;
};

TEST_F(Views, ShutdownDialogShowsTheBarsInTheirColoursAndTakesEnter) {
  std::vector<DailyBackupSize> days;
  for (int d = 16; d >= 8; --d) days.push_back({fmt::format("202612{:02d}", d), d % 4 ? 1 : 0, int64_t(d) * 7340032});
  Events events;
  std::vector<SystemOffChoice> choices;
  CSystemOffDlg* dlg = OpenSystemOffDialog(nullptr, "2026-12-16 21:00", days, events,
                                           [&](SystemOffChoice c) { choices.push_back(c); });
  ASSERT_TRUE(RunUntil([&] { return dlg->IsShownOnScreen(); }, 3s));
  RunWxFor(400ms);
  wxRect rect = ScreenRectOf(dlg);
  wxImage shot = Shot(dlg, "shutdown_dialog");

  CBarChart& chart = dlg->Chart();
  const BarChartModel& m = chart.Model();
  ASSERT_EQ(m.Bars().size(), 9u);
  EXPECT_EQ(m.Bars().front().label, "12-08");
  wxPoint origin = chart.GetScreenPosition() - rect.GetPosition();
  for (size_t i = 0; i < m.Bars().size(); ++i) {
    auto l = m.Layout(i);
    SCOPED_TRACE(i);
    ASSERT_GT(l.height, 4);
    auto cols = BarChartModel::ColumnColours(m.Bars()[i].colour);
    for (int j : {5, 25, 35}) {
      int x = origin.x + l.x + j, y = origin.y + l.y + l.height / 2;
      vo::Rgb want = cols[j - 1];
      EXPECT_EQ(vo::RGB(shot.GetRed(x, y), shot.GetGreen(x, y), shot.GetBlue(x, y)), want) << "column " << j;
    }
    // Between the bars: the chart's white.
    int gx = origin.x + l.x + BarChartModel::kBarWidth + 8, gy = origin.y + l.y + l.height / 2;
    EXPECT_EQ(vo::RGB(shot.GetRed(gx, gy), shot.GetGreen(gx, gy), shot.GetBlue(gx, gy)), vo::RGB(255, 255, 255));
  }
  // Failed days are red, the others green.
  EXPECT_EQ(m.Bars()[4].colour, vo::RGB(255, 0, 0));  // 12-12

  // The headline in the coloured static, drawn with a Korean font.
  U_Static& head = dlg->Headline();
  EXPECT_EQ(head.GetLabel().utf8_string(), "2026-12-16 21:00 백업 하였습니다.");
  EXPECT_EQ(head.Style().font, (vo::FontDesc{"굴림", 16, 700}));
  EXPECT_NEAR(head.GetFont().GetPixelSize().y, 16, 1);
  EXPECT_EQ(head.GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  ExpectHangulGlyphs(head.GetLabel(), head.GetFont());
  wxPoint hp = head.GetScreenPosition() - rect.GetPosition();
  wxImage headShot = shot.GetSubImage(wxRect(hp, head.GetSize()));
  wxImage white(head.GetSize().x, head.GetSize().y);
  white.SetRGB(wxRect(white.GetSize()), 255, 255, 255);
  EXPECT_GT(Compare(headShot, white, 40).differing, 300)
      << "no headline text on the screen";

  // The tooltip of a bar.
  wxUIActionSimulator sim;
  auto l3 = m.Layout(3);
  wxPoint over = chart.GetScreenPosition() + wxPoint(l3.x + 20, l3.y + l3.height / 2);
  sim.MouseMove(over);
  RunWxFor(100ms);
  sim.MouseMove(over + wxPoint(2, 1));
  EXPECT_TRUE(RunUntil([&] { return chart.Tip()->IsShown(); }, 3s));
  EXPECT_EQ(chart.Tip()->Text().utf8_string(), m.TooltipText(3));
  RunWxFor(200ms);
  Shot(dlg, "shutdown_dialog_tooltip");

  // A shorter text in the transparent static leaves no trace of the longer one.
  head.SetLabel("X");
  RunWxFor(200ms);
  wxImage after = Shot(&head, "shutdown_headline_changed");
  long stray = 0;
  for (int y = 0; y < after.GetHeight(); ++y)
    for (int x = 40; x < after.GetWidth(); ++x)
      if (after.GetRed(x, y) < 200) ++stray;
  EXPECT_EQ(stray, 0);

  // Enter anywhere backs up and then powers off.
  sim.MouseMove(rect.x + 300, rect.y + 60);
  RunWxFor(100ms);
  sim.Char(WXK_RETURN);
  EXPECT_TRUE(RunUntil([&] { return !choices.empty(); }, 3s));
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0], SystemOffChoice::BackupThenShutdown);
  EXPECT_EQ(events.log, (std::vector<std::string>{"백업후 종료 동작"}));
  EXPECT_EQ(events.sent, 1);
  EXPECT_TRUE(RunUntil([&] { return !dlg->IsShown(); }, 2s));
  dlg->Destroy();
}

TEST_F(Views, SplashIsShapedAndDrawsItsText) {
  CSplashScreenEx splash(loop_, wxui_);
  ASSERT_TRUE(splash.Create());
  SplashScreenView view(splash);
  splash.SetText("VaultoryDB 생성중입니다. 40%");
  splash.Show();
  auto* win = static_cast<wxWindow*>(splash.Host()->NativeWindow());
  ASSERT_TRUE(RunUntil([&] { return win->IsShownOnScreen() && !splash.Fading(); }, 3s));
  RunWxFor(300ms);
  plat::ui::Rect b = splash.Bounds();
  wxRect work = wxDisplay(0u).GetClientArea();
  EXPECT_EQ(b.x, work.x + (work.width - 343) / 2);
  EXPECT_EQ(win->GetScreenPosition(), wxPoint(b.x, b.y));
  wxImage shot = Shot(win, "splash");
  // The cut-away corner shows what is behind (never the magenta of the skin); the middle is the panel.
  EXPECT_FALSE(shot.GetRed(0, 0) == 255 && shot.GetGreen(0, 0) == 0 && shot.GetBlue(0, 0) == 255);
  wxBitmap expected(343, 82, 24);
  {
    wxMemoryDC dc(expected);
    view.Paint(dc);
  }
  wxImage want = expected.ConvertToImage();
  const wxRect inner(20, 10, 300, 62);
  EXPECT_LT(Compare(shot.GetSubImage(inner), want.GetSubImage(inner)).differing, 300 * 62 / 20);
  // The text really drawn: the text's middle differs from the bare skin.
  wxImage bare = art::SplashSkin();
  const wxRect textArea(80, 30, 200, 22);
  EXPECT_GT(Compare(shot.GetSubImage(textArea), bare.GetSubImage(textArea), 40).differing, 150);
  ExpectHangulGlyphs(wxString::FromUTF8("VaultoryDB 생성중입니다."), art::PointFont("굴림체", 10));
  splash.Hide();
  EXPECT_TRUE(RunUntil([&] { return splash.Ended(); }, 3s));
  EXPECT_FALSE(win->IsShown());
}

// The login service of the test: the backup-server client on the fixture server.
struct RelaycallLogin : LoginService {
  std::string Login(const std::string& id, const std::string& pw) override {
    replies.push_back(client.Login(id, pw, "D", "1"));
    return replies.back();
  }
  CRelaycall client;
  std::vector<std::string> replies;
};

void TypeInto(wxWindow* field, const char* text) {
  wxUIActionSimulator sim;
  wxRect r = ScreenRectOf(field);
  sim.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
  RunWxFor(50ms);
  sim.MouseClick();
  RunUntil([&] { return wxWindow::FindFocus() == field; }, 2s);
  sim.Text(text);
  RunWxFor(100ms);
}

TEST_F(Views, LoginDialogTypedIntoLogsInOnTheFixtureServer) {
  testing_support::ScopedMachineRoot root;
  plat::winpath::SetDrive('C', root.Folder("drive_c"));
  std::filesystem::create_directories(root.Folder("drive_c") / "Vaultory");
  vo::WriteInstallPath("C:\\Vaultory");
  relaycall::ResetProcessCachesForTest();
  backupserver::BackupServer server;
  ASSERT_NO_THROW(server.Start()) << "the fixture backup server did not start";
  server.InstallHostMap();
  backupserver::Account account;
  account.userId = "user01";
  account.password = "pw01";
  server.AddAccount(account);

  plat::ui::RecordingUi boxes;  // the dialog's message boxes, answered and recorded
  RelaycallLogin service;
  LoginDialogView view(boxes);
  int shown = 0;
  std::vector<std::string> idsShown;
  CVoLoginDlg* current = nullptr;
  auto since = std::chrono::steady_clock::now();
  view.OnShown([&](CVoLoginDlg& dlg) {
    ++shown;
    idsShown.push_back(dlg.UserField()->GetValue().utf8_string());
    EXPECT_TRUE(RunUntil([&] { return dlg.IsShownOnScreen(); }, 3s));
    RunWxFor(300ms);
    wxUIActionSimulator sim;
    if (shown == 1) {
      EXPECT_TRUE(dlg.SaveIdBox()->GetValue());
      EXPECT_TRUE(dlg.AutoLoginBox()->GetValue());
      TypeInto(dlg.UserField(), "user01");
      EXPECT_EQ(dlg.UserField()->GetValue(), "user01");
      sim.Char(WXK_RETURN);  // no password yet: the box, and the dialog stays
      RunWxFor(200ms);
      TypeInto(dlg.PasswordField(), "wrong");
      Shot(&dlg, "login_dialog");
      sim.Char(WXK_RETURN);
    } else {
      TypeInto(dlg.PasswordField(), "pw01");
      wxRect cb = ScreenRectOf(dlg.AutoLoginBox());
      sim.MouseMove(cb.x + 8, cb.y + cb.height / 2);
      RunWxFor(50ms);
      sim.MouseClick();
      RunUntil([&] { return !dlg.AutoLoginBox()->GetValue(); }, 2s);
      Shot(&dlg, "login_dialog_again");
      wxRect lb = ScreenRectOf(dlg.LoginButton());
      sim.MouseMove(lb.x + lb.width / 2, lb.y + lb.height / 2);
      RunWxFor(50ms);
      sim.MouseClick();
    }
    // The last action ends the dialog in its own loop (a loop run here would take its end).
    current = &dlg;
    since = std::chrono::steady_clock::now();
  });
  // A dialog still up long after the last action is closed, so the test ends either way.
  wxTimer guard;
  guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (current != nullptr && current->IsModal() && std::chrono::steady_clock::now() - since > 8s) {
      ADD_FAILURE() << "the dialog did not end";
      current->EndModal(wxID_CANCEL);
      current = nullptr;
    }
  });
  guard.Start(200);
  auto result = RunLoginDialog(view, service, boxes, "");
  guard.Stop();

  ASSERT_EQ(shown, 2);
  EXPECT_EQ(idsShown, (std::vector<std::string>{"", "user01"}));
  auto recorded = boxes.Boxes();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].text, "패스워드를 입력하세요.");
  EXPECT_EQ(recorded[1].text, "잘못된 비밀번호 입니다.");
  ASSERT_EQ(service.replies.size(), 2u);
  EXPECT_EQ(service.replies[0].substr(0, 4), "#110");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->userId, "user01");
  EXPECT_EQ(result->password, "pw01");
  EXPECT_TRUE(result->saveId);
  EXPECT_FALSE(result->autoLogin);
  EXPECT_EQ(result->loginLevel, 20);
  EXPECT_EQ(server.RequestsFor("QvCert.aspx").empty() && server.Requests().empty(), false);
  EXPECT_TRUE(server.Violations().empty());
  server.Stop();
}

TEST_F(Views, TrayIconWithItsMenu) {
  std::string icon = std::string(VAULTORY_BINARY_DIR) + "/bin/Steward.png";
  ASSERT_TRUE(std::filesystem::exists(icon)) << "the build draws the icon";
  wxImage img(wxString(icon), wxBITMAP_TYPE_PNG);
  ASSERT_TRUE(img.IsOk());
  EXPECT_EQ(img.GetWidth(), 32);
  img.SaveFile(wxString(std::string(VAULTORY_BINARY_DIR) + "/artefacts/steward_ui_tray_icon.png"), wxBITMAP_TYPE_PNG);
  StewardTray tray(wxui_, icon);  // without a tray host on the test display it shows nothing and fails nothing
  int got = 0;
  tray.OnCommand([&](int id) { got = id; });
  tray.HideIcon();
  tray.OnTaskbarCreated();
  RunWxFor(50ms);
  EXPECT_EQ(got, 0);
}

}  // namespace
