// The installed agent with its windows on a display of the test's own (Xvfb, and a tray host where
// the tray is used), driven as a user and its peers drive it: messages on the bus, real X input.
// Each screenshot (build/artefacts/steward_windows_*.png) is checked by its pixels.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "DataBackup/Steward/tests/long_path.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "platform/bus.h"
#include "platform/lock.h"
#include "testing/xdesk/XDesk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::AgentRig;
using steward_rig::WaitFor;
using testing_support::x::Desk;
using testing_support::x::Image;

constexpr int kScreenW = 1280, kScreenH = 1024;
// The splash in the middle of a screen without panels.
constexpr int kSplashX = (kScreenW - 343) / 2, kSplashY = (kScreenH - 82) / 2;

// The popup at the bottom right of the work area: its skin's blue band, and its text (dark pixels
// on the light lower part).
struct PopupPlace {
  int x = 0, y = 0;
  int Band(const Image& img) const { return img.Count(x + 2, y + 2, 236, 52, {38, 91, 155}, 40); }
  int Text(const Image& img) const { return img.Dark(x + 10, y + 60, 220, 62); }
};
constexpr int kTextPixels = 60;  // the shortest text, "백업 취소 되었습니다.", has about 150

class AgentWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk_.Ok()) << desk_.Error();
    ::setenv("DISPLAY", desk_.Name().c_str(), 1);  // the agent started below shows its windows there
    rig_ = std::make_unique<AgentRig>();
    ASSERT_TRUE(rig_->Install());
  }
  void TearDown() override {
    if (rig_) rig_->StopAgent();
    // Whatever happened, no toolkit assertion reached the agent's log or a dialog.
    if (rig_) {
      EXPECT_EQ(rig_->BackupLog().find("wx assertion"), std::string::npos) << rig_->BackupLog();
    }
    if (desk_.Ok()) {
      EXPECT_FALSE(AssertionBox());
    }
  }
  // The toolkit's assertion dialog ("wxWidgets Debug Alert") on the screen.
  bool AssertionBox() { return desk_.FindWindow("Debug Alert") || desk_.FindWindow("ssertion"); }
  bool StartLoggedIn() {
    rig_->SaveLogin();
    if (!rig_->StartAgent({}, true)) return false;
    return rig_->WaitLog("LoginOk End", 60s);
  }
  PopupPlace Popup() {
    auto wa = desk_.WorkArea();
    return {wa.x + wa.width - 240, wa.y + wa.height - 125};
  }
  // Waits until the popup has slid fully out (its top row at its place, its band drawn); that
  // picture is saved and returned (the last one taken when it never does).
  Image PopupShot(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    Image img;
    PopupPlace p = Popup();
    WaitFor(
        [&] {
          img = desk_.Capture();
          auto top = img.At(p.x + 120, p.y + 1);
          return top.r + top.g + top.b > 0 && p.Band(img) > 3000;
        },
        timeout);
    img.SavePng(testing_support::x::ArtefactDir() / ("steward_windows_" + name + ".png"));
    return img;
  }
  // A click hides the popup at once.
  void ClickPopupAway() {
    PopupPlace p = Popup();
    desk_.Click(p.x + 120, p.y + 90);
    EXPECT_TRUE(WaitFor(
        [&] {
          auto px = desk_.Capture().At(p.x + 120, p.y + 60);
          return px.r + px.g + px.b == 0;
        },
        5s))
        << "the popup did not go on a click";
  }
  std::string Scalar(const std::string& sql) {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    return db.QueryScalar(sql);
  }

  Desk desk_{kScreenW, kScreenH};
  std::unique_ptr<AgentRig> rig_;
};

