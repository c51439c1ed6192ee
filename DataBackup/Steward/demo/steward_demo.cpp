// steward-demo: the main job of the agent end to end on this machine, on its own. It stands up
// Azurite and the fixture backup server on loopback in a fresh machine root, installs the
// programs there, starts the real Steward without a display (it logs in through its login
// dialog's headless form), makes a folder job as the console saves it, sends a manual backup over
// the bus as the console does, shows the archive in the cloud container and opens it with the
// stock 7z program, shows the run's records here and on the server, restores it, compares the
// restored files with the originals, prints a summary and stops everything it started.
// Exit code 0 when every step passed.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/CloudBlob/CloudBlob.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/sandbox/Run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int g_step = 0;
std::vector<std::string> g_summary;
// Set by the first failed check and not cleared again; it decides the closing line and the exit
// code.
bool g_failed = false;

// Flushed at once, so that progress shows during long waits and keeps its order with stderr when
// the output goes to a pipe.
void Step(const std::string& what) { std::printf("\n[%d] %s\n", ++g_step, what.c_str()); std::fflush(stdout); }
void Say(const std::string& line) { std::printf("    %s\n", line.c_str()); std::fflush(stdout); }
// A failed check does not stop the demo by itself. The result is returned so that Run() can leave
// where the later steps depend on it; otherwise the run goes on and collects further results for
// the summary.
bool Check(bool ok, const std::string& what) {
  std::printf("    %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  g_summary.push_back(std::string(ok ? "ok   " : "FAIL ") + what);
  if (!ok) g_failed = true;
  return ok;
}

// A missing file reads as "", just like an empty one, so a caller that must tell them apart has to
// check for the file itself.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Write(const fs::path& p, const std::string& bytes) {
  // The names carry subfolders such as "images/scan.bin", which must exist before the stream can
  // create the file.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}


using steward_rig::WaitFor;

// Opens the service database for each question and closes it on return, so no connection stays
// open while the agent writes between polls. A database error gives "" instead of ending the demo.
std::string Scalar(const std::string& sql, const SQLite::Params& p = {}) {
  try {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    return db.QueryScalar(sql, p);
  } catch (const std::exception& e) {
    return "";
  }
}

// Goes through the steps in order, each building on the state the former one left. The rig is a
// local object, so an early return or an exception also stops the agent and the peers. The root is
// fresh, which is why the queries below need no filter for this run: the tables hold no rows from
// earlier ones.
int Run() {
  auto started = std::chrono::steady_clock::now();
  Step("Peers on loopback in a fresh machine root");
  steward_rig::RigOptions options;
  // Any value of DEMO_KEEP counts, even an empty one.
  options.keep = std::getenv("DEMO_KEEP") != nullptr;
  steward_rig::AgentRig rig(options);
  Say("machine root      " + rig.Root().string());
  // The pointer can be used unchecked because options.azurite is left at its default, true.
  Say("Azurite           " + rig.Azurite()->Endpoint());
  Say("backup server     " + rig.Server().HostMap());

  Step("Install step (vaultory-install)");
  if (!Check(rig.Install(), "programs installed into " + rig.InstallDir().string())) return 1;

  Step("A folder to back up and a folder job, saved as the console saves it");
  // Korean folder and file names take non-ASCII paths through the whole chain: the Windows form in
  // the job, the archive and the restore.
  fs::path data = rig.Root() / "data" / "문서";
  std::map<std::string, std::string> files = {
      {"장부/2026-01.txt", "1월 매출 1,234,000원\n"},
      {"장부/2026-02.txt", "2월 매출 2,345,000원\n"},
      {"readme.txt", "Vaultory demo\n"},
  };
  // The fixed seed makes the same bytes on every run. Random bytes hardly compress, so this one
  // file keeps the archive at roughly 300 KB, while the text files add next to nothing.
  std::mt19937 rng(7);
  std::string blob(300000, '\0');
  for (auto& c : blob) c = static_cast<char>(rng());
  files["images/scan.bin"] = blob;
  for (const auto& [name, bytes] : files) Write(data / name, bytes);
  // This Seq identifies the work from here on: the backup request below names it.
  int detail = rig.AddFolderJob("데모 문서", data);
  if (!Check(detail > 0, fmt::format("job detail {} for {}", detail, plat::winpath::ToWindows(data).value_or("?"))))
    return 1;

  Step("Steward starts without a display and logs in through its login dialog");
  // Has to be in place before the start, since the agent gets the path of this file in its
  // environment.
  rig.SetLoginAnswers({rig.Options().user + "\t" + rig.Options().password});
  if (!Check(rig.StartAgent(), "Steward started")) return 1;
  // The first text only shows that the login handler came to its end, so the success message is
  // looked for as well. After a time-out the second search is skipped.
  bool loggedIn = rig.WaitLog("LoginOk End", 30s) && rig.BackupLog().find("로그인 성공") != std::string::npos;
  if (!Check(loggedIn, "logged in as " + rig.Options().user)) {
    std::fputs(rig.BackupLog().c_str(), stderr);
    return 1;
  }

  Step("Manual backup sent over the bus as the console sends it (copy-data command 1)");
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
  // The outcome is not used, because a short run could begin and end between two polls. The
  // database row below decides whether the run took place.
  WaitFor([&] { return bridge.IsBackUping() >= 0; }, 10s);
  // A run's row holds -1 while it is going, and a failed run keeps it. A failure therefore shows
  // as the full 90 s passing, after which the remaining steps are skipped.
  bool ended = WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result<>-1") != "0"; }, 90s);
  std::string result = Scalar("select Result from BACKUP_START_LOG order by Seq desc limit 1");
  Check(ended && result == "1", "run ended with result " + result);
  if (!ended) return 1;
  Check(rig.WaitUi("즉시 백업 완료 하였습니다", 30s), "popup: 즉시 백업 완료 하였습니다.");

  Step("The archive in the cloud container");
  // The newest detail row names the archive: its Dir_PK, a slash and its ZipFileName together are
  // the blob's name in the container.
  std::string dirPk = Scalar("select Dir_PK from BACKUP_START_LOG_DETAIL order by Seq desc limit 1");
  std::string zipName = Scalar("select ZipFileName from BACKUP_START_LOG_DETAIL order by Seq desc limit 1");
  const auto blobs = rig.ContainerBlobs();
  bool found = false;
  for (const auto& [name, size] : blobs) {
    Say(fmt::format("d-{}/{}  {} bytes", rig.Options().user, name, size));
    // The loop goes on after a match so that every blob is printed.
    found = found || name == dirPk + "/" + zipName;
  }
  Check(found, "archive " + dirPk + "/" + zipName + " is in the container");
  bool snapshot = false;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const auto& [name, size] : blobs) snapshot = snapshot || name.rfind("syncsyn_", 0) == 0;
  Check(snapshot, "job-database snapshot syncsyn_<time>_DB.zip is in the container");

  Step("The archive opened with the stock 7z program");
  // Kept outside the install folder, so the search for restored files further down cannot come
  // upon it.
  fs::path local = rig.Root() / "check" / zipName;
  fs::create_directories(local.parent_path());
  QVAzure cloud;
  bool got = cloud.DownloadFile(rig.Options().user, dirPk + "/" + zipName, local.string(), 0, {}) == 1;
  Check(got, "downloaded " + local.filename().string());
  // The archive password is the user ID followed by a suffix from the settings, with a fallback
  // when none is set. It has to match what the agent used, or the 7z test fails.
  std::string password = rig.Options().user + plat::Setting(steward::kArchivePasswordSuffixSetting, "vobk");
  auto listing = testing_support::RunCaptured("7z", {"l", "-slt", "-p" + password, local.string()});
  int entries = 0;
  // The archive itself has a Path line too, so the count is one too high and the message below
  // subtracts it: 5 matches mean 4 entries. Moving pos on by one keeps the search from finding the
  // same match forever.
  for (size_t pos = 0; (pos = listing.out.find("\nPath = ", pos)) != std::string::npos; ++pos) ++entries;
  for (size_t pos = listing.out.find("\nPath = "); pos != std::string::npos;) {
    pos = listing.out.find("\nPath = ", pos + 1);  // the first one names the archive itself
    if (pos == std::string::npos) break;
    size_t end = listing.out.find('\n', pos + 1);
    // Starting at pos + 1 leaves out the newline that was part of the search text. If the last
    // line has no newline, end is npos and substr stops at the end of the text.
    Say(listing.out.substr(pos + 1, end - pos - 1));
  }
  // Listing reads the archive's directory, while the test unpacks the data and compares checksums,
  // so damaged contents show up here.
  auto test = testing_support::RunCaptured("7z", {"t", "-p" + password, local.string()});
  Check(listing.exitCode == 0 && test.exitCode == 0 && test.out.find("Everything is Ok") != std::string::npos,
        fmt::format("7z lists {} entries and tests the archive Ok (encrypted, password of the account)", entries - 1));

  Step("The run's records, here and on the backup server");
  {
    // The block closes this connection and its result sets before the wait for the server begins.
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    auto t = db.Query("select Seq,Time,Type,Result from BACKUP_START_LOG order by Seq");
    // GoFirst already stands on the first row, so the loop body runs before GoNext; an empty table
    // skips it.
    if (t.GoFirst()) do {
        Say(fmt::format("BACKUP_START_LOG        Seq {} Time {} Type {} Result {}", t.Get(0), t.Get(1), t.Get(2), t.Get(3)));
      } while (t.GoNext());
    auto d = db.Query("select Seq,StartSeq,JobDetailSeq,Result,FileCount,ZipSize,Type from BACKUP_START_LOG_DETAIL");
    if (d.GoFirst()) do {
        Say(fmt::format("BACKUP_START_LOG_DETAIL Seq {} run {} detail {} Result {} files {} bytes {} type {}", d.Get(0),
                        d.Get(1), d.Get(2), d.Get(3), d.Get(4), d.Get(5), d.Get(6)));
      } while (d.GoNext());
  }
  // The server gets the run's file list and its run-log rows.
  bool onServer = WaitFor([&] {
    // The rows may reach the server after the run has ended locally, hence the polling. This
    // table's arrival is taken as the sign that the run is recorded there.
    for (const auto& p : rig.Server().SyncPosts())
      if (p.tblName == "BACKUP_DAILY_LOG") return true;
    return false;
  }, 15s);
  for (const auto& f : rig.Server().FileLists())
    Say(fmt::format("server file list {} of {}: {} entries", f.page, f.userId, f.entries.size()));
  for (const auto& p : rig.Server().SyncPosts()) Say(fmt::format("server sync {} ({} rows)", p.tblName, p.rows.size()));
  Check(onServer, "the run is recorded on the backup server");

  Step("Restore over the bus as the console asks for it (copy-data command 3)");
  // Only a detail that ended with 1 can be restored. The leading "0" makes an empty answer 0
  // instead of letting stoul throw, and "07" is still 7.
  uint32_t runDetail = static_cast<uint32_t>(std::stoul("0" + Scalar("select max(Seq) from BACKUP_START_LOG_DETAIL where Result=1")));
  bridge.StartRestore({runDetail});
  bool restored = WaitFor([&] { return Scalar("select count(*) from RESTORE_START_LOG where Result=1") != "0"; }, 60s);
  Check(restored, fmt::format("restore of run detail {} recorded as done", runDetail));
  // Gives the agent up to 5 s to report completion before the files are read. Its outcome is not
  // checked; the comparison decides.
  WaitFor([&] { return rig.UiRecord().find("복원 완료") != std::string::npos; }, 5s);

  Step("Restored files compared with the originals");
  int same = 0, compared = 0;
  fs::path restoreRoot = rig.InstallDir() / "restore";
  for (const auto& [name, bytes] : files) {
    // Restored files are matched by the end of their path, because the folders above them are not
    // known here. The size test comes first, as the subtraction would wrap around for a path
    // shorter than the name. Paths with "/down/" are passed over, and among several matches the
    // last one counts.
    fs::path hit;
    if (fs::exists(restoreRoot))
      for (auto& e : fs::recursive_directory_iterator(restoreRoot))
        if (e.is_regular_file() && e.path().string().size() >= name.size() &&
            e.path().string().compare(e.path().string().size() - name.size(), name.size(), name) == 0 &&
            e.path().string().find("/down/") == std::string::npos)
          hit = e.path();
    // A missing file is counted here but not in same, so one lost file out of four gives "3 of 4"
    // and fails the check.
    ++compared;
    bool ok = !hit.empty() && Read(hit) == bytes;
    same += ok;
    Say(fmt::format("{} {}", ok ? "same" : "DIFFERENT", hit.empty() ? name + " (missing)" : hit.string()));
  }
  Check(same == compared, fmt::format("{} of {} files restored byte for byte", same, compared));

  Step("Stop");
  rig.StopAgent();
  Check(!rig.AgentRunning(), "Steward ended on WM_CLOSE");
  // Asked after the agent has stopped, so no run can still be on its way to a result. A failed run
  // also counts, since it keeps -1.
  Check(Scalar("select count(*) from BACKUP_START_LOG where Result=-1") == "0", "no run left running");

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("\n==== Summary (%lld s) ====\n", static_cast<long long>(secs));
  for (const auto& s : g_summary) std::printf("%s\n", s.c_str());
  std::printf("%s\n", g_failed ? "DEMO FAILED" : "DEMO PASSED");
  // The log has to be printed before the return, because the rig's destructor normally removes the
  // folder it lies in.
  if (g_failed) std::fprintf(stderr, "Backup.log of the run:\n%s\n", rig.BackupLog().c_str());
  return g_failed ? 1 : 0;
}

}  // namespace

int main() {
  try {
    // An exception, such as the rig failing to make its root, unwinds Run() first, so a rig
    // already built has stopped its programs before the message is printed.
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "steward-demo: %s\n", e.what());
    return 1;
  }
}
