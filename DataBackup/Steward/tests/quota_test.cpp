// The storage quota walk on real database files: which archives go, in which order, and which
// details start a new full chain.
#include <gtest/gtest.h>

#include "DataBackup/Steward/tests/RunFixture.h"
#include "platform/text.h"

using namespace steward_test;

namespace {

struct DetailRow {
  int32_t seq;
  int32_t run;  // BACKUP_START_LOG Seq; later runs have later times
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
  int32_t endingRun = 0;
  std::vector<std::vector<std::string>> chains;  // as given to the deletion, when checked
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  RunFixture f;
  auto service = f.Db(LocalDb::Service);
  auto history = f.Db(LocalDb::FileHistory);
  std::set<int32_t> runs;
  service.Exec("begin");
  history.Exec("begin");
  for (const auto& r : c.rows) {
    if (runs.insert(r.run).second)
      service.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (?,?,0,1)",
                   {int64_t{r.run}, plat::Format("2026%06d0900000", r.run)});
    service.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,"
                 "Dir_PK,ZipFileName,Type) values (?,?,1,?,1,?,?,?,?,?)",
                 {int64_t{r.seq}, int64_t{r.run}, int64_t{r.detail}, int64_t{r.forever}, r.size,
                  "run" + std::to_string(r.run), std::to_string(r.seq) + ".7z", std::string(r.type)});
    history.Exec("insert or replace into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path,Type) values (1,?,?,1)",
                 {int64_t{r.detail}, "C:\\f" + std::to_string(r.detail)});
  }
  service.Exec("commit");
  history.Exec("commit");
  if (c.totSize) service.Exec("insert into BACKUP_CONFIG (Key,Value) values ('TotSize',?)", {std::to_string(c.totSize)});
  std::vector<std::string> logs;
  std::vector<std::string> backupLogs;
  std::vector<std::vector<std::string>> chains;
  auto result = RunQuotaWalk(
      service, history, c.usage, c.endingRun,
      [&](const std::vector<std::vector<std::string>>& asked) {
        // As the cloud deletes them: a chain stops at the first blob that stays.
        chains = asked;
        std::vector<std::vector<bool>> gone;
        for (const auto& chain : asked) {
          gone.emplace_back();
          bool kept = false;
          for (const auto& b : chain) {
            kept = kept || c.failingBlobs.count(b) > 0;
            gone.back().push_back(!kept);
          }
        }
        return gone;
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
  if (!c.chains.empty()) EXPECT_EQ(chains, c.chains);
}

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
  for (const auto& c : cases) Check(c);
}