// Every popup of the agent is drawn: the skin's band and the text, for the server being away at
// the start and for each message of a run's or a restore's end as the engine and the restore
// worker post them.
TEST_F(AgentWindows, PopupsDrawTheirSkinAndText) {
  rig_->Server().Stop();
  rig_->SaveLogin();
  ASSERT_TRUE(rig_->StartAgent({}, true));
  ASSERT_TRUE(rig_->WaitLog("로그인 시도", 30s)) << rig_->BackupLog();
  Image away = PopupShot("popup_server_away");
  EXPECT_GT(Popup().Band(away), 3000) << "no skin on the popup of the unreachable server";
  EXPECT_GT(Popup().Text(away), kTextPixels) << "no text on the popup of the unreachable server";
  ClickPopupAway();

  struct Case {
    const char* name;
    uint32_t message;
    uint64_t wParam;
  };
  const Case cases[] = {
      {"backup_end", steward::kMsgBackupEnd, 1},
      {"backup_failed", steward::kMsgManualBackupFail, 1},
      {"backup_cancelled", steward::kMsgBackupCancel, 0},
      {"restore_end", steward::kMsgRestoreEnd, 0},
      {"restore_failed", steward::kMsgRestoreFail, 0},
      {"restore_cancelled", steward::kMsgRestoreCancel, 0},
      {"schedule_start", steward::kMsgScheduleBackupStart, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::bus::PostToTitle(steward::kAgentTitle, c.message, c.wParam, 0));
    Image img = PopupShot(std::string("popup_") + c.name);
    EXPECT_GT(Popup().Band(img), 3000) << "no skin on the popup";
    EXPECT_GT(Popup().Text(img), kTextPixels) << "no text on the popup";
    ClickPopupAway();
  }
}

// A run whose two jobs fail (a file it cannot read, a folder it cannot read): the popup names each
// job on a line of its own, and grows so that every line is drawn whole, the last one included.
TEST_F(AgentWindows, ThePopupOfSeveralFailedJobsShowsEveryLine) {
  const auto [partialDetail, loopDetail] = steward_test::AddUnreadableJobs(*rig_, rig_->Root());
  ASSERT_GT(partialDetail, 0);
  ASSERT_GT(loopDetail, 0);
  ASSERT_TRUE(StartLoggedIn()) << rig_->BackupLog();
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{partialDetail, 0}, VoBackUp::BackUpList{loopDetail, 0}}, 2);
  ASSERT_TRUE(rig_->WaitUi("popup 즉시백업 실패", 60s)) << rig_->UiRecord() << rig_->BackupLog();

  // The popup stands on the work area's bottom edge; its top is where its column stops being the
  // screen's black.
  const auto wa = desk_.WorkArea();
  const int x = wa.x + wa.width - 240, bottom = wa.y + wa.height;
  Image img;
  int top = bottom, before = -1;
  // Until it has slid out fully: the same top in two pictures a moment apart.
  WaitFor(
      [&] {
        before = top;
        std::this_thread::sleep_for(100ms);
        img = desk_.Capture();
        top = bottom;
        while (top > wa.y) {
          auto px = img.At(x + 120, top - 1);
          if (px.r + px.g + px.b == 0) break;
          --top;
        }
        return top == before && bottom - top > 125 && img.Count(x + 2, top + 2, 236, 52, {38, 91, 155}, 40) > 3000;
      },
      10s);
  img.SavePng(testing_support::x::ArtefactDir() / "steward_windows_popup_failed_jobs.png");
  const int height = bottom - top;
  EXPECT_GT(height, 125) << "the popup did not grow for its lines";
  // Text down to its last line (each line of text is dark pixels on the light lower part), and
  // every line band from the first to the last holds text.
  std::vector<int> inked;
  for (int y = top + 70; y < bottom - 2; ++y) inked.push_back(img.Dark(x + 10, y, 220, 1));
  int lastInked = -1, blankRun = 0, longestBlank = 0;
  for (int i = 0; i < int(inked.size()); ++i) {
    if (inked[i] > 0) {
      if (lastInked >= 0) longestBlank = std::max(longestBlank, blankRun);
      lastInked = i;
      blankRun = 0;
    } else {
      ++blankRun;
    }
  }
  EXPECT_GT(lastInked, 55) << "no text below the skin's three lines";
  EXPECT_LT(longestBlank, 12) << "a line of the text is missing";
  EXPECT_GE(int(inked.size()) - lastInked, 2) << "the last line is cut at the bottom";
}

