// The settings page and the permanent-backup dialog on a real job database.
#include <gtest/gtest.h>

#include "DataBackup/Vaultory/model/ForeverModel.h"
#include "DataBackup/Vaultory/model/HomeModel.h"
#include "DataBackup/Vaultory/model/SettingsModel.h"
#include "DataBackup/Vaultory/tests/ConsoleFixture.h"

namespace vaultory {
namespace {

// Reads the row straight from the table rather than through the model, so a check sees what was
// really written and not what the model remembers.
std::string Config(synctest::Machine& m, const std::string& key) {
  return m.Scalar("select Value from BACKUP_CONFIG where Key = ?", {key});
}

// The keys are seeded before Load, which reads them into the model. One form is then carried
// through a good save, two refused ones and a failed one, so each stage relies on the state the
// stage before left behind.
TEST(SettingsSave, WritesTheFiveKeysAndRefusesBadTimes) {
  synctest::Machine m;
  consoletest::SetConfig(m, "ID", "kim_lee");
  consoletest::SetConfig(m, "QUITSTANDARDTIME", "2300");
  VaultorySync::CVaultorySync db;
  SettingsModel model(db);
  model.Load();
  EXPECT_EQ(model.UserId(), "kim_lee");

  // Starting from the saved values means that only the fields set below can make the form differ.
  SettingsForm form = model.Saved();
  form.daily = true, form.hour = "7", form.minute = "5", form.autoQuit = true, form.cpuLow = false;
  form.remote = true, form.restoreDir = "D:\\복원 폴더";
  EXPECT_TRUE(model.Differs(form));
  std::string message;
  ASSERT_EQ(model.Save(form, &message), SettingsModel::SaveResult::Saved) << message;
  // Hour "7" and minute "5" are padded to two digits each behind the D that a daily schedule gets:
  // D + 07 + 05.
  EXPECT_EQ(Config(m, "DEFSCHEDULE"), "D0705");
  EXPECT_EQ(Config(m, "SYSTEMAUTOQUIT"), "1");
  EXPECT_EQ(Config(m, "CPUPRIORITYLOWEST"), "0");
  EXPECT_EQ(Config(m, "REMOTE"), "1");
  EXPECT_EQ(Config(m, "RESTOREDIR"), "D:\\복원 폴더");
  // These two keys were seeded but are not on the form, so a save has to leave them alone.
  EXPECT_EQ(Config(m, "ID"), "kim_lee");
  EXPECT_EQ(Config(m, "QUITSTANDARDTIME"), "2300");
  // A good save makes the form the new baseline for Differs.
  EXPECT_FALSE(model.Differs(form));
  form.hour = "07";  // the same value written differently is no change
  EXPECT_FALSE(model.Differs(form));

  // Hours past 23 and minutes past 59 never reach the table.
  for (auto [hour, minute] : {std::pair{"99", "30"}, std::pair{"18", "75"}}) {
    // Each pair breaks one limit only: 99:30 has a bad hour, 18:75 a bad minute.
    form.hour = hour, form.minute = minute;
    EXPECT_EQ(model.Save(form, &message), SettingsModel::SaveResult::Invalid);
    EXPECT_EQ(message, kScheduleRangeMessage);
    EXPECT_EQ(Config(m, "DEFSCHEDULE"), "D0705");
  }

  // A database that cannot be written is reported, not passed over.
  m.Db().Exec("create trigger refuse before update on BACKUP_CONFIG begin select raise(abort, 'refused'); end");
  // Both triggers are needed so that the write is refused whether it arrives as an update or as an
  // insert.
  m.Db().Exec("create trigger refuse2 before insert on BACKUP_CONFIG begin select raise(abort, 'refused'); end");
  form.hour = "8", form.minute = "0";
  EXPECT_EQ(model.Save(form, &message), SettingsModel::SaveResult::Failed);
  EXPECT_EQ(message, kSaveFailedMessage);
  EXPECT_EQ(Config(m, "DEFSCHEDULE"), "D0705");
  // After a failed save the baseline is still 07:05, so 08:00 counts as unsaved.
  EXPECT_TRUE(model.Differs(form));
}

// Four run details over three runs: 101, 102 and 104 are permanent, 103 is not and must stay out
// of the list. Their LastDt starts empty, which the removal test relies on.
class ForeverDb : public ::testing::Test {
 protected:
  void SetUp() override {
    m.AddJob(1, "회계", 1);
    m.AddDetail(1, 11, "C:\\data", "0001", "가나상사", 1);
    m.AddDetail(1, 12, "C:\\data2", "0002", "다라물산", 0);
    consoletest::AddRunDetail(m, 1, "20121005143012123", 101, 1, 11, 1, 1234567);
    consoletest::AddRunDetail(m, 1, "20121005143012123", 102, 1, 12, 1, 2048);
    consoletest::AddRunDetail(m, 2, "20121006090000000", 103, 1, 11, 0, 10);
    consoletest::AddRunDetail(m, 3, "20121007090000000", 104, 1, 12, 1, 999);
  }
  synctest::Machine m;
};

TEST_F(ForeverDb, ListsPermanentBackupsWithTheirCells) {
  VaultorySync::CVaultorySync db;
  ForeverModel model(db);
  model.Load();
  ASSERT_EQ(model.Rows().size(), 3u);
  const auto& rows = model.Rows();
  // The row order is not assumed: 101 is looked for in the first two rows, else taken to be the
  // third, and the assertion below confirms it.
  size_t first = rows[0].Seq == 101 ? 0 : (rows[1].Seq == 101 ? 1 : 2);
  ASSERT_EQ(rows[first].Seq, 101);
  // The run time 20121005143012123 is split into a date and a time cell, and its last three digits
  // are not shown.
  EXPECT_EQ(model.Cell(first, 1), "2012-10-05");
  EXPECT_EQ(model.Cell(first, 2), "14:30:12");
  EXPECT_EQ(model.Cell(first, 3), "회계");
  EXPECT_EQ(model.Cell(first, 4), "[필수]");
  EXPECT_EQ(model.Cell(first, 5), "가나상사");
  EXPECT_EQ(model.Cell(first, 6), "1,234,567");
}

TEST_F(ForeverDb, TicksAndRemoval) {
  VaultorySync::CVaultorySync db;
  ForeverModel model(db);
  model.Load();
  EXPECT_EQ(model.Remove(), ForeverModel::RemoveResult::NothingTicked);
  // TickAll is given the button's present caption and returns the one to show next, so the caption
  // decides whether rows are ticked or cleared.
  EXPECT_EQ(model.TickAll(kTickAll), kUntickAll);
  EXPECT_EQ(model.TickedSeqs().size(), 3u);
  EXPECT_EQ(model.TickAll(kUntickAll), kTickAll);
  EXPECT_TRUE(model.TickedSeqs().empty());
  // Row 104 stays unticked as the control: its mark and its empty stamp must survive the removal.
  for (size_t i = 0; i < model.Rows().size(); ++i)
    if (model.Rows()[i].Seq != 104) model.Toggle(i);
  ASSERT_EQ(model.Remove(), ForeverModel::RemoveResult::Removed);
  EXPECT_EQ(m.Int("select ForeverYN from BACKUP_START_LOG_DETAIL where Seq = 101"), 0);
  EXPECT_EQ(m.Int("select ForeverYN from BACKUP_START_LOG_DETAIL where Seq = 102"), 0);
  EXPECT_EQ(m.Int("select ForeverYN from BACKUP_START_LOG_DETAIL where Seq = 104"), 1);
  // Each row has its own write stamp.
  auto a = m.Scalar("select LastDt from BACKUP_START_LOG_DETAIL where Seq = 101");
  auto b = m.Scalar("select LastDt from BACKUP_START_LOG_DETAIL where Seq = 102");
  // Twenty characters is a 17-digit time, as in the fixture's runs, with three more digits behind
  // it.
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(m.Scalar("select LastDt from BACKUP_START_LOG_DETAIL where Seq = 104").empty());
}

TEST_F(ForeverDb, AFailedRemovalIsReportedAndChangesNothing) {
  VaultorySync::CVaultorySync db;
  ForeverModel model(db);
  model.Load();
  for (size_t i = 0; i < model.Rows().size(); ++i) model.Toggle(i);
  // The second statement fails: the first is rolled back with it.
  m.Db().Exec("create trigger refuse before update on BACKUP_START_LOG_DETAIL when old.Seq = 104 "
              "begin select raise(abort, 'refused'); end");
  EXPECT_EQ(model.Remove(), ForeverModel::RemoveResult::Failed);
  // The trigger refuses row 104 alone, so a count of 3 shows that no other row lost its mark
  // either.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_START_LOG_DETAIL where ForeverYN = 1"), 3);
  // A database that is gone is reported the same way.
  m.Db().Exec("drop trigger refuse");
  // The trigger is dropped first, so this failure can only come from the deleted database. The
  // rows are still ticked after the failed attempt, otherwise the answer would be NothingTicked.
  synctest::RemoveAll(m.DbPath());
  EXPECT_EQ(model.Remove(), ForeverModel::RemoveResult::Failed);
}

}  // namespace
}  // namespace vaultory
