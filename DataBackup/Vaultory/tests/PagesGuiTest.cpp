// The console's job management, backup, restore and status pages under a display, driven with
// the simulated mouse and keyboard on a real job database, beside a stub agent that plays a run
// into the progress block. Each leaves screenshots under <build>/artefacts/, checked for the
// rows, progress cells and chart bars they must show.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <fstream>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Relaycall/XmlComponent.h"
#include "DataBackup/Vaultory/tests/ConsoleFixture.h"
#include "DataBackup/Vaultory/view/BackupPage.h"
#include "DataBackup/Vaultory/view/ChartPage.h"
#include "DataBackup/Vaultory/view/ForeverDialog.h"
#include "DataBackup/Vaultory/view/HomePage.h"
#include "DataBackup/Vaultory/view/JobManagerPage.h"
#include "DataBackup/Vaultory/view/RestorePage.h"
#include "DataBackup/Vaultory/view/VaultoryDlg.h"
#include "platform/bus.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/winpath.h"
#include "platform/wx/bridge.h"
#include "platform/wx/ui_wx.h"
#include "testing/backupserver/BackupServer.h"
#include "testing/wxtest/WxTest.h"

namespace vaultory {
namespace {

using namespace std::chrono_literals;
namespace wxt = testing_support::wx;
using wxt::Rgb;
using wxt::RunUntil;

std::filesystem::path Bin(const std::string& name) { return std::filesystem::path(VAULTORY_BINARY_DIR) / "bin" / name; }
void Pause(std::chrono::milliseconds ms = 60ms) { wxt::RunFor(ms); }

// A page point in a screenshot of the console (pages sit at (10, 83) of the frame).
constexpr int kPageX = 10, kPageY = 83;

std::string Today() {
  wxDateTime now = wxDateTime::Now();
  return plat::Format("%04d%02d%02d", now.GetYear(), now.GetMonth() + 1, now.GetDay());
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += plat::Format("%02x", b);
  return out;
}

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PagesGui : public wxt::WxTest {
 protected:
  void SetUp() override {
    wxt::WxTest::SetUp();
    pictor::SetSkinDir(Bin("skin"));
    plat::ui::SetDefaultUi(&ui);
    consoletest::SetConfig(m, "ID", "kim_lee");
    consoletest::SetConfig(m, "NAME", "홍길동");
    consoletest::SetConfig(m, "DBSYNC", "0");
    // A Ledgera job with a master and three companies (two used), a folder job.
    m.AddJob(1, "회계", 0);
    m.AddDetail(1, 10, "C:\\LG\\LEDGERA\\", "", "", 1, 2, "1830");
    m.AddDetail(1, 11, "C:\\LG\\LEDGERA\\DATA\\0001\\", "0001", "가나상사", 0, 2, "1830", 0, 1);
    m.AddDetail(1, 12, "C:\\LG\\LEDGERA\\DATA\\0002\\", "0002", "다라무역", 0, 2, "1830", 0, 1);
    m.AddDetail(1, 13, "C:\\LG\\LEDGERA\\DATA\\AGT\\", "AGT", "세무사무소", 0, 2, "1830", 0, 0);
    m.AddJob(2, "문서", 2);
    m.AddDetail(2, 20, "C:\\docs", "", "", 0, 1, "0015");
  }
  void TearDown() override {
    if (dlg != nullptr) {
      dlg->Close(true);
      Pause(100ms);
    }
    if (agent) {
      agent->Kill();
      agent->Wait(5s);
    }
    plat::ui::SetDefaultUi(nullptr);
    pictor::SetSkinDir({});
  }
  // The stub agent with scripts for command 1 and 3; fails the test when it does not come up.
  void StartAgent(const std::string& onBackup, const std::string& onRestore) {
    std::vector<std::string> args{"--record", record.string()};
    if (!onBackup.empty()) {
      synctest::WriteFile(m.root.Path() / "backup.txt", onBackup);
      args.insert(args.end(), {"--on-backup", (m.root.Path() / "backup.txt").string()});
    }
    if (!onRestore.empty()) {
      synctest::WriteFile(m.root.Path() / "restore.txt", onRestore);
      args.insert(args.end(), {"--on-restore", (m.root.Path() / "restore.txt").string()});
    }
    plat::SpawnOptions spawn;
    spawn.nullStdio = true;
    agent = plat::Spawn(Bin("vaultory-stub-agent"), args, spawn);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(RunUntil([] { return plat::bus::FindByTitle("Steward").has_value(); }, 5s)) << "no stub agent";
  }
  void OpenConsole() {
    ConsoleOptions options;
    options.usageSource = [](const std::string&) { return std::string("#000"); };
    dlg = new CVaultoryDlg(loop, options);
    dlg->Show();
    ASSERT_TRUE(RunUntil([&] { return dlg->IsShownOnScreen(); }, 5s));
    Pause(200ms);
  }
  // Screenshot of the console with the page drawn.
  std::filesystem::path Shot(const std::string& name) {
    dlg->Refresh();
    Pause(300ms);
    auto shot = wxt::Screenshot(dlg, name);
    EXPECT_FALSE(shot.empty()) << name;
    return shot;
  }

  synctest::Machine m;
  plat::ui::RecordingUi ui;
  plat::Loop loop;
  plat::wx::LoopBridge bridge{loop};
  CVaultoryDlg* dlg = nullptr;
  std::optional<plat::ChildProcess> agent;
  std::filesystem::path record = m.root.Path() / "agent.txt";
};

// A row's cell in a console screenshot.
wxRect CellOnShot(CQuickList* list, int row, int column) {
  wxRect r = list->CellRect(row, column);
  wxPoint at = list->GetPosition();
  return wxRect(kPageX + at.x + 1 + r.x, kPageY + at.y + 1 + r.y, r.width, r.height);
}

// ---------------------------------------------------------------- job management

TEST_F(PagesGui, JobPageEditsAddsChoosesCompaniesDeletesAndSaves) {
  m.Folder("C:\\work\\docs");
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabJobs));
  CDlgBackupManager* page = dlg->Jobs();
  ASSERT_TRUE(page->IsShown());
  std::vector<std::string> logs;
  page->sendLog = [&](const std::string& user, const STR_LOG_INFO& r) {
    logs.push_back(user + "|" + relaycall::GetText(r.productCode) + "|" + relaycall::GetText(r.gubunNm) + "|" +
                   relaycall::GetText(r.context) + "|" + std::to_string(r.gubun));
  };
  ASSERT_EQ(page->List()->Focused(), 0);
  // Folders are shown as this system names them (they stay in Windows form in the database).
  EXPECT_EQ(page->root->GetValue().utf8_string(), plat::winpath::ToHost("C:\\LG\\LEDGERA")->string());
  EXPECT_FALSE(page->masks->IsEnabled());
  EXPECT_EQ(page->companies->GetLabel().utf8_string(), "총 3개의 회사 중 2개를 백업하고 있습니다.");
  EXPECT_FALSE(page->save->IsEnabled());