// A snapshot newer than the local state is loaded at the login while the splash shows: it is on
// the screen, skin and text, while the rebuild runs on the loop's thread (made long enough to
// be seen by many run rows), and gone afterwards.
TEST_F(AgentWindows, SplashShowsWhileTheRebuildRuns) {
  fs::path data = rig_->Root() / "data";
  fs::create_directories(data);
  std::ofstream(data / "note.txt") << "note\n";
  ASSERT_GT(rig_->AddFolderJob("data", data), 0);
  constexpr int kRuns = 200000;
  {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    SQLite::InTransaction(db, [&] {
      db.Exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(kRuns) +
              ") insert into BACKUP_START_LOG_DETAIL (Seq, StartSeq, JobSeq, JobDetailSeq, Result) "
              "select i, 1, 1, 1, 1 from n");
    });
  }
  ASSERT_TRUE(rig_->UploadSnapshot());
  {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    db.Exec("delete from BACKUP_START_LOG_DETAIL");
    db.Exec("delete from TABLE_SYNC");
  }
  rig_->SaveLogin();
  ASSERT_TRUE(rig_->StartAgent({}, true));
  ASSERT_TRUE(rig_->WaitLog("CheckSyncTable DB Insert", 60s)) << rig_->BackupLog();
  Image img;
  auto skin = [&] { return img.Count(kSplashX + 60, kSplashY + 6, 270, 70, {35, 83, 142}, 40); };
  auto text = [&] { return img.Count(kSplashX + 60, kSplashY + 10, 270, 60, {255, 255, 255}, 60); };
  bool seen = false, rebuilding = true;
  while (!seen && rebuilding) {
    rebuilding = rig_->BackupLog().find("CheckSyncTable End") == std::string::npos;
    img = desk_.Capture();
    seen = skin() > 5000 && text() > 80;
  }
  desk_.Shot("steward_windows_splash_during_rebuild");
  EXPECT_TRUE(seen) << "the splash was not on the screen while the rebuild ran";

  ASSERT_TRUE(rig_->WaitLog("LoginOk End", 60s)) << rig_->BackupLog();
  EXPECT_EQ(Scalar("select count(*) from BACKUP_JOB where Del=0"), "1") << "the job in use here stays in use";
  EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG_DETAIL"), std::to_string(kRuns));
  EXPECT_TRUE(WaitFor(
      [&] {
        img = desk_.Capture();
        return skin() < 100;
      },
      5s))
      << "the splash stayed after the rebuild";
}

