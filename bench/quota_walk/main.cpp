// quota_walk_bench: the storage-quota walk at a run's end on BackupService.db3 with a long run
// history (two folder details per run, a full archive every 50 runs and incrementals between),
// over quota so that most archives must go. The blob deletions are counted, not sent. Prints the
// walk's time, the delete requests and the distinct blobs they name.
//
// Usage: quota_walk_bench [--runs 2000,30000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "common/InstallFolder.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDetails = 2;
constexpr int kChain = 50;  // runs per full archive
constexpr int64_t kArchive = 10'000'000;

void Seed(SQLite::Database& db, int runs) {
  SQLite::InTransaction(db, [&] {
    auto run = db.Prepare("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (?,?,0,1,?)");
    auto detail = db.Prepare(
        "insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,Dir_PK,"
        "ZipFileName,Type,LastDt) values (?,?,1,?,1,0,?,?,?,?,?)");
    int64_t seq = 0;
    for (int r = 1; r <= runs; ++r) {
      char time[32];
      std::snprintf(time, sizeof time, "2020%09d00000", r);  // 17 digits, growing
      run.Reset();
      run.Bind(1, int64_t{r}).Bind(2, std::string(time)).Bind(3, std::string(time));
      run.Step();
      for (int d = 1; d <= kDetails; ++d) {
        const bool full = (r - 1) % kChain == 0;
        ++seq;
        detail.Reset();
        detail.Bind(1, seq)
            .Bind(2, int64_t{r})
            .Bind(3, int64_t{d})
            .Bind(4, full ? kArchive : kArchive / 10)
            .Bind(5, std::string(time))
            .Bind(6, std::to_string(seq) + (full ? "A.7z" : "P.7z"))
            .Bind(7, std::string(full ? "A" : "P"))
            .Bind(8, std::string(time));
        detail.Step();
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {2000, 30000};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::atoi(n.c_str()));
    }
  }
  std::printf("quota walk over a run history (%d details a run, a full archive every %d runs), most archives "
              "over quota:\n",
              kDetails, kChain);
  for (int runs : sizes) {
    testing_support::ScopedMachineRoot root;
    const fs::path install = root.Folder("c/Vaultory");
    plat::winpath::SetDrive('C', root.Folder("c"));
    vo::WriteInstallPath("C:\\Vaultory");
    steward::CreateInstallationDatabases(install, steward::SchemaLevel::Final);
    SQLite::Database service = steward::OpenAgentDb(steward::LocalDb::Service);
    SQLite::Database history = steward::OpenAgentDb(steward::LocalDb::FileHistory);
    Seed(service, runs);
    // Stored: every archive; quota: a tenth of it, 1 GB at the least.
    const double stored =
        std::strtod(service.QueryScalar("select total(ZipSize) from BACKUP_START_LOG_DETAIL").c_str(), nullptr);
    const int64_t quotaGb = std::max<int64_t>(1, static_cast<int64_t>(stored / 10 / 1e9));
    service.Exec("insert into BACKUP_CONFIG (Key,Value) values ('TotSize',?)",
                 {std::to_string(static_cast<int64_t>(stored))});
    size_t deletes = 0;
    std::set<std::string> blobs;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = steward::RunQuotaWalk(
        service, history, "0_" + std::to_string(quotaGb) + "_0",
        [&](const std::string& blob) {
          ++deletes;
          blobs.insert(blob);
          return true;
        },
        [](int, const std::string&, int) {}, [](const std::string&) {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  %6d runs (%d rows): walk and local deletions %.3f s; %zu delete requests for %zu distinct blobs; "
                "%zu rows removed\n",
                runs, runs * kDetails, seconds, deletes, blobs.size(), result.deletedSeqs.size());
  }
  return 0;
}