  // Hour 7 on a job at 18:30; a longer hour text is not taken.
  wxt::TypeInto(page->hour, "7");
  EXPECT_EQ(page->Model().EditOf(0).SchTime, "0730");
  EXPECT_TRUE(page->save->IsEnabled());
  wxt::TypeInto(page->hour, "123");  // "1" and "12" are taken on the way, "123" is not
  EXPECT_EQ(page->Model().EditOf(0).SchTime, "1230");
  wxt::TypeInto(page->hour, "07");

  // The schedule switch: off, then on again (daily); one log line each.
  wxt::Click(page->scheduleOn);
  ASSERT_FALSE(page->scheduleOn->GetValue());
  EXPECT_FALSE(page->schedule->IsEnabled());
  wxt::Click(page->scheduleOn);
  EXPECT_EQ(page->schedule->GetSelection(), 1);
  ASSERT_TRUE(RunUntil([&] { return logs.size() == 2; }, 5s));
  EXPECT_EQ(logs[0], "kim_lee|D|백업|[] 스케줄백업 해제|2");
  EXPECT_EQ(logs[1], "kim_lee|D|백업|[] 스케줄백업 체크|2");

  // The company selection: the first company unticked with the mouse.
  std::filesystem::path compShot;
  page->runChangeComp = [&](CDlgChangeComp& d) {
    d.Show();
    EXPECT_TRUE(RunUntil([&] { return d.IsShownOnScreen(); }, 5s));
    Pause(200ms);
    wxRect box = d.List()->CheckBoxRect(0);
    wxt::ClickAt(d.List(), box.x + box.width / 2, box.y + box.height / 2);
    EXPECT_EQ(d.Selection().CountText(), "( 1 / 3 )");
    Pause(200ms);
    compShot = wxt::Screenshot(&d, "jobs-company-selection");
    return true;
  };
  wxt::Click(page->change);
  EXPECT_EQ(page->companies->GetLabel().utf8_string(), "총 3개의 회사 중 1개를 백업하고 있습니다.");
  ASSERT_FALSE(compShot.empty());
  EXPECT_GT(wxt::DarkPixels(compShot, 15 + 130, 44 + 22, 160, 60), 40) << "company names";

  // A folder job from the editor: an empty name is refused first.
  std::filesystem::path addShot;
  page->runAddJob = [&](CDlgAddJob& d) {
    d.Show();
    EXPECT_TRUE(RunUntil([&] { return d.IsShownOnScreen(); }, 5s));
    Pause(100ms);
    wxt::Click(d.FindWindow(wxID_OK));
    EXPECT_EQ(ui.Boxes().back().text, "작업명이 없습니다.");
    wxt::TypeInto(d.name, "Work docs");
    d.TakeFolder("C:\\work\\docs");
    EXPECT_EQ(d.path->GetValue().utf8_string(), m.Host("C:\\work\\docs").string());
    EXPECT_EQ(d.StoredPath(), "C:\\work\\docs");
    Pause(200ms);
    addShot = wxt::Screenshot(&d, "jobs-add-job");
    wxt::Click(d.FindWindow(wxID_OK));
    return d.GetReturnCode() == wxID_OK;
  };
  wxt::Click(page->FindWindow(1017));
  ASSERT_EQ(page->Model().Count(), 3);
  EXPECT_EQ(page->List()->Focused(), 2);
  EXPECT_EQ(page->root->GetValue().utf8_string(), m.Host("C:\\work\\docs").string());
  ASSERT_FALSE(addShot.empty());
  EXPECT_GT(wxt::DarkPixels(addShot, 110, 118, 250, 24), 30) << "the chosen folder";

