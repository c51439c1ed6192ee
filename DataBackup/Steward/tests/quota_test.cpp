// The storage quota walk on real database files: which archives go, in which order, and which
// details start a new full chain.
#include <gtest/gtest.h>

#include "DataBackup/Steward/tests/RunFixture.h"

using namespace steward_test;

namespace {

struct DetailRow {
  int32_t seq;
  int32_t run;  // BACKUP_START_LOG Seq; run N has Time "2026010N..."
  int32_t detail;
  const char* type;
  int64_t size;
  int forever = 0;
};

struct Case {
  const char* name;
  std::vector<DetailRow> rows;
  int64_t totSize;  // 0: no TotSize row
  std::string usage;
  std::set<std::string> failingBlobs;
  std::vector<int32_t> deleted;
  std::set<int32_t> historyReset;  // details
  bool permanentWarning = false;
};

TEST(QuotaWalk, DeletesOldestArchivesButNeverTheFullArchiveAnIncrementalNeeds) {
  const int64_t M = 1000 * 1000;
  Case cases[] = {
      {"oldest full and its incrementals, then the next candidate ends the walk",
       {{1, 1, 1, "A", 300 * M}, {2, 2, 2, "A", 250 * M}, {3, 3, 1, "P", 10 * M}, {4, 4, 1, "A", 100 * M},
        {5, 4, 2, "A", 100 * M}},
       10'500'000'000, "0_10_0", {}, {1, 3, 2}, {}},
      // The history still names the files of the deleted incremental: only a reset packs them again.
      {"the only full archive of a chain stays; its incremental may go and its detail starts over",
       {{1, 1, 1, "A", 300 * M}, {2, 2, 1, "P", 100 * M}, {3, 3, 2, "A", 600 * M}, {4, 4, 2, "A", 10 * M}},
       10'500'000'000, "0_10_0", {}, {2, 3}, {1}},
      {"an incremental after a permanent full archive, with a newer full one, goes without a reset",
       {{1, 1, 1, "A", 300 * M, 1}, {2, 2, 1, "P", 600 * M}, {3, 3, 1, "A", 10 * M}},
       10'500'000'000, "0_10_0", {}, {2}, {}},
      {"a newest full archive without incrementals goes and its detail starts over",
       {{1, 1, 1, "A", 600 * M}, {2, 2, 2, "A", 10 * M}}, 10'500'000'000, "0_10_0", {}, {1}, {1}},
      {"a blob that cannot be deleted keeps its row",
       {{1, 1, 1, "A", 600 * M}, {2, 2, 1, "A", 10 * M}}, 10'500'000'000, "0_10_0", {"run1/1.7z"}, {}, {}},
      {"under the quota nothing goes", {{1, 1, 1, "A", 600 * M}}, 9'000'000'000, "0_10_0", {}, {}, {}},
      {"no stored total, nothing goes", {{1, 1, 1, "A", 600 * M}}, 0, "0_10_0", {}, {}, {}},
      {"permanent archives are never candidates and are warned about",
       {{1, 1, 1, "A", 11'000 * M, 1}, {2, 2, 2, "A", 600 * M}, {3, 3, 2, "A", 1 * M}}, 10'500'000'000, "0_10_0",
       {}, {2}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    auto service = f.Db(LocalDb::Service);
    auto history = f.Db(LocalDb::FileHistory);
    std::set<int32_t> runs;
    for (const auto& r : c.rows) {
      if (runs.insert(r.run).second)
        service.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (?,?,0,1)",
                     {int64_t{r.run}, "2026010" + std::to_string(r.run) + "090000000"});
      service.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,"
                   "Dir_PK,ZipFileName,Type) values (?,?,1,?,1,?,?,?,?,?)",
                   {int64_t{r.seq}, int64_t{r.run}, int64_t{r.detail}, int64_t{r.forever}, r.size,
                    "run" + std::to_string(r.run), std::to_string(r.seq) + ".7z", std::string(r.type)});
      history.Exec("insert or replace into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path,Type) values (1,?,?,1)",
                   {int64_t{r.detail}, "C:\\f" + std::to_string(r.detail)});
    }
    if (c.totSize) service.Exec("insert into BACKUP_CONFIG (Key,Value) values ('TotSize',?)", {std::to_string(c.totSize)});
    std::vector<std::string> blobs, logs;
    std::vector<std::string> backupLogs;
    auto result = RunQuotaWalk(
        service, history, c.usage,
        [&](const std::string& b) {
          blobs.push_back(b);
          return c.failingBlobs.count(b) == 0;
        },
        [&](int, const std::string& text, int) { backupLogs.push_back(text); },
        [&](const std::string& line) { logs.push_back(line); });
    EXPECT_EQ(result.deletedSeqs, c.deleted);
    std::vector<int32_t> left;
    auto rows = service.Query("select Seq from BACKUP_START_LOG_DETAIL order by Seq");
    if (rows.GoFirst()) do left.push_back(static_cast<int32_t>(rows.GetInt64(0))); while (rows.GoNext());
    for (int32_t d : c.deleted) EXPECT_EQ(std::count(left.begin(), left.end(), d), 0) << d;
    EXPECT_EQ(left.size() + c.deleted.size(), c.rows.size());
    for (const auto& r : c.rows) {
      bool reset = c.historyReset.count(r.detail) > 0;
      EXPECT_EQ(history.QueryScalar("select count(*) from BACKUP_FILE_HISTORY where JobDetailSeq=?",
                                    {int64_t{r.detail}}),
                reset ? "0" : "1")
          << "detail " << r.detail;
    }
    EXPECT_EQ(!backupLogs.empty() && backupLogs[0].find("영구백업") != std::string::npos, c.permanentWarning);
  }
}

}  // namespace
