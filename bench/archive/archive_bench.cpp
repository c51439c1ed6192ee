// A whole backup run of the agent (collection, packing through the 7-Zip library, upload to a local
// blob service) over a mixed corpus, beside the stock 7z program packing the same folders with the
// same settings and curl uploading its archives, in the same run. Then a no-change incremental run
// over many small files. Prints wall times, the ratio and peak memory.
//
// Usage: archive_bench [--size-mb N] [--details N] [--small-files N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/tests/RunFixture.h"
#include "libs/CloudBlob/CloudBlob.h"
#include "platform/registry.h"
#include "testing/azurite/Azurite.h"
#include "testing/azurite/TestFiles.h"

using namespace steward_test;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "user01vobk";

double Seconds(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct ChildResult {
  int exitCode = -1;
  long maxRssKb = 0;
};

ChildResult RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss};
}

// Text that compresses as office documents do.
void WriteText(const fs::path& p, int64_t size, uint32_t seed) {
  static const char* words[] = {"매출", "거래처", "invoice", "ledger", "2026", "합계", "account", "세금계산서",
                                "amount", "balance", "부가세", "customer", "전표", "memo", "total", "지급"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(static_cast<size_t>(size) + 64);
  while (static_cast<int64_t>(s.size()) < size) {
    s += words[rng() % 16];
    s += (rng() % 12 == 0) ? "\n" : " ";
    if (rng() % 9 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(static_cast<size_t>(size));
  testing_support::WriteFile(p, s);
}

void WriteDatabase(const fs::path& p, int64_t size) {
  SQLite::Database db;
  db.Open(p.string());
  db.ExecuteSQL("pragma journal_mode=off; pragma synchronous=off; create table slip(id integer primary key, "
                "account text, memo text, amount real)");
  std::mt19937 rng(7);
  db.BeginTransaction();
  auto stmt = db.Prepare("insert into slip(account,memo,amount) values (?,?,?)");
  std::error_code ec;
  for (int64_t i = 0; i % 10000 != 0 || static_cast<int64_t>(fs::file_size(p, ec)) < size; ++i) {
    stmt.Reset();
    stmt.Bind(1, "A" + std::to_string(rng() % 5000))
        .Bind(2, "거래 메모 " + std::to_string(rng()))
        .Bind(3, static_cast<double>(rng() % 10000000) / 100.0);
    stmt.Step();
    if (i % 10000 == 9999) {
      db.CommitTransaction();
      db.BeginTransaction();
    }
  }
  db.CommitTransaction();
  db.Close();
}

// One Put Blob with curl, signed as the client signs.
bool CurlPut(const testing_support::Azurite& az, const fs::path& file, const std::string& blob) {
  std::string endpoint = az.Endpoint();
  std::string prefix = endpoint.substr(endpoint.find('/', endpoint.find("://") + 3));
  cloudblob::SignInput in;
  in.method = "PUT";
  in.account = az.Account();
  in.urlPath = prefix + "/bench-curl/" + blob;
  in.headers = {{"x-ms-date", cloudblob::HttpDate()},
                {"x-ms-version", cloudblob::kServiceVersion},
                {"x-ms-blob-type", "BlockBlob"}};
  std::vector<std::string> args = {"curl", "-s", "-S", "--fail", "-X", "PUT", "-T", file.string()};
  for (auto& [k, v] : in.headers) args.insert(args.end(), {"-H", k + ": " + v});
  in.headers.emplace_back("Content-Length", std::to_string(fs::file_size(file)));
  std::string key;
  cloudblob::Base64Decode(az.Key(), key);
  args.insert(args.end(), {"-H", "Authorization: " + cloudblob::AuthorizationHeader(in, key), "-H", "Expect:",
                           endpoint + "/bench-curl/" + blob});
  return RunChild(args).exitCode == 0;
}

bool CreateCurlContainer(const testing_support::Azurite& az) {
  class C : public Blob {} c;
  c.Set(kAzPropAccount, az.Account());
  c.Set(kAzPropAccessKey, az.Key());
  c.Set(kAzPropEndpoint, az.Endpoint());
  c.Set(kAzPropContainer, "bench-curl");
  return c.Do(kAzDoCreateContainer) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t sizeMb = 1024;
  int details = 4, smallFiles = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mb") sizeMb = std::stoll(argv[i + 1]);
    else if (a == "--details") details = std::stoi(argv[i + 1]);
    else if (a == "--small-files") smallFiles = std::stoi(argv[i + 1]);
  }
  std::unique_ptr<testing_support::Azurite> az;
  RunFixture f({}, [&](RunFixture&) {
    testing_support::AzuriteOptions o;
    o.inMemory = false;
    az = std::make_unique<testing_support::Azurite>(o);
    plat::SetSetting(kCloudAccountNameSetting, az->Account());
    plat::SetSetting(kCloudAccountKeySetting, az->Key());
    plat::SetSetting(kCloudEndpointSetting, az->Endpoint());
  });
  // The timed pauses and the locked-file waits use the real sleeper here.
  f.session.reset();
  SessionOptions so;
  so.runStartupSequence = false;
  so.client.resolver = std::make_shared<NoServer>();
  f.engine.reset();
  f.session = std::make_unique<AgentSession>(so);
  f.session->SetUserId("user01");
  f.engine = std::make_unique<BackupEngine>(f.session.get(), &f.window);
  f.engine->SetSteps(MakeRunSteps(f.hooks));
  f.engine->nCycleDay = 30;

  // The corpus: per detail text files and already-compressed files; a SQLite database in the first.
  std::printf("corpus: %lld MB in %d details ...\n", static_cast<long long>(sizeMb), details);
  std::fflush(stdout);
  const int64_t perDetail = sizeMb * 1024 * 1024 / details;
  int32_t job = f.AddJob(2, "*.*");
  std::vector<int32_t> ds;
  int64_t total = 0;
  for (int d = 0; d < details; ++d) {
    fs::path dir = f.root.Folder("c/corpus/d" + std::to_string(d));
    fs::create_directories(dir / "text");
    fs::create_directories(dir / "photos");
    int64_t left = perDetail;
    if (d == 0) {
      WriteDatabase(dir / "books.db3", perDetail / 2);
      left -= static_cast<int64_t>(fs::file_size(dir / "books.db3"));
    }
    int64_t text = left / 2;
    for (int i = 0; text > 0; ++i, text -= 4 << 20) WriteText(dir / "text" / ("doc" + std::to_string(i) + ".txt"),
                                                              std::min<int64_t>(text, 4 << 20), d * 1000 + i);
    int64_t packed = left - left / 2;
    for (int i = 0; packed > 0; ++i, packed -= 16 << 20)
      testing_support::WriteRandomFile(dir / "photos" / ("img" + std::to_string(i) + ".jpg"),
                                       std::min<int64_t>(packed, 16 << 20), d * 1000 + i);
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
    ds.push_back(f.AddDetail(job, "C:\\corpus\\d" + std::to_string(d)));
  }
  std::printf("corpus: %.1f MiB\n", total / 1048576.0);

  // The stock programs: 7z packing each detail's folder, curl uploading each archive.
  if (!CreateCurlContainer(*az)) std::fprintf(stderr, "curl container not created\n");
  double zipSeconds = 0, curlSeconds = 0;
  long zipPeakKb = 0;
  fs::path stock = f.root.Folder("stock");
  for (int d = 0; d < details; ++d) {
    fs::path archive = stock / ("d" + std::to_string(d) + ".7z");
    auto t0 = SteadyClock::now();
    ChildResult r = RunChild({"7z", "a", "-p" + kPassword, archive.string(),
                              f.root.Folder("c/corpus/d" + std::to_string(d)).string()});
    auto t1 = SteadyClock::now();
    if (r.exitCode != 0) std::fprintf(stderr, "7z failed\n");
    zipPeakKb = std::max(zipPeakKb, r.maxRssKb);
    if (!CurlPut(*az, archive, archive.filename().string())) std::fprintf(stderr, "curl upload failed\n");
    auto t2 = SteadyClock::now();
    zipSeconds += Seconds(t0, t1);
    curlSeconds += Seconds(t1, t2);
    fs::remove(archive);
  }

  // The agent's run over the same details.
  auto items = f.OpenRun(ds, 0, f.session->GetTimeStampMs());
  testing_support::ResetPeakResident();
  long baseKb = testing_support::PeakResidentKb();
  auto t0 = SteadyClock::now();
  bool ended = f.RunToEnd(items, std::chrono::seconds(3600));
  auto t1 = SteadyClock::now();
  long agentPeakKb = testing_support::PeakResidentKb();
  double agentSeconds = Seconds(t0, t1);
  std::string result =
      f.Db(LocalDb::Service).QueryScalar("select Result from BACKUP_START_LOG where Seq=?", {int64_t{items[0].StartSeq}});

  std::printf("stock: 7z %.2f s + curl %.2f s = %.2f s; 7z peak %.1f MiB\n", zipSeconds, curlSeconds,
              zipSeconds + curlSeconds, zipPeakKb / 1024.0);
  std::printf("agent: run %.2f s (%s, result %s); ratio %.3f (goal <= 1.15, < 1 with overlap)\n", agentSeconds,
              ended ? "ended" : "did not end", result.c_str(), agentSeconds / (zipSeconds + curlSeconds));
  std::printf("agent: peak resident %.1f MiB (%.1f MiB above its start); goal <= 7z peak + 50 MiB = %.1f MiB\n",
              agentPeakKb / 1024.0, (agentPeakKb - baseKb) / 1024.0, zipPeakKb / 1024.0 + 50);

  // A no-change incremental run over many small files.
  fs::path many = f.root.Folder("c/many");
  for (int i = 0; i < 100; ++i) fs::create_directories(many / ("sub" + std::to_string(i)));
  for (int i = 0; i < smallFiles; ++i)
    testing_support::WriteFile(many / ("sub" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
                               "small file " + std::to_string(i));
  int32_t manyDetail = f.AddDetail(job, "C:\\many");
  f.RunToEnd(f.OpenRun({manyDetail}, 0, f.session->GetTimeStampMs()), std::chrono::seconds(600));
  auto again = f.OpenRun({manyDetail}, 0, f.session->GetTimeStampMs());
  auto n0 = SteadyClock::now();
  bool ended2 = f.RunToEnd(again, std::chrono::seconds(600));
  auto n1 = SteadyClock::now();
  std::string count = f.Db(LocalDb::Service).QueryScalar("select FileCount from BACKUP_START_LOG_DETAIL where Seq=?",
                                                         {int64_t{again[0].Seq}});
  std::printf("no-change run over %d files: %.3f s (%s, file count %s; goal < 2 s)\n", smallFiles, Seconds(n0, n1),
              ended2 ? "ended" : "did not end", count.c_str());
  return ended && ended2 ? 0 : 1;
}