  // Deleting: the Ledgera job is refused; the folder job goes after a Yes.
  page->List()->Select(0);
  wxt::Click(page->FindWindow(1018));
  EXPECT_EQ(ui.Boxes().back().text, "Ledgera 작업은 삭제할 수 없습니다.");
  EXPECT_EQ(page->Model().Count(), 3);
  page->List()->Select(1);
  ui.PushAnswer(plat::ui::Answer::Yes);
  wxt::Click(page->FindWindow(1018));
  EXPECT_EQ(ui.Boxes().back().text, "선택하신 작업('문서')을 삭제하시겠습니까?");
  ASSERT_EQ(page->Model().Count(), 2);
  EXPECT_EQ(page->List()->Focused(), 1);

  page->List()->Select(0);
  auto shot = Shot("console-jobs-edited");
  EXPECT_GT(wxt::DarkPixels(shot, kPageX + 16, kPageY + 40, 170, 40), 20) << "job names in the list";
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + 16, kPageY + 38, 170, 18, {204, 224, 248}), 200) << "selected row";

  // Saved with the button: the database has the edits, the new job and the deletion.
  wxt::Click(page->save);
  EXPECT_FALSE(page->save->IsEnabled());
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where JobSeq = 1 and SchTime = '0730' and SchType = 2"), 4);
  EXPECT_EQ(m.Int("select UseYN from BACKUP_JOB_DETAIL where Seq = 11"), 0);
  EXPECT_EQ(m.Int("select Del from BACKUP_JOB where Seq = 2"), 2);
  EXPECT_EQ(m.Scalar("select d.Dir from BACKUP_JOB j join BACKUP_JOB_DETAIL d on d.JobSeq = j.Seq "
                     "where j.JobName = 'Work docs' and j.Type = 2 and d.SchTime = '1800'"),
            "C:\\work\\docs");
}

// The real message boxes, each answered with Enter typed on the keyboard (X input): the job
// delete and the permanent-mark removal answer No, so nothing goes; the refusal box takes its OK.
TEST_F(PagesGui, EnterOnTheConfirmBoxesKeepsTheJobAndThePermanentMark) {
  consoletest::AddRunDetail(m, 1, "20121005143012123", 101, 2, 20, 1, 1234567);
  plat::wx::WxUi real;
  plat::ui::SetDefaultUi(&real);
  std::vector<std::string> answered;
  int ticksShown = 0;
  wxTimer enter;
  enter.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    auto box = wxt::FindMessageBox();
    if (!box) {
      ticksShown = 0;
      return;
    }
    // Pressed once per box with the pointer on it, a moment after it came up.
    ++ticksShown;
    wxUIActionSimulator sim;
    if (ticksShown == 2) {
      if (auto at = wxt::FindScreenWindow(box->title)) sim.MouseMove(at->x + at->width / 2, at->y + 10);
    } else if (ticksShown == 4) {
      answered.push_back(box->text);
      sim.Char(WXK_RETURN);
    } else if (ticksShown == 30) {
      ADD_FAILURE() << "Enter did not close the box: " << box->text;
      box->dismiss();
    }
  });
  enter.Start(100);

  OpenConsole();
  wxt::Click(dlg->TabButton(kTabJobs));
  CDlgBackupManager* page = dlg->Jobs();
  page->List()->Select(1);
  wxt::Click(page->FindWindow(1018));
  ASSERT_TRUE(RunUntil([&] { return answered.size() == 1 && !wxt::FindMessageBox(); }, 10s)) << "no box answered";
  EXPECT_EQ(answered[0], "선택하신 작업('문서')을 삭제하시겠습니까?");
  EXPECT_EQ(page->Model().Count(), 2) << "Enter deleted the job";
  EXPECT_FALSE(page->HasUnsavedChanges());

  VaultorySync::CVaultorySync db;
  CDlgForever forever(dlg, db);
  forever.Show();
  ASSERT_TRUE(RunUntil([&] { return forever.IsShownOnScreen(); }, 5s));
  Pause(300ms);
  ASSERT_EQ(forever.Model().Rows().size(), 1u);
  forever.TickAll();
  forever.Remove();
  ASSERT_TRUE(RunUntil([&] { return answered.size() == 2 && !wxt::FindMessageBox(); }, 10s)) << "no box answered";
  EXPECT_EQ(answered[1], kForeverConfirm);
  EXPECT_EQ(m.Int("select ForeverYN from BACKUP_START_LOG_DETAIL where Seq = 101"), 1) << "Enter removed the mark";
  EXPECT_TRUE(forever.IsShown());
  forever.Hide();
  enter.Stop();
  plat::ui::SetDefaultUi(&ui);
}

