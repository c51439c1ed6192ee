// The console's pages beside the real agent: Steward installed and logged in on a machine root
// of its own with Azurite and the fixture backup server on loopback. Folder jobs are made in the
// job editor, backed up from the backup page while its rows follow the agent's progress block,
// found in the cloud container and on the backup server, restored from the restore page into a
// fresh folder and compared byte for byte; the charts then show the run. Every page leaves a
// screenshot under <build>/artefacts/.
#include <gtest/gtest.h>

#include <wx/textctrl.h>

#include <map>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Vaultory/model/ChartModel.h"
#include "DataBackup/Vaultory/tests/ConsoleDriver.h"
#include "DataBackup/Vaultory/view/BackupPage.h"
#include "DataBackup/Vaultory/view/ChartPage.h"
#include "DataBackup/Vaultory/view/JobManagerPage.h"
#include "DataBackup/Vaultory/view/RestorePage.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/azurite/TestFiles.h"
#include "testing/wxtest/WxTest.h"

namespace vaultory {
namespace {

namespace fs = std::filesystem;
namespace wxt = testing_support::wx;
using namespace std::chrono_literals;
using consoletest::ConsoleDriver;
using consoletest::Describe;
using consoletest::RowSight;

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  testing_support::WriteFile(p, bytes);
}

// Bytes that pack slowly enough for the rows to be seen moving.
void WriteNoise(const fs::path& p, int64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  testing_support::WriteRandomFile(p, size, seed);
}

// Files of a folder by their path below it.
std::map<std::string, std::string> Files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = testing_support::ReadFile(e.path());
  return out;
}

bool Saw(const std::vector<RowSight>& trace, const std::function<bool(const RowSight&)>& what) {
  return std::any_of(trace.begin(), trace.end(), what);
}
// Where the first sighting of `status` is (-1 none).
int FirstOf(const std::vector<RowSight>& trace, const std::string& status) {
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].status == status) return static_cast<int>(i);
  return -1;
}

std::string Scalar(const std::string& sql, const SQLite::Params& p = {}) {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  return db.QueryScalar(sql, p);
}

class AgentEndToEnd : public wxt::WxTest {};