// The tray icon's menu opens on a right click in a real tray host, with no toolkit assertion (its
// command numbers are above wx's limit for ids), and its items run their commands: the full
// backup asked for while a backup runs says that it waits, in the popup.
TEST_F(AgentWindows, TrayMenuOpensAndRunsItsItems) {
  ASSERT_TRUE(desk_.StartTray()) << desk_.Error();
  ASSERT_TRUE(rig_->RecordPowerRequests());
  fs::path data = rig_->Root() / "data";
  fs::create_directories(data);
  {
    std::mt19937 rng(5);
    std::string bytes(96u << 20, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(data / "big.bin", std::ios::binary) << bytes;
  }
  int detail = rig_->AddFolderJob("data", data);
  ASSERT_GT(detail, 0);
  ASSERT_TRUE(StartLoggedIn()) << rig_->BackupLog();
  std::vector<testing_support::x::WindowInfo> icons;
  ASSERT_TRUE(WaitFor([&] { return !(icons = desk_.TrayIcons()).empty(); }, 10s)) << "no icon in the tray";
  const int ix = icons[0].x + icons[0].width / 2, iy = icons[0].y + icons[0].height / 2;

  Image before = desk_.Capture();
  const int mx = std::max(0, ix - 300), my = std::max(0, iy - 400);
  auto changed = [&](const Image& now) {
    int n = 0;
    for (int y = my; y < iy - 10; ++y)
      for (int x = mx; x < std::min(kScreenW, ix + 300); ++x) {
        auto a = before.At(x, y), b = now.At(x, y);
        n += (a.r != b.r || a.g != b.g || a.b != b.b) ? 1 : 0;
      }
    return n;
  };
  desk_.Click(ix, iy, 3);
  Image menu;
  EXPECT_TRUE(WaitFor(
      [&] {
        menu = desk_.Capture();
        return changed(menu) > 5000;
      },
      5s))
      << "no menu on the right click";
  std::this_thread::sleep_for(300ms);
  menu = desk_.Shot("steward_windows_tray_menu");
  EXPECT_FALSE(AssertionBox()) << "a toolkit assertion box is up";
  EXPECT_EQ(rig_->BackupLog().find("wx assertion"), std::string::npos) << rig_->BackupLog();
  desk_.Key("Escape");

  // A backup that takes a while, then "전체백업 실행", the menu's third item.
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
  ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG") == "1"; }, 30s));
  desk_.Click(ix, iy, 3);
  std::this_thread::sleep_for(700ms);
  for (int i = 0; i < 3; ++i) desk_.Key("Down");
  desk_.Key("Return");
  EXPECT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_LOG where Log='전체백업 시작 합니다.'") == "1"; },
                      10s))
      << "the item did not run its command";
  Image img = PopupShot("tray_full_backup_while_running");
  EXPECT_GT(Popup().Band(img), 3000) << "no popup for the full backup that waits";
  EXPECT_GT(Popup().Text(img), kTextPixels) << "no text on the popup";

  // "백업 후 컴퓨터 끄기", the fourth item, while the run still goes: the engine cancels the request,
  // and the popup says so rather than promising a power-off.
  ASSERT_EQ(Scalar("select Result from BACKUP_START_LOG order by Seq desc limit 1"), "-1")
      << "the run ended before this step";
  desk_.Click(ix, iy, 3);
  std::this_thread::sleep_for(700ms);
  for (int i = 0; i < 4; ++i) desk_.Key("Down");
  desk_.Key("Return");
  EXPECT_TRUE(WaitFor(
      [&] {
        return Scalar("select count(*) from BACKUP_LOG where Log='현재 백업 진행중 입니다. 백업후 컴퓨터 종료 취소 "
                      "되었습니다.'") == "1";
      },
      10s))
      << "the engine did not cancel the request";
  EXPECT_TRUE(rig_->WaitUi("popup 현재 백업 진행중 입니다.\\r\\n백업후 컴퓨터 종료 취소 되었습니다.", 10s))
      << rig_->UiRecord();
  EXPECT_EQ(rig_->UiRecord().find("완료후 컴퓨터 종료"), std::string::npos) << rig_->UiRecord();
  img = PopupShot("tray_backup_shutdown_while_running");
  EXPECT_GT(Popup().Text(img), kTextPixels) << "no text on the popup";
  EXPECT_EQ(rig_->PowerRequests(), "") << "a power request was made";

  // "전체백업 실행" again in the QOR edition, the run still going: the request is taken, and no
  // notice is shown, as for every notice of that edition.
  ASSERT_EQ(Scalar("select Result from BACKUP_START_LOG order by Seq desc limit 1"), "-1")
      << "the run ended before this step";
  steward::OpenAgentDb(steward::LocalDb::Service)
      .Exec("insert or replace into BACKUP_CONFIG (Key,Value) values ('PRO_TYPE','QOR')");
  const std::string waits = "popup 현재 백업 진행중 입니다.\\r\\n전체백업은 백업 완료후 시작합니다.";
  auto count = [&](const std::string& text) {
    const std::string all = rig_->UiRecord();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(count(waits), 1) << rig_->UiRecord();
  ClickPopupAway();
  // The item by the mouse: the menu is what changed on the screen, its third item 65 pixels below
  // its top.
  const Image plain = desk_.Capture();
  desk_.Click(ix, iy, 3);
  int top = -1, left = -1;
  EXPECT_TRUE(WaitFor(
      [&] {
        const Image now = desk_.Capture();
        for (int y = my; y < iy - 10 && top < 0; ++y)
          for (int x = mx; x < std::min(kScreenW, ix + 300); ++x) {
            auto a = plain.At(x, y), b = now.At(x, y);
            if (a.r != b.r || a.g != b.g || a.b != b.b) {
              top = y;
              left = x;
              break;
            }
          }
        return top >= 0;
      },
      5s))
      << "no menu on the right click";
  std::this_thread::sleep_for(300ms);
  desk_.MoveTo(left + 60, top + 65);
  std::this_thread::sleep_for(200ms);
  desk_.Shot("steward_windows_tray_menu_qor");
  desk_.Click(left + 60, top + 65);
  // The request's log line, kept here until it has gone to the backup server.
  auto fullBackups = [&] {
    int n = std::stoi(Scalar("select count(*) from BACKUP_LOG where Log='전체백업 시작 합니다.'"));
    for (auto& log : rig_->Server().Logs()) n += log["context"] == "전체백업 시작 합니다." ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return fullBackups() == 2; }, 10s)) << "the item did not run its command";
  EXPECT_EQ(count(waits), 1) << "a notice in the QOR edition: " << rig_->UiRecord();
}