std::vector<relaycall::AdapterInfo> TestAdapters() { return {{"eth0", "192.168.0.10", "192.168.0.1", "00-1A-2B-3C-4D-5E"}}; }

TEST_F(PagesGui, ScheduleSwitchLogReachesTheBackupServer) {
  relaycall::ResetProcessCachesForTest();
  relaycall::SetAdapterSourceForTest(&TestAdapters);
  backupserver::BackupServer server;
  server.Start();
  server.InstallHostMap();
  backupserver::Account account;
  account.userId = "kim_lee";
  server.AddAccount(account);
  // What the agent's login leaves for the console.
  auto ini = m.Host("C:\\Vaultory\\Update.ini");
  plat::profile::WriteString(ini, "SERVER", "UserId", "kim_lee");
  plat::profile::WriteString(ini, "SERVER", "CertAlias", account.certAlias);
  plat::profile::WriteString(ini, "SERVER", "DBAlias", account.dbAlias);
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabJobs));
  CDlgBackupManager* page = dlg->Jobs();
  page->List()->Select(1);  // the folder job (a timer): no company name
  wxt::Click(page->scheduleOn);
  ASSERT_FALSE(page->scheduleOn->GetValue());
  ASSERT_TRUE(RunUntil([&] { return !server.Logs().empty(); }, 10s)) << "no log line reached the server";
  auto log = server.Logs().front();
  std::string all;
  for (const auto& [k, v] : log) all += k + "=" + v + ";";
  EXPECT_NE(all.find("[] 스케줄백업 해제"), std::string::npos) << all;
  EXPECT_NE(all.find("kim_lee"), std::string::npos) << all;
  dlg->Close(true);
  Pause(100ms);
  dlg = nullptr;
  server.Stop();
}

// ---------------------------------------------------------------- backup page

// The run the stub plays: rows compressed and uploaded in turn, held in the middle until the test
// has its screenshot; run 7 in the database gives each detail its result (12 failed).
std::string BackupRun(const std::filesystem::path& go) {
  return "backup 2\nrunseq 7\nwait 250\n"
         "slot 0 1 10 10 40\nwait 250\n"
         "slot 0 1 10 10 100\nslot 1 1 11 11 30\nwait 250\n"
         "slot 3 1 10 10 60\nslot 0 1 12 12 50\nwait 250\n"
         "slot 3 1 10 10 80\nwaitfile " + go.string() + "\n"
         "slot 3 1 11 11 20\nslot 0 0 0 0 0\nslot 1 0 0 0 0\nwait 250\n"
         "clear\nbackup 0\n";
}

TEST_F(PagesGui, BackupPageFollowsTheRunAndEndsEachRowWithItsResult) {
  for (auto [seq, detail, result] : {std::tuple{1, 10, 1}, {2, 11, 1}, {3, 12, -1}, {4, 20, 1}}) {
    consoletest::AddRunDetail(m, 7, Today() + "120000", seq, detail == 20 ? 2 : 1, detail, 0, 1000);
    m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = ? where Seq = ?", {int64_t{result}, int64_t{seq}});
  }
  m.Db().Exec("update BACKUP_START_LOG set Result = -1 where Seq = 7");
  auto go = m.root.Path() / "go";
  StartAgent(BackupRun(go), "");
  OpenConsole();
  wxt::Click(dlg->Home()->FindWindow(1001));  // 전체백업: every row ticked
  CDlgBackup* page = dlg->Backup();
  ASSERT_TRUE(page->IsShown());
  ASSERT_EQ(page->Model().Count(), 5);
  EXPECT_EQ(page->Model().Row(0).code, "[필수]");
  EXPECT_EQ(page->Model().Row(3).code, "세무대리");
  wxt::Click(page->start);
  ASSERT_TRUE(page->Polling());
  EXPECT_FALSE(page->start->IsEnabled());
  CQuickList* list = page->List();
  ASSERT_TRUE(RunUntil([&] { return page->Model().State(0).progress == 90.0 && page->Model().State(2).status == "압축중"; }, 10s))
      << page->Model().State(0).status;
  // A click on a check box while the run is followed changes nothing.
  wxRect box = list->CheckBoxRect(4);
  wxt::ClickAt(list, box.x + 7, box.y + 7);
  EXPECT_TRUE(page->Model().State(4).checked);
  auto shot = Shot("console-backup-running");
  EXPECT_EQ(page->Model().State(1).status, "압축중");
  EXPECT_EQ(ProgressCellText(page->Model().State(0).progress), "90%");
  wxRect cell = CellOnShot(list, 0, 5);
  EXPECT_GT(wxt::PixelsOf(shot, cell.x, cell.y, cell.width, cell.height, {205, 225, 205}), 300) << "progress fill";
  wxRect status = CellOnShot(list, 0, 4);
  EXPECT_GT(wxt::DarkPixels(shot, status.x, status.y, status.width, status.height), 20) << "status text";
  synctest::WriteFile(go, "");  // the run goes on

  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  // 12 failed in the run; 13 was sent but is not in the run.
  const char* ends[] = {"백업완료", "백업완료", "백업실패", "백업실패", "백업완료"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page->Model().State(i).status, ends[i]) << i;
  EXPECT_TRUE(page->start->IsEnabled());
  shot = Shot("console-backup-done");
  wxRect done = CellOnShot(list, 0, 5);
  EXPECT_GT(wxt::PixelsOf(shot, done.x, done.y, done.width, done.height, {205, 225, 205}), 550) << "full bar";
  // The agent got one start with the five ticked details.
  auto lines = Lines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "1 " + Hex(CBridgeway::EncodeBackupList({{10, 0}, {11, 0}, {12, 0}, {13, 0}, {20, 0}})));
}

