// Two processes saving jobs at once never draw the same job or detail number.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"

using namespace VaultorySync;
using synctest::Machine;

namespace {

// Enough rounds for the two processes to overlap many times; the expected totals below are
// computed from it.
constexpr int kRounds = 25;
// The last query on job details compares with a literal 3, so it has to change together with this
// value.
constexpr int kDetailsPerJob = 3;

// One writer: alternately the console's save of a new job and a synchronisation's insert.
int Writer(int id, int startFd) {
  char go;
  // Nobody writes to the pipe. The read blocks until the last write end is closed and then returns
  // 0, which serves as the starting signal.
  if (::read(startFd, &go, 1) < 0) return 2;
  for (int round = 0; round < kRounds; ++round) {
    // A new object each round loads the stored state again, including what the other process has
    // added.
    CVaultorySync s;
    s.LoadJobInfoFromDB();
    std::vector<Job> jobs;
    CVaultorySync::DetailMap details;
    s.LoadJobAndJobDetail(jobs, details);
    // The number only ties a job to its details until it is stored. The odd rounds use 1 on
    // purpose, which is also the number of the seeded job.
    int temp = round % 2 == 0 ? s.GetNewJobSeq() : 1;
    std::string name = "P" + std::to_string(id) + "-" + std::to_string(round);
    std::vector<Job> add{Job(temp, name, JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW)};
    CVaultorySync::DetailMap addDetails;
    for (int d = 0; d < kDetailsPerJob; ++d) {
      addDetails[temp].push_back(JobDetail(-1, -1, "C:\\" + name + "\\", std::to_string(d), name, 1, 0, "", d == 0,
                                           0, 0, JOBSTATE_NEW));
    }
    bool ok;
    if (round % 2 == 0) {
      // The list saved here may lack jobs that the other writer stored after the load. The save
      // must not take them for jobs removed by the user.
      jobs.insert(jobs.end(), add.begin(), add.end());
      details[temp] = addDetails[temp];
      ok = s.SaveJobAndJobDetail(jobs, details);
    } else {
      ok = s.InsertUpdate(add, addDetails);
    }
    if (!ok) return 1;
  }
  return 0;
}

TEST(SyncwrightConcurrency, TwoProcessesSavingAtOnceNeverShareANumber) {
  Machine m;
  m.AddJob(1, "Existing", JOBTYPE_FOLDER);
  m.AddDetail(1, 1, "C:\\Existing\\", "", "Existing", 1);
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (int id = 0; id < 2; ++id) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child drops its copy of the write end, or its own read would never end. Leaving through
    // _exit skips the destructors, so the child does not tear down the Machine it shares with the
    // parent.
    if (pid == 0) {
      ::close(start[1]);
      ::_exit(Writer(id, start[0]));
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // both writers start together
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  // One seeded job plus 2 writers times 25 rounds is 51 jobs; with 3 details each, plus the seeded
  // one, that makes 151 detail rows. Equal total and distinct counts mean that no number was drawn
  // twice.
  const int jobs = 1 + 2 * kRounds;
  const int detailRows = 1 + 2 * kRounds * kDetailsPerJob;
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB"), jobs);
  EXPECT_EQ(m.Int("select count(distinct Seq) from BACKUP_JOB"), jobs);
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL"), detailRows);
  EXPECT_EQ(m.Int("select count(distinct Seq) from BACKUP_JOB_DETAIL"), detailRows);
  // Every job has exactly its own details, and the saves deleted nothing of the other writer.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB j where (select count(*) from BACKUP_JOB_DETAIL d "
                  "where d.JobSeq = j.Seq and d.CompName = j.JobName) <> 3 and j.Seq <> 1"),
            0);
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Del <> 0"), 0);
}

}  // namespace