// Pixels that differ between two pictures inside a rectangle.
int Differing(const Image& a, const Image& b, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      auto p = a.At(x, y), q = b.At(x, y);
      n += (p.r != q.r || p.g != q.g || p.b != q.b) ? 1 : 0;
    }
  return n;
}

// The login dialog as a keyboard user meets it after the tray's 로그아웃 (whose command runs from
// the tray's menu): Tab goes through the fields, the check boxes and both buttons, each showing
// that it has the focus where it is; the login then keeps the dialog up with a busy sign while the
// server takes its time, and the agent goes on meanwhile (a popup comes up).
TEST_F(AgentWindows, LoginDialogTabsThroughItsControlsAndShowsThatItConnects) {
  ASSERT_TRUE(desk_.StartTray()) << desk_.Error();  // a window manager gives the dialog the focus
  ASSERT_TRUE(StartLoggedIn()) << rig_->BackupLog();
  std::vector<testing_support::x::WindowInfo> icons;
  ASSERT_TRUE(WaitFor([&] { return !(icons = desk_.TrayIcons()).empty(); }, 10s)) << "no icon in the tray";
  desk_.Click(icons[0].x + icons[0].width / 2, icons[0].y + icons[0].height / 2, 3);
  std::this_thread::sleep_for(700ms);
  for (int i = 0; i < 7; ++i) desk_.Key("Down");  // 로그아웃
  desk_.Key("Return");
  auto box = desk_.WaitWindow("Vaultory", 10s, [](const auto& w) { return w.height < 300; });
  ASSERT_TRUE(box.has_value()) << "no logout question";
  desk_.Click(box->x + 8, box->y + 8);
  std::this_thread::sleep_for(300ms);
  desk_.Key("Return");  // Yes
  auto dlg = desk_.WaitWindow("Vaultory", 30s, [](const auto& w) { return w.width == 528 && w.height == 356; });
  ASSERT_TRUE(dlg.has_value()) << "no login dialog";
  const int dx = dlg->x, dy = dlg->y;
  std::this_thread::sleep_for(500ms);
  desk_.Click(dx + 300, dy + 165);  // the ID field
  std::this_thread::sleep_for(300ms);
  Image start = desk_.Shot("steward_windows_login_start");

  struct Stop {
    const char* name;
    int x, y, w, h;  // the control, in the dialog
  };
  const Stop stops[] = {{"user", 200, 150, 220, 30},           {"password", 200, 192, 220, 30},
                        {"save_id", 196, 232, 110, 26},        {"auto_login", 306, 232, 110, 26},
                        {"login_button", 138, 290, 120, 34},   {"cancel_button", 270, 290, 120, 34}};
  Image before = start;
  for (size_t i = 1; i < std::size(stops); ++i) {
    const Stop& stop = stops[i];
    const Stop& left = stops[i - 1];
    SCOPED_TRACE(stop.name);
    desk_.Key("Tab");
    std::this_thread::sleep_for(300ms);
    Image now = desk_.Shot(std::string("steward_windows_login_focus_") + stop.name);
    // The mark comes on the control and leaves the one before; nothing else of the dialog changes.
    const int here = Differing(before, now, dx + stop.x, dy + stop.y, stop.w, stop.h);
    const int there = Differing(before, now, dx + left.x, dy + left.y, left.w, left.h);
    EXPECT_GT(here, 20) << "no sign of the focus";
    EXPECT_GT(there, 0) << "the control before keeps its mark";
    EXPECT_EQ(Differing(before, now, dx, dy, 528, 356), here + there) << "a change away from the two controls";
    before = now;
  }
  desk_.Key("Tab");  // round to the ID field, filled with the last ID
  for (const char* key : {"Tab", "d", "e", "m", "o", "minus", "p", "a", "s", "s"}) desk_.Key(key);
  rig_->Server().AddFault({backupserver::FaultKind::Stall, "", -1, 1});  // the login's first call hangs
  desk_.Key("Return");
  std::this_thread::sleep_for(800ms);
  Image busy = desk_.Shot("steward_windows_login_connecting");
  EXPECT_TRUE(desk_.FindWindow("Vaultory").has_value()) << "the dialog went while it connects";
  EXPECT_GT(busy.Count(dx + 228, dy + 263, 240, 20, {46, 108, 181}, 60), 30) << "no busy sign while it connects";
  // The agent is not held by the call: a message of the restore worker gets its popup.
  ASSERT_TRUE(plat::bus::PostToTitle(steward::kAgentTitle, steward::kMsgRestoreEnd, 0, 0));
  Image popup = PopupShot("login_popup_while_connecting", 3s);
  EXPECT_GT(Popup().Band(popup), 3000) << "the agent's loop is held while the dialog connects";
  EXPECT_TRUE(desk_.FindWindow("Vaultory").has_value());
  rig_->KillAgent();
}

