// quota_walk_bench: the storage-quota walk at a run's end on BackupService.db3 with a long run
// history (two folder details per run, a full archive every 50 runs and incrementals between),
// over quota so that most archives must go.
//
// First the walk alone over each history, its deletions counted, not sent. Then the same walk
// against Azurite holding the blobs it deletes, on loopback and behind a proxy that delays every
// byte (a round trip of --delay-ms), each beside the same delete requests sent
//   - one at a time, each on a new connection (as the agent sent them before), and
//   - one after another on one kept-alive connection.
// Every figure is the median of --rounds rounds; the blobs are put back before each timed pass.
//
// Usage: quota_walk_bench [--runs 2000,30000] [--cloud-runs 1000] [--delay-runs 100] [--delay-ms 50] [--rounds 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "bench/common/Stats.h"
#include "common/InstallFolder.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/azurite/Azurite.h"
#include "testing/sandbox/Sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDetails = 2;
constexpr int kChain = 50;  // runs per full archive
constexpr int64_t kArchive = 10'000'000;
constexpr const char* kUser = "benchuser";

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Short histories get larger archives, so that each history is about as far over its quota.
void Seed(SQLite::Database& db, int runs) {
  const int64_t full = kArchive * std::max(1, 2000 / std::max(runs, 1));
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
        const bool isFull = (r - 1) % kChain == 0;
        ++seq;
        detail.Reset();
        detail.Bind(1, seq)
            .Bind(2, int64_t{r})
            .Bind(3, int64_t{d})
            .Bind(4, isFull ? full : full / 10)
            .Bind(5, std::string(time))
            .Bind(6, std::to_string(seq) + (isFull ? "A.7z" : "P.7z"))
            .Bind(7, std::string(isFull ? "A" : "P"))
            .Bind(8, std::string(time));
        detail.Step();
      }
    }
  });
}

// A fresh machine root and install folder with the history (until it ends, the settings are its
// root's); the stored total as the daily summary writes it and a
// quota of a tenth of the archives (1 GB at the least).
struct History {
  testing_support::ScopedMachineRoot root;
  std::optional<SQLite::Database> service, history;
  std::string usage;

  explicit History(int runs) {
    const fs::path install = root.Folder("c/Vaultory");
    plat::winpath::SetDrive('C', root.Folder("c"));
    vo::WriteInstallPath("C:\\Vaultory");
    steward::CreateInstallationDatabases(install, steward::SchemaLevel::Final);
    service.emplace(steward::OpenAgentDb(steward::LocalDb::Service));
    history.emplace(steward::OpenAgentDb(steward::LocalDb::FileHistory));
    Seed(*service, runs);
    const double total =
        std::strtod(service->QueryScalar("select total(ZipSize) from BACKUP_START_LOG_DETAIL").c_str(), nullptr);
    const int64_t quotaGb = std::max<int64_t>(1, static_cast<int64_t>(total / 10 / 1e9));
    usage = "0_" + std::to_string(quotaGb) + "_0";
    service->Exec("insert into BACKUP_CONFIG (Key,Value) values ('TotSize',?)",
                  {std::to_string(static_cast<int64_t>(total * steward::kReportedSizeFactor))});
  }

  steward::QuotaWalkResult Walk(const steward::DeleteBlobChains& del) {
    return steward::RunQuotaWalk(*service, *history, usage, 0, del, [](int, const std::string&, int) {},
                                 [](const std::string&) {});
  }
};

void UseEndpoint(const testing_support::Azurite& azurite, const std::string& endpoint) {
  plat::SetSetting(kCloudAccountNameSetting, azurite.Account());
  plat::SetSetting(kCloudAccountKeySetting, azurite.Key());
  plat::SetSetting(kCloudEndpointSetting, endpoint);
}

// Sets the account of the settings on a handle of the library itself.
void Account(Blob& b, const std::string& container) {
  b.Set(kAzPropAccount, plat::Setting(kCloudAccountNameSetting, ""));
  b.Set(kAzPropAccessKey, plat::Setting(kCloudAccountKeySetting, ""));
  b.Set(kAzPropEndpoint, plat::Setting(kCloudEndpointSetting, ""));
  b.Set(kAzPropContainer, container);
}