// An incremental archive needs every earlier one back to its full archive: within a chain the
// newest goes first and an older one only after it, so a blob that stays keeps what it needs,
// and its row stays with it.
TEST(QuotaWalk, ABlobThatStaysKeepsEveryArchiveItsChainNeeds) {
  const int64_t M = 1000 * 1000;
  // Detail 1: A1 P2 P3 P4, then A5; detail 2: A6 P7, then A8. Both old chains go.
  std::vector<DetailRow> rows = {{1, 1, 1, "A", 300 * M}, {2, 2, 1, "P", 10 * M}, {3, 3, 1, "P", 10 * M},
                                 {4, 4, 1, "P", 10 * M},  {5, 5, 1, "A", 10 * M}, {6, 1, 2, "A", 300 * M},
                                 {7, 2, 2, "P", 10 * M},  {8, 5, 2, "A", 10 * M}};
  std::vector<std::vector<std::string>> chains = {{"run4/4.7z", "run3/3.7z", "run2/2.7z", "run1/1.7z"},
                                                  {"run2/7.7z", "run1/6.7z"}};
  Case cases[] = {
      {"every blob goes", rows, 10'700'000'000, "0_10_0", {}, {1, 2, 3, 4, 6, 7}, {}},
      {"a middle incremental stays: it, the one before it and the full one stay", rows, 10'700'000'000, "0_10_0",
       {"run3/3.7z"}, {4, 6, 7}, {}},
      {"the newest incremental stays: its whole chain stays", rows, 10'700'000'000, "0_10_0", {"run4/4.7z"}, {6, 7},
       {}},
      {"the full archive stays: its incrementals go", rows, 10'700'000'000, "0_10_0", {"run1/1.7z", "run1/6.7z"},
       {2, 3, 4, 7}, {}},
  };
  for (auto& c : cases) {
    c.chains = chains;
    Check(c);
  }
}

// A permanent archive keeps every archive it needs: within its chain nothing at or before it goes,
// and the walk takes what it must from elsewhere.
TEST(QuotaWalk, APermanentArchiveKeepsEveryArchiveItNeeds) {
  const int64_t M = 1000 * 1000;
  Case cases[] = {
      // Detail 1: A1 P2 P3(permanent) P4, then the ending run's A5; detail 2: A6, then A7.
      {"a permanent incremental keeps its full archive and the incrementals before it",
       {{1, 1, 1, "A", 300 * M}, {2, 2, 1, "P", 10 * M}, {3, 3, 1, "P", 10 * M, 1}, {4, 4, 1, "P", 10 * M},
        {5, 5, 1, "A", 10 * M}, {6, 1, 2, "A", 300 * M}, {7, 5, 2, "A", 10 * M}},
       20'000'000'000, "0_10_0", {}, {6, 4}, {}},
      {"the only full chain with a permanent incremental loses only what follows it",
       {{1, 1, 1, "A", 300 * M}, {2, 2, 1, "P", 10 * M}, {3, 3, 1, "P", 10 * M, 1}, {4, 4, 1, "P", 10 * M}},
       20'000'000'000, "0_10_0", {}, {4}, {1}},
      // A1 P2 A3(permanent) P4 P5(permanent) P6, then the ending run's A7.
      {"after a permanent full archive, its incrementals that a permanent one needs stay",
       {{1, 1, 1, "A", 300 * M}, {2, 2, 1, "P", 10 * M}, {3, 3, 1, "A", 10 * M, 1}, {4, 4, 1, "P", 10 * M},
        {5, 5, 1, "P", 10 * M, 1}, {6, 6, 1, "P", 10 * M}, {7, 7, 1, "A", 10 * M}},
       20'000'000'000, "0_10_0", {}, {1, 2, 6}, {}},
      // Detail 1: A1 P2 P3(permanent) A4; detail 2: A5, then A6. 200 MB over: A5 alone is enough.
      {"the walk moves on to the next chain for the quota",
       {{1, 1, 1, "A", 300 * M}, {2, 2, 1, "P", 10 * M}, {3, 3, 1, "P", 10 * M, 1}, {4, 4, 1, "A", 10 * M},
        {5, 1, 2, "A", 300 * M}, {6, 4, 2, "A", 10 * M}},
       10'200'000'000, "0_10_0", {}, {5}, {}},
  };
  cases[0].endingRun = 5;
  cases[0].chains = {{"run4/4.7z"}, {"run1/6.7z"}};
  cases[2].endingRun = 7;
  cases[2].chains = {{"run2/2.7z", "run1/1.7z"}, {"run6/6.7z"}};
  for (const auto& c : cases) Check(c);
}

// One full archive of `size` bytes a run, in runs 1 to `runs`.
std::vector<DetailRow> Fulls(int32_t runs, int64_t size) {
  std::vector<DetailRow> rows;
  for (int32_t r = 1; r <= runs; ++r) rows.push_back({r, r, 1, "A", size});
  return rows;
}

std::vector<int32_t> Seqs(int32_t from, int32_t to, int32_t step = 1) {
  std::vector<int32_t> out;
  for (int32_t s = from; s <= to; s += step) out.push_back(s);
  return out;
}

// The stored total carries the reported factor 1.15, so the archives' sizes are weighed with it
// too; far over the quota the walk takes what it must and never the run that is ending.
TEST(QuotaWalk, FarOverTheQuotaTheEndingRunAndWhatItNeedsStay) {
  const int64_t M = 1000 * 1000;
  auto stored = [](int64_t bytes) { return static_cast<int64_t>(static_cast<double>(bytes) * 1.15); };
  // A quota of 1 GB holds eight archives of 100 MB as weighed (920 MB): the newest eight stay.
  std::vector<Case> cases;
  for (int32_t runs : {59, 66, 67, 70, 200}) {
    cases.push_back({"", Fulls(runs, 100 * M), stored(runs * 100 * M), "0_1_0", {}, Seqs(1, runs - 8), {}});
    cases.back().endingRun = runs;
  }
  const char* names[] = {"5.9 times the quota", "6.6 times", "6.7 times", "7 times", "20 times"};
  for (size_t i = 0; i < 5; ++i) cases[i].name = names[i];

  // The ending run's archive alone is over the quota: everything else goes, it stays.
  cases.push_back({"the ending run's archive alone is over the quota",
                   {{1, 1, 1, "A", 100 * M}, {2, 2, 1, "A", 2000 * M}},
                   stored(2100 * M), "0_1_0", {}, {1}, {}});
  cases.back().endingRun = 2;

  // Detail 1: one full archive, then incrementals up to the ending run's; detail 2: a full
  // archive a run, 7 GB in all. Detail 1's chain stays whole; detail 2 loses all but the new one.
  std::vector<DetailRow> chain;
  for (int32_t r = 1; r <= 10; ++r) {
    chain.push_back({2 * r - 1, r, 1, r == 1 ? "A" : "P", r == 1 ? 100 * M : 10 * M});
    chain.push_back({2 * r, r, 2, "A", 700 * M});
  }
  cases.push_back({"the ending run's incremental keeps its chain", chain, stored(7190 * M), "0_1_0", {}, Seqs(2, 18, 2),
                   {}});
  cases.back().endingRun = 10;
  for (const auto& c : cases) Check(c);
}

}  // namespace