// The X server goes away during a backup: the agent ends as on SIGTERM: the run is closed as
// cancelled, Backup.log says why, and no partial archive stays in the backup folder.
TEST_F(AgentWindows, ALostDisplayEndsTheAgentAsSigtermDoes) {
  const fs::path data = rig_->Root() / "data";
  fs::create_directories(data);
  {
    std::mt19937 rng(5);
    std::string bytes(64u << 20, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(data / "big.bin", std::ios::binary) << bytes;
  }
  const int detail = rig_->AddFolderJob("data", data);
  ASSERT_GT(detail, 0);
  ASSERT_TRUE(StartLoggedIn()) << rig_->BackupLog();
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
  const fs::path archives = rig_->InstallDir() / "backup";
  auto archiveFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(archives, ec), end; !ec && it != end; it.increment(ec)) n += it->is_regular_file();
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return archiveFiles() > 0; }, 60s)) << "no archive is being packed\n" << rig_->BackupLog();
  desk_.StopServer();
  auto code = rig_->WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << rig_->BackupLog();
  const std::string log = rig_->BackupLog();
  EXPECT_NE(log.find("display lost"), std::string::npos) << log;
  EXPECT_NE(log.find("백업서비스 종료"), std::string::npos) << log;
  EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG"), "-2") << log;
  EXPECT_EQ(archiveFiles(), 0u) << "a partial archive stays";
}