// A run whose jobs failed for what the agent could not read: the rows end failed, and each one's
// reason, the agent's note of the detail, shows under the list when the row is chosen (the first
// such row is chosen at the end).
TEST_F(PagesGui, TheReasonOfEachFailedRowStaysWithTheRows) {
  const std::string files = "읽을 수 없는 파일·폴더 1개가 백업되지 않았습니다: C:\\docs\\a.txt (File name too long)";
  const std::string folder = "폴더를 읽을 수 없어 백업하지 못했습니다: C:\\LG\\LEDGERA\\DATA\\0002 (Permission denied)";
  for (auto [seq, detail, result] : {std::tuple{1, 10, 1}, {2, 11, 1}, {3, 12, -1}, {4, 13, 1}, {5, 20, 1}}) {
    consoletest::AddRunDetail(m, 7, Today() + "120000", seq, detail == 20 ? 2 : 1, detail, 0, 1000);
    m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = ? where Seq = ?", {int64_t{result}, int64_t{seq}});
  }
  m.Db().Exec("update BACKUP_START_LOG_DETAIL set Memo = ? where JobDetailSeq = 12", {folder});
  m.Db().Exec("update BACKUP_START_LOG_DETAIL set Memo = ? where JobDetailSeq = 20", {files});
  m.Db().Exec("update BACKUP_START_LOG set Result = -1 where Seq = 7");
  StartAgent("backup 2\nrunseq 7\nwait 250\nclear\nbackup 0\n", "");
  OpenConsole();
  wxt::Click(dlg->Home()->FindWindow(1001));  // 전체백업: every row ticked
  CDlgBackup* page = dlg->Backup();
  wxt::Click(page->start);
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  const char* ends[] = {"백업완료", "백업완료", "백업실패", "백업완료", "백업실패"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page->Model().State(i).status, ends[i]) << i;
  EXPECT_EQ(page->Status(), "다라무역: " + folder);
  EXPECT_EQ(page->List()->Focused(), 2);
  auto shot = Shot("console-backup-failed-reason");
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + 14, kPageY + 332, 560, 20, {190, 40, 40}, 40), 200) << "no reason under the list";
  // The other failed row chosen: its own reason.
  wxRect row = page->List()->CheckBoxRect(4);
  wxt::ClickAt(page->List(), row.x + 200, row.y + 7);
  ASSERT_TRUE(RunUntil([&] { return page->List()->Focused() == 4; }, 2s));
  EXPECT_EQ(page->Status(), "문서: " + files);
  Shot("console-backup-failed-reason-folder");
  // A row that did not fail leaves the reason shown.
  row = page->List()->CheckBoxRect(0);
  wxt::ClickAt(page->List(), row.x + 200, row.y + 7);
  EXPECT_EQ(page->Status(), "문서: " + files);
}

// A start with no row ticked sends nothing and says why under the list.
TEST_F(PagesGui, BackupStartWithoutATickedRowSaysSo) {
  StartAgent("", "");
  OpenConsole();
  wxt::Click(dlg->Home()->FindWindow(1003));  // 선택백업: no row ticked
  CDlgBackup* page = dlg->Backup();
  ASSERT_TRUE(page->IsShown());
  wxt::Click(page->start);
  EXPECT_EQ(page->Status(), kNothingTicked);
  EXPECT_FALSE(page->Polling());
  auto shot = Shot("console-backup-nothing-ticked");
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + 14, kPageY + 332, 300, 20, {190, 40, 40}, 40), 30) << "no note under the list";
  EXPECT_TRUE(Lines(record).empty()) << "the agent was asked for a backup";
  // A row ticked: the start goes out and the note is gone.
  page->TickAll();
  wxt::Click(page->start);
  EXPECT_EQ(page->Status(), "");
  ASSERT_TRUE(RunUntil([&] { return !Lines(record).empty(); }, 5s)) << "the start did not reach the agent";
}

TEST_F(PagesGui, BackupCancelEndsTheRowsCancelledAndShowsHome) {
  StartAgent("backup 2\nrunseq 8\nslot 0 1 11 11 10\nwaitstop\n", "");
  OpenConsole();
  wxt::Click(dlg->Home()->FindWindow(1002));  // Ledgera rows
  CDlgBackup* page = dlg->Backup();
  bool ticked[] = {true, true, true, false, false};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page->Model().State(i).checked, ticked[i]) << i;
  wxt::Click(page->start);
  ASSERT_TRUE(RunUntil([&] { return page->Model().State(1).status == "압축중"; }, 10s));
  wxt::Click(page->stop);
  EXPECT_TRUE(dlg->Home()->IsShown());
  EXPECT_FALSE(dlg->Model().BackupPageInFront());
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page->Model().State(i).status, "백업취소") << i;
  EXPECT_EQ(page->Model().State(4).status, "");
  ASSERT_TRUE(RunUntil([&] { return Lines(record).size() == 2; }, 5s));
  EXPECT_EQ(Lines(record)[1], "2 ");
}