TEST_F(AgentEndToEnd, FolderJobsMadeInTheEditorAreBackedUpAndRestoredFromThePages) {
  steward_rig::AgentRig rig;
  ASSERT_TRUE(rig.Install());
  rig.SaveLogin();
  ASSERT_TRUE(rig.StartAgent());
  ASSERT_TRUE(rig.WaitLog("LoginOk End", 30s)) << rig.BackupLog();

  // Two folders: the smaller one is packed, and so sent, first.
  fs::path docs = rig.Root() / "data" / "장부 문서";
  Write(docs / "2026-01.txt", "1월 매출 1,234,000원\n");
  Write(docs / "세금/부가세.txt", std::string(20000, 'v'));
  WriteNoise(docs / "scan.bin", 6 << 20, 1);
  fs::path scans = rig.Root() / "data" / "scans";
  WriteNoise(scans / "a.bin", 10 << 20, 2);
  WriteNoise(scans / "b/c.bin", 6 << 20, 3);
  const std::string docsWin = plat::winpath::ToWindows(docs).value_or("?");

  ConsoleDriver console;
  ASSERT_TRUE(console.Open());

  // ---- the jobs, made in the editor and saved into the job database the agent reads
  ASSERT_TRUE(console.AddFolderJob("장부 문서", docs, "e2e-job-editor"));
  ASSERT_TRUE(console.AddFolderJob("Scans", scans));
  CDlgBackupManager* jobs = console.Jobs();
  jobs->List()->Select(jobs->Model().Count() - 2);
  wxt::RunFor(100ms);
  EXPECT_EQ(jobs->root->GetValue().utf8_string(), docs.string());  // shown as this system names it
  auto shot = console.Shot("e2e-jobs");
  ASSERT_FALSE(shot.empty());
  wxRect nameCell = console.CellOnShot(jobs->List(), jobs->List()->CellRect(jobs->Model().Count() - 2, 0));
  EXPECT_GT(wxt::DarkPixels(shot, nameCell.x, nameCell.y, nameCell.width, nameCell.height), 20) << "the job's name";
  ASSERT_TRUE(console.SaveJobs());
  EXPECT_EQ(Scalar("select d.Dir from BACKUP_JOB j join BACKUP_JOB_DETAIL d on d.JobSeq = j.Seq "
                   "where j.JobName = ? and j.Type = 2 and j.Del = 0 and d.UseYN = 1",
                   {std::string("장부 문서")}),
            docsWin);

  // ---- the backup page: both jobs ticked and started; the rows follow the agent
  ASSERT_TRUE(console.StartBackup({"장부 문서", "Scans"}));
  CDlgBackup* backup = console.Backup();
  const int docsRow = console.BackupRowOf("장부 문서"), scansRow = console.BackupRowOf("Scans");
  // Held in the middle of packing for the screenshot: the agent stops where it is.
  ASSERT_TRUE(wxt::RunUntil(
      [&] {
        const RowState& s = backup->Model().State(scansRow);
        return s.status == "압축중" && s.progress >= 10;
      },
      30s))
      << Describe(console.BackupTrace(scansRow));
  ASSERT_TRUE(rig.HoldAgent());
  shot = console.Shot("e2e-backup-running");
  RowState held = backup->Model().State(scansRow);
  std::string heldCells[] = {backup->List()->text(scansRow, 4), backup->List()->text(scansRow, 5)};
  ASSERT_TRUE(rig.ReleaseAgent());
  EXPECT_EQ(heldCells[0], "압축중");
  EXPECT_EQ(heldCells[1], plat::Format("%d%%", static_cast<int>(held.progress)));
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(held.status, "압축중");
  EXPECT_GE(held.progress, 10);
  EXPECT_LT(held.progress, 50);
  // The bar is filled as far as the row's percent, no further.
  wxRect cell = console.CellOnShot(backup->List(), backup->List()->CellRect(scansRow, 5));
  int filled = wxt::PixelsOf(shot, cell.x, cell.y, cell.width, cell.height, {205, 225, 205});
  EXPECT_GT(filled, cell.width * cell.height * held.progress / 100 / 3) << "progress fill";
  EXPECT_LT(filled, cell.width * cell.height * held.progress / 100 * 2) << "progress fill";
  wxRect status = console.CellOnShot(backup->List(), backup->List()->CellRect(scansRow, 4));
  EXPECT_GT(wxt::DarkPixels(shot, status.x, status.y, status.width, status.height), 20) << "status text";

  ASSERT_TRUE(console.WaitBackupEnd(60s));
  const auto& docsTrace = console.BackupTrace(docsRow);
  const auto& scansTrace = console.BackupTrace(scansRow);
  // Each row was packed (percent rising below 50), then sent; the first one sent shows
  // "전송완료" at 100 % once the agent sends the next; each ends with its own result.
  for (const auto* trace : {&docsTrace, &scansTrace}) {
    EXPECT_TRUE(Saw(*trace, [](const RowSight& s) { return s.status == "압축중" && s.progress > 0 && s.progress < 50; }))
        << Describe(*trace);
    EXPECT_GE(FirstOf(*trace, "전송중"), 0) << Describe(*trace);
    EXPECT_LT(FirstOf(*trace, "압축중"), FirstOf(*trace, "전송중")) << Describe(*trace);
    ASSERT_FALSE(trace->empty());
    EXPECT_EQ(trace->back(), (RowSight{"백업완료", 100})) << Describe(*trace);
  }
  int sent = FirstOf(docsTrace, "전송완료");
  ASSERT_GE(sent, 0) << Describe(docsTrace);
  EXPECT_EQ(docsTrace[sent].progress, 100);
  EXPECT_GT(sent, FirstOf(docsTrace, "전송중"));
  int packing = 0;
  for (const RowSight& s : scansTrace) packing += s.status == "압축중";
  EXPECT_GE(packing, 3) << "the row moved in steps: " << Describe(scansTrace);
  for (int row : {docsRow, scansRow}) {
    EXPECT_EQ(backup->List()->text(row, 4), "백업완료") << row;
    EXPECT_EQ(backup->List()->text(row, 5), "100%") << row;
  }
  EXPECT_TRUE(backup->start->IsEnabled());
  shot = console.Shot("e2e-backup-done");
  for (int row : {docsRow, scansRow}) {
    wxRect done = console.CellOnShot(backup->List(), backup->List()->CellRect(row, 5));
    EXPECT_GT(wxt::PixelsOf(shot, done.x, done.y, done.width, done.height, {205, 225, 205}), done.width * 8)
        << "full bar of row " << row;
  }

  // ---- the run: recorded here, its archives in the container, its records on the server
  std::string runSeq = Scalar("select max(Seq) from BACKUP_START_LOG");
  EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG where Seq = ?", {runSeq}), "1");
  SQLite::Database service = steward::OpenAgentDb(steward::LocalDb::Service);
  auto details = service.Query("select Seq, Dir_PK, ZipFileName, ZipSize, Result from BACKUP_START_LOG_DETAIL "
                               "where StartSeq = ? order by Seq",
                               {runSeq});
  auto blobs = rig.ContainerBlobs();
  std::vector<std::string> detailSeqs;
  for (bool ok = details.GoFirst(); ok; ok = details.GoNext()) {
    detailSeqs.push_back(details.Get(0));
    EXPECT_EQ(details.Get(4), "1");
    std::string blob = details.Get(1) + "/" + details.Get(2);
    ASSERT_TRUE(blobs.count(blob)) << blob << " is not in the container";
    EXPECT_EQ(std::to_string(blobs[blob]), details.Get(3)) << blob;
  }
  ASSERT_EQ(detailSeqs.size(), 2u);
  ASSERT_TRUE(wxt::RunUntil(
      [&] {
        for (const auto& p : rig.Server().SyncPosts())
          if (p.tblName == "BACKUP_DAILY_LOG") return true;
        return false;
      },
      15s))
      << "the run did not reach the backup server";
  // The server has each job's daily run row of this run, with the archive's size.
  std::map<std::string, std::string> sizes;  // JobSeq -> ZipSize
  for (const auto& post : rig.Server().SyncPosts()) {
    if (post.tblName != "BACKUP_DAILY_LOG") continue;
    for (const auto& row : post.rows) {
      auto cells = backupserver::Cells(row);
      if (cells["StartSeq"] == runSeq && cells["Result"] == "1") sizes[cells["JobSeq"]] = cells["ZipSize"];
    }
  }
  for (const std::string job : {"장부 문서", "Scans"}) {
    std::string jobSeq = Scalar("select Seq from BACKUP_JOB where JobName = ?", {job});
    EXPECT_EQ(sizes[jobSeq], Scalar("select ZipSize from BACKUP_START_LOG_DETAIL where StartSeq = ? and JobSeq = ?",
                                    {runSeq, jobSeq}))
        << job << " on the server";
  }

  // ---- the restore page: the run restored into a fresh folder named in the settings
  fs::path target = rig.Root() / "복원";
  fs::create_directories(target);
  ASSERT_TRUE(console.SetRestoreFolder(target));
  ASSERT_TRUE(console.QueryRestore());
  CDlgRestore* restore = console.Restore();
  EXPECT_EQ(restore->Model().Count(), 2);
  ASSERT_TRUE(console.StartRestore({"장부 문서", "Scans"}));
  ASSERT_TRUE(console.WaitRestoreEnd(60s));
  for (const char* name : {"장부 문서", "Scans"}) {
    const auto& trace = console.RestoreTrace(console.RestoreRowOf(name));
    ASSERT_FALSE(trace.empty()) << name;
    EXPECT_EQ(trace.back(), (RowSight{"복원완료", 100})) << name << ": " << Describe(trace);
  }
  ASSERT_TRUE(wxt::RunUntil([&] { return Scalar("select Result from RESTORE_START_LOG order by Seq desc limit 1") == "1"; },
                            10s));
  std::string runTime = Scalar("select Time from BACKUP_START_LOG where Seq = ?", {runSeq});
  for (int row = 0; row < restore->Model().Count(); ++row) {
    EXPECT_EQ(restore->List()->text(row, 1), runTime.substr(0, 4) + "-" + runTime.substr(4, 2) + "-" + runTime.substr(6, 2));
    EXPECT_EQ(restore->List()->text(row, 6), "복원완료") << row;
    EXPECT_EQ(restore->List()->text(row, 7), "100%") << row;
  }
  shot = console.Shot("e2e-restore");
  for (int row = 0; row < restore->Model().Count(); ++row) {
    wxRect done = console.CellOnShot(restore->List(), restore->List()->CellRect(row, 7));
    EXPECT_GT(wxt::PixelsOf(shot, done.x, done.y, done.width, done.height, {205, 225, 205}), done.width * 8) << row;
  }
  // One restore folder below the target; below it the drive and the source's path.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(target))
    if (e.path().filename() != "restore") made.push_back(e.path());  // restore/down: the downloads
  ASSERT_EQ(made.size(), 1u);
  // The run is recorded before the agent clears its download folder; "OnRestoreEnd" comes after.
  ASSERT_TRUE(wxt::RunUntil([&] { return rig.BackupLog().find("OnRestoreEnd") != std::string::npos; }, 10s))
      << rig.BackupLog();
  EXPECT_TRUE(Files(target / "restore").empty()) << "the downloads are removed";
  for (const fs::path& source : {docs, scans}) {
    fs::path restored = made[0] / "C" / source.relative_path();
    auto want = Files(source), got = Files(restored);
    EXPECT_EQ(got.size(), want.size()) << restored;
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name << " was not restored under " << restored;
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }

  // ---- the charts: today's bar has the run's two details, the donut the folder jobs' space
  ASSERT_TRUE(console.ShowCharts());
  CChartDlg* charts = console.Charts();
  ASSERT_EQ(charts->Days().size(), 1u);
  const ChartDay& today = charts->Days()[0];
  EXPECT_EQ(today.successes, 2);
  EXPECT_EQ(today.failures, 0);
  int64_t zipBytes = std::stoll(Scalar("select sum(ZipSize) from BACKUP_START_LOG_DETAIL where StartSeq = ?", {runSeq}));
  EXPECT_EQ(today.mb, ShownMb(zipBytes));
  ASSERT_EQ(charts->Groups().size(), 2u) << "the folder kind and the free part";
  EXPECT_EQ(charts->Groups()[0].kind, 2);
  EXPECT_NEAR(charts->Groups()[0].gb, zipBytes * 1.15 / 1e9, 0.006) << "the archives' space as the agent reports it";
  EXPECT_EQ(charts->Groups()[1].kind, -1);
  shot = console.Shot("e2e-charts");
  // The ring's left side is the free part's colour.
  wxPoint c = charts->DonutCentre();
  wxRect ring = console.CellOnShot(charts, wxRect(c.x - 76, c.y - 5, 10, 10));
  EXPECT_GT(wxt::PixelsOf(shot, ring.x, ring.y, ring.width, ring.height, {63, 90, 160}, 6), 50) << "the free sector";
  wxRect bar = charts->BarRect(0, false);
  ASSERT_GT(bar.height, 0);
  wxRect barOnShot = console.CellOnShot(charts, bar);
  EXPECT_GT(wxt::PixelsOf(shot, barOnShot.x, barOnShot.y, barOnShot.width, barOnShot.height, {91, 227, 201}, 4),
            bar.width * bar.height / 3)
      << "the success bar";
  EXPECT_EQ(charts->BarRect(0, true).height, 0) << "no failure bar";

  // Nothing left running, nothing unexpected said.
  EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG where Result = -1"), "0");
  EXPECT_TRUE(console.Ui().Boxes().empty()) << console.Ui().Boxes().front().text;
}

}  // namespace
}  // namespace vaultory