// Puts the blobs in place, several at a time, one request each (straight to the service, never
// through the delay).
bool PutBlobs(const std::vector<std::string>& names, const std::string& localFile) {
  {
    Blob b;
    Account(b, "d-" + std::string(kUser));
    b.Do(kAzDoCreateContainer);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> pool;
    for (int w = 0; w < 16; ++w)
      pool.emplace_back([&] {
        Blob b;
        Account(b, "d-" + std::string(kUser));
        b.Set(kAzPropLocalFile, localFile);
        for (size_t i; (i = next++) < names.size();)
          if (b.Do(kAzDoPutBlob, {names[i]}) != 0) ok = false;
      });
  }
  return ok;
}

// Every blob of the container, whatever its name.
class Counter : public Blob {
 public:
  size_t Count(const std::string& container) {
    n_ = 0;
    Account(*this, container);
    for (std::string marker;;) {
      Set(kAzPropMarker, marker);
      if (Do(kAzDoListBlobs) != 0) return static_cast<size_t>(-1);
      marker = Get(kAzPropMarker);
      if (marker.empty()) break;
    }
    return n_;
  }

 protected:
  int FireBlobList(const InAzureEvent&) override {
    ++n_;
    return 0;
  }

 private:
  size_t n_ = 0;
};

struct CloudFigures {
  double perConnection = 0, oneConnection = 0, walk = 0;
  size_t requests = 0, left = 0;
  int64_t proxied = -1;  // request heads the delay proxy saw during the walk
};

CloudFigures MeasureCloud(testing_support::Azurite& azurite, const std::string& endpoint, int runs,
                          const std::vector<std::string>& blobs, const std::string& localFile, int rounds,
                          testing_support::DelayProxy* proxy) {
  CloudFigures out;
  std::vector<double> perConnection, oneConnection, walk;
  auto refill = [&] {
    UseEndpoint(azurite, azurite.Endpoint());
    if (!PutBlobs(blobs, localFile)) std::fprintf(stderr, "putting the blobs failed\n");
    UseEndpoint(azurite, endpoint);
  };
  for (int round = 0; round < rounds; ++round) {
    refill();
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& b : blobs) {
      // A thread of its own per request: nothing is kept from one request to the next.
      std::jthread once([&] { QVAzure().DeleteBlob(kUser, b); });
    }
    perConnection.push_back(Seconds(t0));

    refill();
    t0 = std::chrono::steady_clock::now();
    {
      QVAzure cloud;
      for (const auto& b : blobs) cloud.DeleteBlob(kUser, b);
    }
    oneConnection.push_back(Seconds(t0));

    refill();
    History h(runs);
    UseEndpoint(azurite, endpoint);  // the settings of the history's own machine root
    size_t requests = 0;
    const int64_t proxiedBefore = proxy ? proxy->Requests() : 0;
    t0 = std::chrono::steady_clock::now();
    h.Walk([&](const std::vector<std::vector<std::string>>& chains) {
      std::vector<std::vector<bool>> gone;
      for (const auto& chain : QVAzure::DeleteBlobChains(kUser, chains)) {
        requests += chain.size();
        gone.emplace_back();
        for (const auto& e : chain) gone.back().push_back(BlobDeleteDone(e));
      }
      return gone;
    });
    walk.push_back(Seconds(t0));
    out.requests = requests;
    if (proxy) out.proxied = proxy->Requests() - proxiedBefore;
  }
  UseEndpoint(azurite, azurite.Endpoint());
  out.left = Counter().Count("d-" + std::string(kUser));
  out.perConnection = bench::Summarise(perConnection).median;
  out.oneConnection = bench::Summarise(oneConnection).median;
  out.walk = bench::Summarise(walk).median;
  return out;
}