// The agent shows the start as being prepared, then gives it up (a refused session, no detail
// left): no run was ever numbered, so the rows fail instead of ending done.
TEST_F(PagesGui, AStartTheAgentGivesUpBeforeItsRunFailsTheRows) {
  StartAgent("backup 2\nwait 300\nbackup 0\n", "");
  OpenConsole();
  wxt::Click(dlg->Home()->FindWindow(1001));  // 전체백업: every row ticked
  CDlgBackup* page = dlg->Backup();
  wxt::Click(page->start);
  ASSERT_TRUE(page->Polling()) << page->Model().State(0).status;
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  for (int i = 0; i < page->Model().Count(); ++i) {
    EXPECT_EQ(page->Model().State(i).status, "백업실패") << i;
    EXPECT_EQ(page->Model().State(i).progress, 0.0) << i;
  }
  EXPECT_TRUE(page->start->IsEnabled());
}

// The console left open after its agent ended: the start fails its rows and says that the agent
// is not running.
TEST_F(PagesGui, AStartAfterTheAgentEndedSaysTheAgentIsNotRunning) {
  StartAgent("", "");
  OpenConsole();
  agent->Kill();
  agent->Wait(5s);
  ASSERT_FALSE(plat::bus::FindByTitle("Steward").has_value());
  wxt::Click(dlg->Home()->FindWindow(1001));  // 전체백업: every row ticked
  CDlgBackup* page = dlg->Backup();
  wxt::Click(page->start);
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  for (int i = 0; i < page->Model().Count(); ++i) EXPECT_EQ(page->Model().State(i).status, "백업실패") << i;
  EXPECT_EQ(page->Status(), kAgentNotRunning);
  auto shot = Shot("console-backup-agent-gone");
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + 14, kPageY + 332, 560, 20, {190, 40, 40}, 40), 200) << "no note under the list";
  EXPECT_TRUE(page->start->IsEnabled());
}

// ---------------------------------------------------------------- restore page

std::string RestoreRun(const std::filesystem::path& go) {
  return "restore 1\nslot 5 1 0 101 50\nwait 250\n"
         "slot 5 1 0 102 40\nslot 4 1 0 101 50\nwaitfile " + go.string() + "\n"
         "slot 5 0 0 0 0\nslot 4 1 0 102 20\nwait 250\n"
         "clear\nrestore 0\n";
}

TEST_F(PagesGui, RestorePageQueriesRestoresAndFollowsTheSlots) {
  std::string today = Today();
  consoletest::AddRunDetail(m, 1, today + "093015", 101, 1, 10, 0, 100);
  consoletest::AddRunDetail(m, 1, today + "093015", 102, 1, 11, 0, 100);
  consoletest::AddRunDetail(m, 1, today + "093015", 103, 1, 12, 0, 100);
  consoletest::AddRunDetail(m, 2, today + "110000", 104, 1, 10, 0, 100);  // a master alone
  auto go = m.root.Path() / "go";
  StartAgent("", RestoreRun(go));
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabRestore));
  CDlgRestore* page = dlg->Restore();
  ASSERT_TRUE(page->IsShown());
  ASSERT_EQ(page->Kinds().size(), 3u);  // 전체, Ledgera, Folder

  // A job of another kind added meanwhile shows in the kind list on the next visit.
  m.AddJob(3, "부서", 3);
  m.AddDetail(3, 30, "C:\\dept", "", "", 1);
  wxt::Click(dlg->TabButton(kTabHome));
  wxt::Click(dlg->TabButton(kTabRestore));
  ASSERT_EQ(page->Kinds().size(), 4u);
  EXPECT_EQ(page->kind->GetString(3).utf8_string(), "Folder(Sub)");

  // A cancel before any restore leaves nothing behind for the first one.
  wxt::Click(page->stop);
  EXPECT_FALSE(page->Model().CancelRequested());

  wxt::Click(page->FindWindow(1016));
  ASSERT_EQ(page->Model().Count(), 4);
  wxt::Click(page->tickAll);
  bool ticked[] = {true, true, true, false};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(page->Model().State(i).checked, ticked[i]) << i;
  wxt::Click(page->start);
  ASSERT_TRUE(page->Polling());
  EXPECT_TRUE(page->Bar()->IsShown());
  ASSERT_TRUE(RunUntil([&] { return page->Model().State(0).status == "압축해제중"; }, 10s));
  EXPECT_EQ(page->Model().State(1).status, "전송중");
  dlg->Model().OnRestoreProgress(40);  // the agent's 4027
  EXPECT_EQ(page->Bar()->Text(), "압축해제중..");
  auto shot = Shot("console-restore-running");
  CQuickList* list = page->List();
  wxRect cell = CellOnShot(list, 0, 7);
  EXPECT_GT(wxt::PixelsOf(shot, cell.x, cell.y, cell.width, cell.height, {205, 225, 205}), 300) << "progress fill";
  wxRect shade = CellOnShot(list, 3, 1);  // the second run's rows share their own shade
  EXPECT_GT(wxt::PixelsOf(shot, shade.x, shade.y, shade.width, shade.height, {235, 255, 235}, 2), 300);
  wxRect date = CellOnShot(list, 0, 1);
  EXPECT_GT(wxt::DarkPixels(shot, date.x, date.y, date.width, date.height), 20) << "the date";
  synctest::WriteFile(go, "");

  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(page->Model().State(i).status, "복원완료") << i;
  EXPECT_EQ(page->Model().State(3).status, "");
  auto lines = Lines(record);
  ASSERT_EQ(lines.size(), 1u) << "no stop was sent";
  EXPECT_EQ(lines[0], "3 " + Hex(CBridgeway::EncodeRestoreList({101, 102, 103})));
  Shot("console-restore-done");
}