// A logout without a session manager, with the tray menu open: SIGTERM and the X server's end
// within a moment of each other, in either order. Whatever the toolkit is waiting for then, the
// agent ends and its one-per-user lock goes.
TEST(AgentWindowsLogout, SigtermAndTheDisplaysEndTogetherWithTheTrayMenuOpen) {
  AgentRig rig;
  ASSERT_TRUE(rig.Install());
  rig.SaveLogin();
  auto count = [&](const std::string& text) {
    const std::string log = rig.BackupLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Desk desk(kScreenW, kScreenH);
    ASSERT_TRUE(desk.Ok()) << desk.Error();
    ASSERT_TRUE(desk.StartTray()) << desk.Error();
    ASSERT_TRUE(rig.StartAgent({desk.Env()}, true));
    ASSERT_TRUE(WaitFor([&] { return count("LoginOk End") > 0 && count("백업서비스 종료") == 0; }, 60s))
        << rig.BackupLog();  // this start's log
    ASSERT_TRUE(desk.OpenTrayMenu("Steward")) << "no tray menu";
    const auto gap = std::chrono::milliseconds(150 * (round / 2));
    if (round % 2 == 0) {
      ASSERT_EQ(::kill(rig.AgentPid(), SIGTERM), 0);
      std::this_thread::sleep_for(gap);
      desk.StopServer();
    } else {
      desk.StopServer();
      std::this_thread::sleep_for(gap);
      ASSERT_EQ(::kill(rig.AgentPid(), SIGTERM), 0);
    }
    auto code = rig.WaitAgentExit(30s);
    if (!code) rig.KillAgent();
    ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << rig.BackupLog();
    EXPECT_FALSE(plat::NamedLockExists(steward::kAgentMutex)) << "the lock stays";
    // SIGTERM first: the end closes the records. The panel going first can bring the toolkit an X
    // error about the tray icon's window, on which it ends the process itself.
    if (round % 2 == 0) EXPECT_EQ(count("백업서비스 종료"), 1u) << rig.BackupLog();
  }
}

// The demo program of the agent's windows ends cleanly (exit code 0, no crash) when its window
// goes: the popup and the splash clicked away, the login dialog cancelled, the tray's "종료".
TEST(AgentWindowsDemo, EndsCleanlyWhenItsWindowGoes) {
  Desk desk(kScreenW, kScreenH);
  ASSERT_TRUE(desk.Ok()) << desk.Error();
  ASSERT_TRUE(desk.StartTray()) << desk.Error();
  auto wa = desk.WorkArea();
  struct Case {
    const char* window;
    std::function<void()> close;
  };
  const int loginX = wa.x + (wa.width - 528) / 2, loginY = wa.y + (wa.height - 356) / 2;
  const Case cases[] = {
      {"popup", [&] { desk.Click(wa.x + wa.width - 120, wa.y + wa.height - 40); }},
      {"splash", [&] { desk.Click(wa.x + wa.width / 2, wa.y + wa.height / 2); }},
      {"login", [&] { desk.Click(loginX + 330, loginY + 307); }},
      {"tray",
       [&] {
         auto icons = desk.TrayIcons();
         ASSERT_FALSE(icons.empty()) << "no icon in the tray";
         desk.Click(icons[0].x + icons[0].width / 2, icons[0].y + icons[0].height / 2, 3);
         std::this_thread::sleep_for(700ms);
         for (int i = 0; i < 8; ++i) desk.Key("Down");
         desk.Key("Return");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    plat::SpawnOptions opt;
    opt.extraEnv = {desk.Env()};
    auto demo = plat::Spawn(AgentRig::BinDir() / "steward-ui-demo", {c.window}, opt);
    ASSERT_TRUE(demo.has_value());
    std::this_thread::sleep_for(2s);  // up and drawn
    desk.Shot(std::string("steward_windows_demo_") + c.window);
    c.close();
    auto code = demo->Wait(20s);
    if (!code) demo->Kill();
    ASSERT_TRUE(code.has_value()) << "the demo did not end when its window went";
    EXPECT_EQ(*code, 0) << "the demo did not end cleanly (128 + signal when a signal ended it)";
  }
}

}  // namespace