void PrintCloud(const char* where, const CloudFigures& f, size_t blobs) {
  std::printf("  %s: %zu blobs to delete\n", where, blobs);
  std::printf("    one at a time, a new connection each (as before): %8.3f s\n", f.perConnection);
  std::printf("    one after another on one kept-alive connection:   %8.3f s\n", f.oneConnection);
  std::printf("    the walk (%zu in flight at most, walk and local deletions included): %.3f s; %zu delete requests%s; "
              "%zu blobs left in the container\n",
              QVAzure::kDeleteInFlight, f.walk, f.requests,
              f.proxied >= 0 ? (" (" + std::to_string(f.proxied) + " seen by the proxy)").c_str() : "", f.left);
  std::printf("    walk against one kept-alive connection: %.2fx faster; against a new connection each: %.2fx faster\n",
              f.oneConnection / f.walk, f.perConnection / f.walk);
}

std::vector<int> Sizes(const char* text) {
  std::vector<int> out;
  std::stringstream list(text);
  for (std::string n; std::getline(list, n, ',');) out.push_back(std::atoi(n.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes = {2000, 30000};
  int cloudRuns = 1000, delayRuns = 100, delayMs = 50, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") sizes = Sizes(argv[i + 1]);
    if (a == "--cloud-runs") cloudRuns = std::atoi(argv[i + 1]);
    if (a == "--delay-runs") delayRuns = std::atoi(argv[i + 1]);
    if (a == "--delay-ms") delayMs = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("quota walk over a run history (%d details a run, a full archive every %d runs), most archives "
              "over quota:\n",
              kDetails, kChain);
  for (int runs : sizes) {
    History h(runs);
    size_t deletes = 0;
    std::set<std::string> blobs;
    const auto t0 = std::chrono::steady_clock::now();
    auto result = h.Walk([&](const std::vector<std::vector<std::string>>& chains) {
      std::vector<std::vector<bool>> gone;
      for (const auto& names : chains) {
        deletes += names.size();
        blobs.insert(names.begin(), names.end());
        gone.emplace_back(names.size(), true);
      }
      return gone;
    });
    std::printf("  %6d runs (%d rows): walk and local deletions %.3f s; %zu delete requests for %zu distinct blobs; "
                "%zu rows removed\n",
                runs, runs * kDetails, Seconds(t0), deletes, blobs.size(), result.deletedSeqs.size());
  }

  // The cloud: the machine root and the settings of one sandbox for the whole comparison.
  testing_support::ScopedMachineRoot root;
  plat::winpath::SetDrive('C', root.Folder("c"));
  const std::string localFile = (root.Folder("c") / "tiny.7z").string();
  std::FILE* f = std::fopen(localFile.c_str(), "wb");
  if (!f) return 1;
  std::fputs("7z", f);
  std::fclose(f);
  testing_support::Azurite azurite;
  std::printf("against Azurite (median of %d rounds):\n", rounds);
  for (auto [runs, delay] : {std::pair{cloudRuns, 0}, std::pair{delayRuns, delayMs}}) {
    if (runs <= 0) continue;
    std::vector<std::string> blobs;
    {
      History dry(runs);
      dry.Walk([&](const std::vector<std::vector<std::string>>& chains) {
        std::vector<std::vector<bool>> gone;
        for (const auto& names : chains) {
          blobs.insert(blobs.end(), names.begin(), names.end());
          gone.emplace_back(names.size(), true);
        }
        return gone;
      });
    }
    char where[128];
    if (delay == 0) {
      std::snprintf(where, sizeof where, "%d runs, loopback", runs);
      PrintCloud(where, MeasureCloud(azurite, azurite.Endpoint(), runs, blobs, localFile, rounds, nullptr),
                 blobs.size());
    } else {
      testing_support::DelayProxy proxy(azurite.Port(), std::chrono::milliseconds(delay / 2));
      std::snprintf(where, sizeof where, "%d runs, behind a %d ms round trip", runs, delay);
      PrintCloud(where,
                 MeasureCloud(azurite, proxy.Endpoint(azurite.Account()), runs, blobs, localFile, rounds, &proxy),
                 blobs.size());
    }
    std::fflush(stdout);
  }
  return 0;
}