TEST_F(PagesGui, RestoreCancelWhileRunning) {
  consoletest::AddRunDetail(m, 1, Today() + "093015", 101, 1, 11, 0, 100);
  StartAgent("", "restore 1\nslot 5 1 0 101 30\nwaitstop\n");
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabRestore));
  CDlgRestore* page = dlg->Restore();
  wxt::Click(page->FindWindow(1016));
  ASSERT_EQ(page->Model().Count(), 1);
  wxRect box = page->List()->CheckBoxRect(0);
  wxt::ClickAt(page->List(), box.x + 7, box.y + 7);
  ASSERT_TRUE(page->Model().State(0).checked);
  wxt::Click(page->start);
  ASSERT_TRUE(RunUntil([&] { return page->Model().State(0).status == "전송중"; }, 10s));
  wxt::Click(page->stop);
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  EXPECT_EQ(page->Model().State(0).status, "복원취소");
  EXPECT_EQ(page->Model().State(0).progress, 0.0);
  EXPECT_FALSE(page->Bar()->IsShown());
  EXPECT_EQ(Lines(record).back(), "6 ");
}

// The console left open after its agent ended: a restore start fails its rows and says that the
// agent is not running; the bar keeps no phase text of the restore before it.
TEST_F(PagesGui, ARestoreStartAfterTheAgentEndedSaysTheAgentIsNotRunning) {
  consoletest::AddRunDetail(m, 1, Today() + "093015", 101, 1, 11, 0, 100);
  StartAgent("", "restore 1\nslot 5 1 0 101 30\nwait 300\nclear\nrestore 0\n");
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabRestore));
  CDlgRestore* page = dlg->Restore();
  wxt::Click(page->FindWindow(1016));
  ASSERT_EQ(page->Model().Count(), 1);
  wxt::Click(page->tickAll);
  wxt::Click(page->start);
  ASSERT_TRUE(page->Polling());
  dlg->Model().OnRestoreProgress(80);  // the agent's 4027 of the last phase
  EXPECT_EQ(page->Bar()->Text(), "파일체크중..");
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  EXPECT_EQ(page->Model().State(0).status, "복원완료");

  agent->Kill();
  agent->Wait(5s);
  ASSERT_FALSE(plat::bus::FindByTitle("Steward").has_value());
  wxt::Click(page->start);
  ASSERT_TRUE(RunUntil([&] { return !page->Polling(); }, 10s));
  EXPECT_EQ(page->Model().State(0).status, "복원실패");
  EXPECT_EQ(page->Status(), kAgentNotRunning);
  EXPECT_TRUE(!page->Bar()->IsShown() || page->Bar()->Text().empty()) << page->Bar()->Text();
  auto shot = Shot("console-restore-agent-gone");
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + 14, kPageY + 332, 560, 20, {190, 40, 40}, 40), 200) << "no note under the list";
  EXPECT_TRUE(page->start->IsEnabled());
}

// ---------------------------------------------------------------- status charts

