// The console's page models without a display: texts, parsing, numbers, checks and routing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DataBackup/Vaultory/model/DetailsModel.h"
#include "DataBackup/Vaultory/model/ForeverModel.h"
#include "DataBackup/Vaultory/model/HomeModel.h"
#include "DataBackup/Vaultory/model/MainModel.h"
#include "DataBackup/Vaultory/model/SettingsModel.h"

namespace vaultory {
namespace {

// The prefix before the underscore or the leading letter picks the wording. "3_2" is three jobs,
// two of them scheduled; with "3_0" the bracketed part drops out and the blank before it stays.
TEST(HomeTexts, SummaryFields) {
  struct Case {
    // Plain function pointers suffice because the four text functions share one signature, which
    // lets one table cover them together.
    std::string (*fn)(const std::string&);
    std::string in, out;
  };
  // Prefix 0 marks a scheduled backup and 1 a manual one; of 20121005143012123 the text uses the
  // digits down to the minute and drops seconds and milliseconds. A stamp cut short, as in
  // "0_2012", reads like no backup. For the next backup, H plus four digits is an interval and D
  // plus twelve a point in time; a zero interval, an unknown letter or missing digits give an
  // empty text, while empty input has its own message.
  const Case cases[] = {
      {JobsText, "3_0", "3개의 작업 "},
      {JobsText, "3_2", "3개의 작업 (스케쥴 작업 : 2개)"},
      {JobsText, "", ""},
      {LastBackupText, "0_20121005143012123", "2012-10-05 14:30 (스케쥴 백업)"},
      {LastBackupText, "1_20121005143012123", "2012-10-05 14:30 (수동 백업)"},
      {LastBackupText, "", "백업된 정보가 없습니다."},
      {LastBackupText, "0_2012", "백업된 정보가 없습니다."},
      {RestoreText, "0_20120301000000000", "2012년 03월 01일 이후의 데이타를 복원할 수 있습니다."},
      {RestoreText, "", "백업된 정보가 없습니다."},
      {NextBackupText, "", "예약된 스케쥴 백업이 없습니다."},
      {NextBackupText, "H0130", "주기 ( 1시간 30분 )"},
      {NextBackupText, "H0100", "주기 ( 1시간 )"},
      {NextBackupText, "H0045", "주기 ( 45분 )"},
      {NextBackupText, "H0000", ""},
      {NextBackupText, "D201210051430", "2012-10-05 14:30"},
      {NextBackupText, "X1", ""},
      {NextBackupText, "H01", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

// The second field of the answer is the capacity, and the ordinary share is the total less the
// permanent part, over that capacity: (2.10 - 1.05) / 10.5 = 0.1.
TEST(HomeUsage, AnswerAndLocalSizesGiveTextsAndFractions) {
  struct Case {
    std::string answer, total, permanent;
    bool parsed;
    std::string sizes, capacity;
    double ordinary, perm;
  };
  // Sizes are cut to two places, not rounded, before the fractions are taken: 3.456789 becomes
  // 3.45 and gives 0.345, not 0.3456789. Empty fields between doubled underscores are skipped, so
  // "1__10__3_2" still has its four fields, whereas three fields or a capacity that is no number
  // yield no result.
  const Case cases[] = {
      {"1_10_3_2", "3.456789", "0.000000", true, "백업용량 = 3.45GB", "전체용량 = 10.00GB", 0.345, 0},
      // A capacity with decimals is written once with two places, never "10.5.00".
      {"1_10.5_0_0", "2.100000", "1.050000", true, "영구백업 = 1.05GB / 백업용량 = 2.10GB", "전체용량 = 10.50GB",
       1.05 / 10.5, 1.05 / 10.5},
      // More backed up than the capacity: the bar is full, the size shows the capacity.
      {"1_10_3_2", "12.000000", "0.000000", true, "백업용량 = 10.00GB", "전체용량 = 10.00GB", 1.0, 0},
      // A capacity of 0 divides nothing.
      {"1_0_3_2", "1.000000", "0.500000", true, "", "전체용량 = 0.00GB", 0, 0},
      // Sizes beyond 32 bits stay exact.
      {"1_9000000000_0_0", "4500000000.000000", "0.000000", true, "백업용량 = 4500000000.00GB",
       "전체용량 = 9000000000.00GB", 0.5, 0},
      // Everything permanent: no ordinary part, so no size text.
      {"1_10_0_0", "2.000000", "2.000000", true, "", "전체용량 = 10.00GB", 0, 0.2},
      {"#000", "1.0", "0", false, "", "", 0, 0},
      {"1_10_3", "1.0", "0", false, "", "", 0, 0},
      {"1__10__3_2", "1.000000", "0", true, "백업용량 = 1.00GB", "전체용량 = 10.00GB", 0.1, 0},
      {"1_ten_3_2", "1.0", "0", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto u = ParseUsage(c.answer, c.total, c.permanent);
    // ASSERT rather than EXPECT: a row that wrongly parses or fails to parse ends the test here,
    // before the optional is read.
    ASSERT_EQ(u.has_value(), c.parsed) << c.answer;
    if (!u) continue;
    EXPECT_EQ(u->sizesText, c.sizes) << c.answer;
    EXPECT_EQ(u->capacityText, c.capacity) << c.answer;
    // The tolerance only absorbs floating point noise; it is tight enough to tell a fraction of
    // the cut size from one of the full size.
    EXPECT_NEAR(u->ordinaryFraction, c.ordinary, 1e-9) << c.answer;
    EXPECT_NEAR(u->permanentFraction, c.perm, 1e-9) << c.answer;
  }
}

// A user id may itself contain underscores, so the cached value cannot simply be split from the
// front. The reader takes off the known id and its separator and splits what is left.
TEST(HomeUsage, CachedValueKeepsAnUnderscoreInTheUserId) {
  std::string value = LastUsingSpaceValue("kim_lee", "1_10_3_2");
  EXPECT_EQ(value, "kim_lee_1_10_3_2");
  EXPECT_EQ(LastUsingSpaceFields(value, "kim_lee"), (std::vector<std::string>{"1", "10", "3", "2"}));
  // "kim_" is also the start of "kim_lee_...", so the prefix matches and the rest of the longer id
  // comes back as an extra field: five instead of four.
  EXPECT_EQ(LastUsingSpaceFields(value, "kim"), (std::vector<std::string>{"lee", "1", "10", "3", "2"}));
  EXPECT_TRUE(LastUsingSpaceFields(value, "park").empty());
  EXPECT_TRUE(LastUsingSpaceFields("", "kim").empty());
}

// Pieces adjoin: each x is the previous x plus its width. The numbers follow from a span of 561
// starting at 21.
TEST(HomeUsage, BarPiecesStayInsideTheBar) {
  struct Case {
    double p, o;
    std::vector<BarPiece> pieces;
  };
  // For 0.9 and 0.5, 561 * 0.9 is cut to 504, less 2 for the left end gives 502. The second
  // fraction is held to the remaining 0.1: 56 less 4 gives 52. A share too small for its ends
  // still gets a middle of width 1, a fraction of 2 draws like 1, and negative, NaN or infinite
  // values draw nothing.
  const Case cases[] = {
      {0, 0, {}},
      {0, 1, {{160, 21, 2}, {159, 23, 557}, {161, 580, 2}}},
      {1, 0, {{166, 21, 2}, {165, 23, 559}}},
      {0.5, 0.5, {{166, 21, 2}, {165, 23, 278}, {159, 301, 276}, {161, 577, 2}}},
      {0.001, 0, {{166, 21, 2}, {165, 23, 1}}},
      {0, 0.001, {{160, 21, 2}, {159, 23, 1}, {161, 24, 2}}},
      {0.9, 0.5, {{166, 21, 2}, {165, 23, 502}, {159, 525, 52}, {161, 577, 2}}},
      {0, 2, {{160, 21, 2}, {159, 23, 557}, {161, 580, 2}}},
      {std::nan(""), std::numeric_limits<double>::infinity(), {}},
      {-1, -1, {}},
  };
  for (const auto& c : cases) {
    auto pieces = UsageBar(c.p, c.o);
    EXPECT_EQ(pieces, c.pieces) << c.p << " " << c.o;
    // The table holds literal positions; this loop ties them to the bar's constants, so moving or
    // resizing the bar shows up here too.
    for (const auto& piece : pieces) {
      EXPECT_GE(piece.x, kBarX);
      EXPECT_LE(piece.x + piece.width, kBarX + kBarWidth);
    }
  }
}

// The version takes the four digits after the year, so "2012020100" gives 0201. If either the name
// or the version is empty the bare title is used, and a version shorter than the year leaves
// nothing after "v1." instead of failing.
TEST(MainTexts, CaptionAndRestoreProgress) {
  EXPECT_EQ(CaptionText("홍길동", "2012020100"), "Vaultory - v1.0201 [ 홍길동 ]");
  EXPECT_EQ(CaptionText("", "2012020100"), "Vaultory");
  EXPECT_EQ(CaptionText("홍길동", ""), "Vaultory");
  EXPECT_EQ(CaptionText("a", "201"), "Vaultory - v1. [ a ]");
  struct Case {
    int percent;
    const char* text;
    bool hide;
  };
  // The steps cover 0 to 32, 34 to 65 and 67 to 99. The boundary values 33 and 66 carry a position
  // but no text, and 100 carries no text and asks for hiding.
  const Case cases[] = {{0, "다운중..", false},      {32, "다운중..", false},      {33, nullptr, false},
                        {34, "압축해제중..", false}, {65, "압축해제중..", false}, {66, nullptr, false},
                        {67, "파일체크중..", false}, {99, "파일체크중..", false}, {100, nullptr, true}};
  for (const auto& c : cases) {
    auto p = RestoreProgressFor(c.percent);
    EXPECT_EQ(p.position, c.percent);
    EXPECT_EQ(p.hide, c.hide) << c.percent;
    EXPECT_EQ(p.text.has_value(), c.text != nullptr) << c.percent;
    // A mismatch in presence was already reported above; testing both sides keeps the failing case
    // from dereferencing an empty optional or a null pointer.
    if (c.text && p.text) {
      EXPECT_EQ(*p.text, c.text);
    }
  }
}

// The stored form is D for a daily time or H for an interval, followed by two digits each for hour
// and minute.
TEST(SettingsChecks, ScheduleRangesAndStoredForm) {
  struct Case {
    bool daily;
    std::string hour, minute;
    bool ok;
    std::string schedule;
  };
  // Blanks are trimmed, short values padded with a zero and long ones cut to their first two
  // characters before the range check: "123" with "1" becomes D1201, but minute "999" becomes 99
  // and is refused. Hours end at 23 and minutes at 59; empty fields in the interval form count as
  // zero.
  const Case cases[] = {
      {true, "7", "5", true, "D0705"},   {false, "1", "30", true, "H0130"}, {false, "", "", true, "H0000"},
      {true, "23", "59", true, "D2359"}, {true, "99", "30", false, ""},     {true, "18", "75", false, ""},
      {true, "24", "00", false, ""},     {true, "ab", "1", false, ""},      {true, "1", "-5", false, ""},
      {true, "123", "1", true, "D1201"}, {false, " 9", "05 ", true, "H0905"}, {false, "123", "456", true, "H1245"},
      {true, "1", "999", false, ""},     {true, "7x", "0", false, ""},
  };
  for (const auto& c : cases) {
    SettingsForm f;
    f.daily = c.daily, f.hour = c.hour, f.minute = c.minute;
    auto error = CheckForm(f);
    EXPECT_EQ(!error.has_value(), c.ok) << c.hour << ":" << c.minute;
    if (error) {
      EXPECT_EQ(*error, kScheduleRangeMessage);
    }
    // The schedule text is only compared for forms that passed the check; nothing is promised here
    // about refused ones.
    if (c.ok) {
      EXPECT_EQ(DefaultSchedule(f), c.schedule);
    }
  }
  // The way back from the stored configuration: flags are the strings "0" and "1", and the
  // schedule is split into letter, hour and minute with the leading zeros kept.
  VaultorySync::tagCONFIGINFO config;
  config.DEFSCHEDULE = "D0705";
  config.SYSTEMAUTOQUIT = "1";
  config.CPUPRIORITYLOWEST = "0";
  config.REMOTE = "1";
  config.RESTOREDIR = "C:\\복원";
  SettingsForm f = FormFromConfig(config);
  EXPECT_TRUE(f.daily);
  EXPECT_EQ(f.hour, "07");
  EXPECT_EQ(f.minute, "05");
  EXPECT_TRUE(f.autoQuit && !f.cpuLow && f.remote);
  EXPECT_EQ(f.restoreDir, "C:\\복원");
}

TEST(DetailsAddress, HostSettingAndEncodedId) {
  struct Case {
    std::string host, id, address;
  };
  // A host without a scheme gets https, a scheme is recognised in either case and kept as typed,
  // and one trailing slash does not double. The id is percent-encoded byte by byte, leaving
  // letters, digits and "-._~" alone; the Korean row expects three UTF-8 bytes, so the literals
  // must be compiled as UTF-8.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "kim lee&x=1", "http://127.0.0.1:8080/user/info.asp?userId=kim%20lee%26x%3D1&logType=1"},
      {"https://web.example/", "user01", "https://web.example/user/info.asp?userId=user01&logType=1"},
      {"web.example", "a_b.c~d-e", "https://web.example/user/info.asp?userId=a_b.c~d-e&logType=1"},
      {"", "홍", std::string(kDefaultWebHost) + "/user/info.asp?userId=%ED%99%8D&logType=1"},
      {"HTTP://Web", "x#y?z/", "HTTP://Web/user/info.asp?userId=x%23y%3Fz%2F&logType=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetailsAddress(c.host, c.id), c.address) << c.host;
}

// Rounding to a whole number comes before grouping, so 999.6 gains a separator as 1,000. The minus
// sign does not count as a digit.
TEST(ForeverCells, SizesGroupedByThousands) {
  const std::pair<double, const char*> cases[] = {{1234567, "1,234,567"}, {0, "0"},       {999, "999"},
                                                  {1000, "1,000"},        {-1234, "-1,234"}, {1e12, "1,000,000,000,000"},
                                                  {999.6, "1,000"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(GroupThousands(value), text) << value;
}

// ---- the main dialog's rules over recording pages ----

struct Recorder {
  // Shared by the six fake pages, so the order of calls across different pages can be checked, not
  // just the calls of one page.
  std::vector<std::string> calls;
};

// One class stands in for every kind of page, because it implements all the page interfaces at
// once; the name given at construction tells the entries apart.
struct FakePage : HomePageApi, BackupPageApi, RestorePageApi, JobManagerPageApi {
  FakePage(Recorder& r, std::string name) : rec(r), name(std::move(name)) {}
  // Showing is kept as state and not recorded, so the expected call lists hold only work done on a
  // page. The same goes for the selection mode.
  void ShowPage(bool show) override {
    shown = show;
  }
  bool HasUnsavedChanges() const override { return dirty; }
  // Clearing the flag mimics a real save: a later save is recorded only after a test sets dirty
  // again.
  void SaveChanges() override {
    rec.calls.push_back(name + ".save");
    dirty = false;
  }
  void Refresh(int server) override { rec.calls.push_back(name + ".refresh" + std::to_string(server)); }
  void SetSelectionMode(int m) override { mode = m; }
  int SelectionMode() const override { return mode; }
  void FillBackUpList() override { rec.calls.push_back(name + ".fill"); }
  void SelectRowsByMode(int m) override { rec.calls.push_back(name + ".select" + std::to_string(m)); }
  void MarkRunningRows() override { rec.calls.push_back(name + ".mark"); }
  void StartProgressThread() override { rec.calls.push_back(name + ".follow"); }
  void ShowBackUpResult(int f) override { rec.calls.push_back(name + ".result" + std::to_string(f)); }
  void ShowRestoreResult(int f) override { rec.calls.push_back(name + ".result" + std::to_string(f)); }
  // A null text adds nothing to the entry, which keeps "no new text" visible in the expected
  // strings, as in "progress100hide".
  void SetRestoreProgress(int pos, const std::string* text, bool hide) override {
    rec.calls.push_back(name + ".progress" + std::to_string(pos) + (text ? *text : "") + (hide ? "hide" : ""));
  }
  Recorder& rec;
  std::string name;
  bool shown = false, dirty = false;
  int mode = 0;
};

class MainRules : public ::testing::Test {
 protected:
  // Members are built in this order, and the pages keep a reference to the recorder while the
  // model keeps pointers to the pages, so the recorder must stay first and the model last.
  Recorder rec;
  FakePage home{rec, "home"}, backup{rec, "backup"}, jobs{rec, "jobs"}, restore{rec, "restore"},
      charts{rec, "charts"}, settings{rec, "settings"};
  // -1 means no backup is running. The model gets a callback reading this field, so a test can
  // change the value after the model was built.
  int backingUp = -1;
  MainModel model{MainPages{&home, &backup, &jobs, &restore, &charts, &settings}, [this] { return backingUp; }};
};

TEST_F(MainRules, TabsShowTheirPages) {
  struct Case {
    int tab;
    FakePage* page;
    int current;
  };
  // Home comes last so that it is the page in front when the tab without a page is chosen below,
  // and so that it is refreshed just once.
  const Case cases[] = {{kTabJobs, &jobs, 1},     {kTabRestore, &restore, 2},   {kTabCharts, &charts, 4},
                        {kTabSettings, &settings, 5}, {kTabHome, &home, 0}};
  for (const auto& c : cases) {
    model.OnTabSelect(c.tab);
    // The cast compares the pages as the same base type the model returns; it compiles only while
    // ConsolePage is an unambiguous base of FakePage.
    EXPECT_EQ(model.Visible(), static_cast<ConsolePage*>(c.page)) << c.tab;
    EXPECT_EQ(model.CurrentPage(), c.current);
    EXPECT_EQ(model.SelectedTab(), c.tab);
    for (FakePage* p : {&home, &backup, &jobs, &restore, &charts, &settings}) EXPECT_EQ(p->shown, p == c.page) << c.tab;
  }
  // Tab 2004 has no page: the shown page stays.
  model.OnTabSelect(kTabRecords);
  // The page number follows the chosen tab even though the visible page does not change, so number
  // and visible page may differ.
  EXPECT_EQ(model.CurrentPage(), 3);
  EXPECT_TRUE(home.shown);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"home.refresh0"});
}

TEST_F(MainRules, HomeTabDuringABackupShowsTheBackupPageUnfilled) {
  // Zero already counts as a running backup; only a negative value means none.
  backingUp = 0;
  model.OnTabSelect(kTabHome);
  EXPECT_TRUE(backup.shown);
  EXPECT_TRUE(model.BackupPageInFront());
  EXPECT_TRUE(rec.calls.empty());
  backingUp = -1;
  model.OnTabSelect(kTabHome);
  EXPECT_TRUE(home.shown);
  EXPECT_FALSE(model.BackupPageInFront());
  EXPECT_EQ(rec.calls, std::vector<std::string>{"home.refresh0"});
}

TEST_F(MainRules, LeavingJobManagementSavesItsEdits) {
  // Leaving the page and choosing its tab again both trigger the save, and the save must come
  // before the backup page is filled.
  model.OnTabSelect(kTabJobs);
  jobs.dirty = true;
  model.OnTabSelect(kTabJobs);  // chosen again: saved as well
  EXPECT_EQ(rec.calls, std::vector<std::string>{"jobs.save"});
  jobs.dirty = true;
  model.ShowBackupPage(1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"jobs.save", "jobs.save", "backup.fill", "backup.select1"}));
  // The selection mode is stored on the home page, although the backup page does the selecting.
  EXPECT_EQ(home.mode, 1);
  model.ShowBackupPage(2);  // already in front: not refilled
  EXPECT_EQ(rec.calls.size(), 4u);
}

// Ending drops unsaved edits; only the close button saves the job edits first, from any page.
TEST_F(MainRules, EndingDropsEditsAndStopsTheBackupPollingTheCloseButtonSavesTheJobs) {
  // The stop flag is global and outlives the fixture, so an earlier test could have left it set.
  g_backupStop = 0;
  model.OnTabSelect(kTabSettings);
  settings.dirty = true;
  jobs.dirty = true;
  model.BeforeEnd();
  EXPECT_EQ(g_backupStop.load(), 1);
  EXPECT_TRUE(rec.calls.empty());
  // Settings is still in front here, which shows that the close button looks at the job page
  // itself rather than at the visible one.
  model.OnCloseButton();
  model.BeforeEnd();
  EXPECT_EQ(rec.calls, std::vector<std::string>{"jobs.save"});
  EXPECT_TRUE(settings.dirty);
}

TEST_F(MainRules, AgentMessagesReachTheirPages) {
  struct Case {
    uint32_t msg;
    uint64_t wParam;
    bool handled;
    std::vector<std::string> calls;
  };
  // The rows run against one model, so state carries over from row to row; the checks after the
  // loop depend on the last row. A failed restore reports 1 although its wParam is 0, while the
  // failed manual backup passes 1 in. Messages marked unhandled must also leave the pages
  // untouched.
  const Case cases[] = {
      {WM_BACKUP_END, 0, true, {"home.refresh1"}},
      {WM_MANUAL_BACKUP_FAIL, 1, true, {"backup.result1"}},
      {WM_BACKUP_CANCEL, 0, false, {}},
      {WM_RESTORE_END, 0, false, {}},
      {WM_RESTORE_FAIL, 0, true, {"restore.result1"}},
      {WM_RESTORE_CANCEL, 0, false, {}},
      {WM_SCHEDULE_BACKUP_START, 0, true, {"backup.fill", "backup.follow"}},
      {WM_RESTORE_PROGRESS, 40, true, {"restore.progress40압축해제중.."}},
      {WM_RESTORE_PROGRESS, 100, true, {"restore.progress100hide"}},
      {WM_SELECT_BACKUP, 0, true, {"backup.fill", "backup.fill", "backup.select2"}},
  };
  for (const auto& c : cases) {
    rec.calls.clear();
    EXPECT_EQ(model.OnAgentMessage(c.msg, c.wParam), c.handled) << c.msg;
    EXPECT_EQ(rec.calls, c.calls) << c.msg;
  }
  EXPECT_TRUE(backup.shown);
  EXPECT_EQ(home.mode, 2);
}

// With no backup running neither the callback nor a page is called; the exact list at the end
// covers both calls. Otherwise the list is filled first, then its running rows are marked, and
// only then is the progress followed.
TEST_F(MainRules, RunningBackupIsPickedUpAtStart) {
  int rebuilt = 0;
  model.PickUpRunningBackup([&] { ++rebuilt; });
  EXPECT_EQ(rebuilt, 0);
  backingUp = 57;
  model.PickUpRunningBackup([&] { ++rebuilt; });
  EXPECT_EQ(rebuilt, 1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"backup.fill", "backup.mark", "backup.follow"}));
}

}  // namespace
}  // namespace vaultory