TEST_F(PagesGui, ChartsDrawTheirBarsAndOpenTheDayOfTheBar) {
  consoletest::SetConfig(m, "GroupTotSize", "Ledgera#^10000000000#^0*@Folder#^5000000000#^2");
  consoletest::SetConfig(m, "LASTUSINGSPACE", "kim_lee_45");
  const char* days[] = {"20251226", "20251227", "20251228", "20251229", "20251230",
                        "20251231", "20260101", "20260102", "20260103", "20260104"};
  int run = 1, detail = 1;
  for (const char* day : days) {
    for (int i = 0; i < 3; ++i) {
      consoletest::AddRunDetail(m, run, std::string(day) + "120000", detail, 1, 11 + i, 0, 300000000LL * (run + i));
      if (i == 2) m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = -1 where Seq = ?", {int64_t{detail}});
      ++detail;
    }
    ++run;
  }
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabCharts));
  CChartDlg* page = dlg->Charts();
  ASSERT_TRUE(RunUntil([&] { return page->Loads() > 0; }, 10s));
  ASSERT_EQ(page->Days().size(), 10u);
  ASSERT_EQ(page->Groups().size(), 3u);
  EXPECT_EQ(page->Groups()[2].label, "Free [30.00 GB]");
  auto shot = Shot("console-charts-data");
  for (int day : {0, 5, 9}) {
    wxRect ok = page->BarRect(day, false), bad = page->BarRect(day, true);
    EXPECT_GT(wxt::PixelsOf(shot, kPageX + ok.x, kPageY + ok.y, ok.width, ok.height, {91, 227, 201}, 4),
              ok.width * ok.height / 3)
        << "success bar " << day;
    EXPECT_GT(wxt::PixelsOf(shot, kPageX + bad.x, kPageY + bad.y, bad.width, bad.height, {255, 99, 117}, 4),
              bad.width * bad.height / 3)
        << "failure bar " << day;
  }
  // The donut's first sector (Ledgera, two thirds) starts at the top, clockwise.
  wxPoint c = page->DonutCentre();
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + c.x + 20, kPageY + c.y - 78, 12, 14, {18, 134, 255}, 4), 40) << "sector";
  EXPECT_GT(wxt::DarkPixels(shot, kPageX + c.x - 30, kPageY + 155, 60, 30), 30) << "capacity in the hole";
  wxRect area = page->AreaPlot();
  EXPECT_GT(wxt::PixelsOf(shot, kPageX + area.GetRight() - 20, kPageY + area.GetBottom() - 20, 15, 15, {255, 255, 255}, 250),
            0);

  // A click on the failure bar of 31 December opens that day's list, whatever year the picker shows.
  std::string title;
  int rows = -1;
  std::string firstCode;
  std::filesystem::path listShot;
  std::string shotName = "charts-day-list";
  page->runInfo = [&](CJobInfoDlg& d) {
    title = d.GetTitle().utf8_string();
    rows = d.Rows();
    if (rows > 0) firstCode = d.Cell(0, 2);
    d.Show();
    RunUntil([&] { return d.IsShownOnScreen(); }, 5s);
    Pause(200ms);
    listShot = wxt::Screenshot(&d, shotName);
  };
  wxRect bar = page->BarRect(5, true);
  wxt::ClickAt(page, bar.x + bar.width / 2, bar.y + bar.height / 2);
  EXPECT_EQ(title, "2025년 12월 31일 백업실패 상세정보");
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(firstCode, "AGT");
  ASSERT_FALSE(listShot.empty());
  EXPECT_GT(wxt::DarkPixels(listShot, 10, 62, 600, 20), 30) << "the row";
  // The donut's Ledgera sector: the job's summary.
  shotName = "charts-job-summary";
  wxt::ClickAt(page, c.x + 30, c.y - 70);
  EXPECT_EQ(title, "백업현황 상세정보");
  EXPECT_EQ(rows, 1);
}

// The free sector is the capacity the hole shows less the groups: with 100 GB, 10 and 5 GB leave
// 85 GB, and the sectors' shares follow (the free one from 54 degrees on, clockwise from the top;
// with 45 GB the second group would stand at 90 degrees).
TEST_F(PagesGui, ChartsFreeSectorIsTheShownCapacityLessTheGroups) {
  consoletest::SetConfig(m, "GroupTotSize", "Ledgera#^10000000000#^0*@Folder#^5000000000#^2");
  consoletest::SetConfig(m, "LASTUSINGSPACE", "kim_lee_100");
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabCharts));
  CChartDlg* page = dlg->Charts();
  ASSERT_TRUE(RunUntil([&] { return page->Loads() > 0; }, 10s));
  ASSERT_EQ(page->Groups().size(), 3u);
  EXPECT_EQ(page->Groups()[2].label, "Free [85.00 GB]");
  auto shot = Shot("console-charts-capacity");
  wxPoint c = page->DonutCentre();
  // At 90 degrees on the ring: the free sector's colour (the third).
  const int x = kPageX + c.x + 70, y = kPageY + c.y;
  EXPECT_GT(wxt::PixelsOf(shot, x - 4, y - 4, 8, 8, {241, 0, 224}, 4), 40) << "free sector at 90 degrees";
  EXPECT_GT(wxt::DarkPixels(shot, kPageX + c.x - 30, kPageY + 155, 60, 30), 30) << "capacity in the hole";
}

// Without usage figures or runs the charts are empty: no chart, no title, no text.
TEST_F(PagesGui, ChartsWithoutDataDrawNothing) {
  OpenConsole();
  wxt::Click(dlg->TabButton(kTabCharts));
  CChartDlg* page = dlg->Charts();
  ASSERT_TRUE(RunUntil([&] { return page->Loads() > 0; }, 10s));
  ASSERT_TRUE(page->Groups().empty());
  ASSERT_TRUE(page->Days().empty());
  auto shot = Shot("console-charts-empty");
  // Below the date picker and its button, the whole page: nothing greyer than the light skin.
  EXPECT_EQ(wxt::DarkPixels(shot, kPageX + 2, kPageY + 50, 590, 350, 200), 0) << shot;
}

}  // namespace
}  // namespace vaultory
