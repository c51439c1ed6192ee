// The package download against the fixture update server on loopback: a full download, resume
// after a drop, a server that ignores Range, stalls and their restarts, the retries used up, a
// cancel, a wrong size, and a package above 4 GiB resumed from a sparse partial file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>

#include "DataBackup/Uplift/DownloadDlg.h"
#include "DataBackup/Uplift/HttpDown.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/ui.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/updateserver/UpdateServer.h"

namespace {

using namespace std::chrono_literals;
using updateserver::Fault;
using updateserver::FaultKind;

// Makes repeatable bytes in which a shifted or doubled piece shows up. The i * 7 term alone
// repeats after 256 bytes; i / 251 breaks that, so byte 256 is seed + 1 while byte 0 is seed.
std::string Content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// Records what the download reports; a stall is handled at once, as the dialog does.
class Sink final : public uplift::DownloadSink {
 public:
  // Not owned. It is set after construction because the downloader takes the sink in its
  // constructor, and it must be set before a stall can be reported.
  uplift::U_HttpDown* down = nullptr;
  void DownloadStart() override { Note([&] { ++starts; }); }
  void DownloadProgress(uint64_t size, uint64_t done) override {
    Note([&] {
      lastSize = size;
      lastDone = done;
      ++progress;
    });
  }
  void DownloadDone() override { Note([&] { ++done; }); }
  // The count is taken under the lock, but HandleStall runs after Note has released it.
  // HandleStall may report an error into this sink, and std::mutex is not recursive, so holding
  // the lock here would deadlock.
  void DownloadStalled() override {
    Note([&] { ++stalls; });
    down->HandleStall();
  }
  void DownloadError(int code, const std::string& path) override {
    Note([&] {
      errors.push_back(code);
      errorPath = path;
    });
  }
  // Runs the predicate with mu held, so it may read the sink's fields but must not call anything
  // that reports into the sink on the same thread. Returns false once the limit has passed with
  // the predicate still false.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    // Polls too: some conditions (the worker idle, the server's state) notify nobody.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      cv.wait_for(lock, 5ms);
    }
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0, progress = 0, done = 0, stalls = 0;
  uint64_t lastSize = 0, lastDone = 0;
  std::vector<int> errors;
  std::string errorPath;

 private:
  // Changes the fields under mu and wakes WaitFor, which keeps the worker's reports and the test's
  // predicates from overlapping.
  template <class F>
  void Note(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

// Joins a real downloader to the loopback server, with the sleeps faked and the stall timer ticked
// by hand, so stalls and restart pauses cost no real time. Downloaders are locals of the tests and
// therefore end before the sink and the folder they use.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.Folder("install/Update");
    ini_ = root_.Path() / "install" / "Update.ini";
  }
  // Copies reserve_ and freeBytes_ into the options, so a test that changes them must do so before
  // calling Make or Ready. The sink is pointed at the newest downloader.
  std::unique_ptr<uplift::U_HttpDown> Make(const std::string& installed = "2026010100", long listDeadlineMs = 60000) {
    uplift::U_HttpDown::Options o;
    o.listDeadlineMs = listDeadlineMs;
    o.downloadFolder = folder_;
    o.installedVersion = installed;
    o.iniPath = ini_;
    o.sleeper = &sleeper_;
    o.freeSpaceReserve = reserve_;
    o.freeBytes = freeBytes_;
    auto d = std::make_unique<uplift::U_HttpDown>(o, sink_);
    sink_.down = d.get();
    return d;
  }
  // Serves the packages, reads the list and queues them.
  std::unique_ptr<uplift::U_HttpDown> Ready(const std::vector<std::pair<std::string, std::string>>& packages) {
    // The sizes in the list come from the real contents, so a mismatch arises only where a test
    // adds a fault. The packages and the list must be in place before GetUpdateXml asks for them,
    // and CheckNewer then fills the queue.
    std::vector<std::pair<std::string, uint64_t>> offered;
    for (const auto& [name, content] : packages) {
      server_.SetPackage(name, content);
      offered.emplace_back(name, content.size());
    }
    server_.SetList(server_.ListFor(offered));
    auto d = Make();
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(d->GetUpdateXml(ListUrl()), 1);
    EXPECT_TRUE(d->CheckNewer(d->UpdateXml()));
    return d;
  }
  // Picks out the requests for one package in the order received, leaving out the list and other
  // packages. Tests use the count to prove how often the downloader asked, and the Range header to
  // see where it resumed.
  std::vector<updateserver::Request> PackageRequests(const std::string& name) {
    std::vector<updateserver::Request> out;
    for (auto& r : server_.Requests())
      if (r.path == "/BKUpdate/" + name) out.push_back(r);
    return out;
  }
  // Ticks through one whole stall period, as the dialog's 1 s timer would if no byte arrived.
  void Stall(uplift::U_HttpDown& d) {
    for (int i = 0; i < uplift::U_HttpDown::kStallSeconds; ++i) d.StallTick();
  }
  std::string ListUrl() { return server_.Address() + "/BKUpdate/update.xml"; }
  // The marker keeps an absent file distinct from an empty one in comparisons.
  std::string Read(const std::string& name) { return plat::ReadFileBytes(folder_ / name).value_or("<missing>"); }

  testing_support::ScopedMachineRoot root_;
  updateserver::UpdateServer server_;
  plat::FakeSleeper sleeper_;
  Sink sink_;
  std::filesystem::path folder_, ini_;
  uint64_t reserve_ = uplift::U_HttpDown::kFreeSpaceReserve;
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeBytes_;
};

// The list names the later version first, yet the earlier one must be fetched and reported first,
// because packages are taken in version order. Progress runs across the whole queue: the last
// figure is 203000, not the 3000 of the second file.
TEST_F(Download, FullDownloadOfTwoPackagesInVersionOrder) {
  const std::string a = Content(200000, 'a'), b = Content(3000, 'b');
  auto d = Ready({{"2026010502.zip", b}, {"2026010501.zip", a}});
  EXPECT_EQ(d->QueueTotal(), a.size() + b.size());
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  EXPECT_TRUE(Read("2026010501.zip") == a) << "content of " << "2026010501.zip";
  EXPECT_TRUE(Read("2026010502.zip") == b) << "content of " << "2026010502.zip";
  auto got = d->Downloaded();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].filename(), "2026010501.zip");
  EXPECT_EQ(sink_.lastDone, a.size() + b.size());
  EXPECT_FALSE(d->StallTimerRunning());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/BKUpdate/update.xml");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "HOLLIN_HTTPDOWN");
  EXPECT_EQ(reqs[1].path, "/BKUpdate/2026010501.zip");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "BKHTTPDOWN");
  // With nothing on disk the request carries no Range header, so the server sends the whole file.
  EXPECT_EQ(reqs[1].Header("Range"), "");
}

TEST_F(Download, ResumeAfterADropAsksForTheRestAndGets206) {
  const std::string a = Content(1000, 'r');
  // The server cuts the reply after 400 of 1000 bytes. The worker asks again by itself from the
  // end of the file, without waiting for the stall timer, which is why no stall is counted below.
  server_.AddFault({FaultKind::Drop, "/BKUpdate/2026010501.zip", 400});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  EXPECT_TRUE(Read("2026010501.zip") == a) << "content of " << "2026010501.zip";
  auto reqs = PackageRequests("2026010501.zip");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=400-");
  EXPECT_EQ(sink_.stalls, 0);
}

// Asking again at once is tied to progress. A reply that brought nothing leaves the worker idle
// after one request, and a further try is left to the stall timer, which this test does not tick.
TEST_F(Download, ADropBeforeAnyByteEndsTheRunInsteadOfAskingAgainAndAgain) {
  const std::string a = Content(1000, 'z');
  server_.AddFault({FaultKind::Drop, "/BKUpdate/2026010501.zip", 0, 0, 50});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return d->Idle(); }));
  EXPECT_EQ(PackageRequests("2026010501.zip").size(), 1u);
  EXPECT_EQ(sink_.done, 0);
}

// The second request asks for the bytes from 400 on, but the server answers with all 1000.
// Appending them would leave 1400 bytes with the start doubled, so the file has to be begun again.
TEST_F(Download, AServerIgnoringRangeRestartsTheFileFromZero) {
  const std::string a = Content(1000, 'i');
  server_.AddFault({FaultKind::Drop, "/BKUpdate/2026010501.zip", 400});
  server_.AddFault({FaultKind::IgnoreRange, "/BKUpdate/2026010501.zip"});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  // The whole body of the 200 replaced the partial file instead of being appended to it.
  EXPECT_TRUE(Read("2026010501.zip") == a) << "content of " << "2026010501.zip";
  EXPECT_EQ(PackageRequests("2026010501.zip").size(), 2u);
}

TEST_F(Download, AStallRestartsAndResumesWhereTheFileEnds) {
  const std::string a = Content(5000, 's'), b = Content(700, 't');
  server_.AddFault({FaultKind::Stall, "/BKUpdate/2026010502.zip", 300});
  auto d = Ready({{"2026010501.zip", a}, {"2026010502.zip", b}});
  d->StartDownload();
  // 5000 bytes of the finished package plus 300 of the stalled one. Waiting for this figure and
  // for the server's stall makes sure that no late byte arrives between the ticks and resets the
  // count.
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.lastDone == a.size() + 300; }));
  ASSERT_TRUE(sink_.WaitFor([&] { return server_.Stalled() == 1; }));
  // One tick short of the limit must not count as a stall; the next one must.
  for (int i = 0; i < uplift::U_HttpDown::kStallSeconds - 1; ++i) d->StallTick();
  EXPECT_EQ(sink_.stalls, 0);
  d->StallTick();
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  EXPECT_EQ(sink_.stalls, 1);
  EXPECT_EQ(d->Retries(), 1);
  EXPECT_EQ(sink_.starts, 2);
  // The stall kept the queue: the stalled package was fetched on, from byte 300.
  EXPECT_TRUE(Read("2026010502.zip") == b) << "content of " << "2026010502.zip";
  auto reqs = PackageRequests("2026010502.zip");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=300-");
  EXPECT_EQ(d->Downloaded().size(), 2u);
  // One restart means one pause of 1000 ms, taken from the fake sleeper.
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<uint64_t>{1000});
  // A pause (the cancel question open) counts no stall.
  d->SetPause(true);
  for (int i = 0; i < 20; ++i) d->StallTick();
  EXPECT_EQ(sink_.stalls, 1);
}

TEST_F(Download, FourStallsWithoutProgressEndInTheNetworkError) {
  server_.AddFault({FaultKind::NotFound, "/BKUpdate/2026010501.zip", 0, 0, 100});
  auto d = Ready({{"2026010501.zip", Content(100, 'n')}});
  d->StartDownload();
  // Each round waits for the request and then for the worker to go idle, so the ticks fall after
  // the failed reply and not into a running request. The first three stalls restart the download;
  // the error must not come before the fourth.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(sink_.WaitFor([&] { return PackageRequests("2026010501.zip").size() == static_cast<size_t>(round); }));
    ASSERT_TRUE(sink_.WaitFor([&] { return d->Idle(); }));
    Stall(*d);
    EXPECT_EQ(sink_.stalls, round);
    EXPECT_TRUE(sink_.errors.empty());
  }
  ASSERT_TRUE(sink_.WaitFor([&] { return PackageRequests("2026010501.zip").size() == 4u; }));
  ASSERT_TRUE(sink_.WaitFor([&] { return d->Idle(); }));
  Stall(*d);
  ASSERT_TRUE(sink_.WaitFor([&] { return !sink_.errors.empty(); }));
  EXPECT_EQ(sink_.errors, std::vector<int>{uplift::kErrNetwork});
  // After the error the timer has to be off, or further ticks would start the download again.
  EXPECT_FALSE(d->StallTimerRunning());
  EXPECT_EQ(sink_.done, 0);
}

TEST_F(Download, ACancelStopsTheDownloadAndDeletesThePartialFile) {
  server_.AddFault({FaultKind::Stall, "/BKUpdate/2026010501.zip", 500});
  auto d = Ready({{"2026010501.zip", Content(4000, 'c')}});
  d->StartDownload();
  // The partial file has to hold its 500 bytes before the cancel, otherwise the deletion checked
  // below would prove nothing.
  ASSERT_TRUE(sink_.WaitFor([&] { return server_.Stalled() == 1 && sink_.lastDone == 500; }));
  EXPECT_TRUE(plat::FileExists(folder_ / "2026010501.zip"));
  d->Cancel();
  // The cancel has to reach a worker blocked on a silent server. The 5 s limit shows that it
  // breaks the wait, and the file is checked after the worker is done with it.
  ASSERT_TRUE(sink_.WaitFor([&] { return d->Idle(); }, 5s));
  EXPECT_FALSE(plat::FileExists(folder_ / "2026010501.zip"));
  EXPECT_EQ(sink_.done, 0);
  EXPECT_FALSE(d->StallTimerRunning());
}

// Holds every sleep until it is let go.
class GateSleeper final : public plat::Sleeper {
 public:
  // Announces the sleeper before blocking, so WaitSleeping can tell that the pause was entered.
  // The gate is not closed again: once open, later sleeps return at once.
  void SleepMs(uint64_t) override {
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // sleeping_ counts sleeps entered and is not lowered, so this also succeeds when the sleep began
  // before the call.
  bool WaitSleeping(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeping_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  bool open_ = false;
};

// Covers the gap between two runs, when the old transfer has ended and the new one has not begun.
// The cancel must still remove the partial file, and the waiting restart must notice it and give
// up.
TEST_F(Download, ACancelWhileARestartWaitsDeletesThePartialFile) {
  server_.AddFault({FaultKind::Stall, "/BKUpdate/2026010501.zip", 500});
  server_.SetPackage("2026010501.zip", Content(4000, 'r'));
  server_.SetList(server_.ListFor({{"2026010501.zip", 4000}}));
  // Declared before the downloader, so it outlives the worker that sleeps in it. The options are
  // filled by hand because Make would pass the fake sleeper, which does not hold the pause open.
  GateSleeper gate;
  uplift::U_HttpDown::Options o;
  o.downloadFolder = folder_;
  o.installedVersion = "2026010100";
  o.iniPath = ini_;
  o.sleeper = &gate;
  uplift::U_HttpDown d(o, sink_);
  sink_.down = &d;
  ASSERT_EQ(d.GetUpdateXml(ListUrl()), 1);
  ASSERT_TRUE(d.CheckNewer(d.UpdateXml()));
  d.StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return server_.Stalled() == 1 && sink_.lastDone == 500; }));
  Stall(d);  // the running worker ends and waits a second before it restarts
  // Without this wait the cancel could land before the pause and test the ordinary cancel instead.
  ASSERT_TRUE(gate.WaitSleeping(5s));
  d.Cancel();
  gate.Open();
  ASSERT_TRUE(sink_.WaitFor([&] { return d.Idle(); }, 5s));
  EXPECT_FALSE(plat::FileExists(folder_ / "2026010501.zip"));
  // Still the first run's start: the restart ended before it reported one.
  EXPECT_EQ(sink_.starts, 1);
  server_.ReleaseStalls();
}

TEST_F(Download, ASizeOtherThanTheListsIsNotKept) {
  const std::string a = Content(900, 'w');
  // The body's size differs from the one in the list. The file is deleted rather than left for a
  // resume, since bytes appended to a wrong file would not make it right.
  server_.AddFault({FaultKind::WrongSize, "/BKUpdate/2026010501.zip", 0, 37});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return d->Idle(); }));
  EXPECT_FALSE(plat::FileExists(folder_ / "2026010501.zip"));
  EXPECT_TRUE(d->Downloaded().empty());
  Stall(*d);  // the restart gets the right size
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  EXPECT_TRUE(Read("2026010501.zip") == a) << "content of " << "2026010501.zip";
}

TEST_F(Download, AFileThatCannotBeCreatedIsReportedAtOnce) {
  auto d = Ready({{"2026010501.zip", Content(10, 'f')}});
  // The entry inside makes the folder non-empty, so neither opening the path as a file nor a plain
  // remove can succeed. The error comes without a tick, because trying again would not help.
  std::filesystem::create_directories(folder_ / "2026010501.zip" / "blocker");  // a folder in its place
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return !sink_.errors.empty(); }));
  EXPECT_EQ(sink_.errors, std::vector<int>{uplift::kErrCreateFile});
  EXPECT_EQ(sink_.errorPath, (folder_ / "2026010501.zip").string());
}

// The rest of a package (what is not on disk yet) and the reserve must fit in the free space;
// otherwise nothing is asked for, the partial file goes and error 103 ends the download.
TEST_F(Download, APackageWhoseRestDoesNotFitIsNotAskedForAndItsPartialFileGoes) {
  const std::string a = Content(100000, 'r');
  const uint64_t reserve = 5000;
  // The space needed is the size minus what is on disk plus the reserve. With 100000 bytes and a
  // reserve of 5000, an empty folder needs 105000 and 104999 fails; with 60000 on disk, 45000 is
  // enough and 44999 fails. The last row has less free than the reserve, where subtracting the
  // reserve from an unsigned free count would wrap to a huge number.
  struct Case {
    const char* what;
    size_t onDisk;
    uint64_t free;
    bool fits;
  } cases[] = {
      {"nothing on disk, one byte short", 0, a.size() + reserve - 1, false},
      {"nothing on disk, exactly enough", 0, a.size() + reserve, true},
      {"a partial file whose rest fits", 60000, a.size() - 60000 + reserve, true},
      {"a partial file whose rest does not fit", 60000, a.size() - 60000 + reserve - 1, false},
      {"less free than the reserve alone", 60000, reserve - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path file = folder_ / "2026010501.zip";
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (c.onDisk > 0) {
      ASSERT_TRUE(plat::WriteFileAtomic(file, a.substr(0, c.onDisk)));
    }
    // The sink and the server's request log outlive each case, so the results are cleared and
    // requests are counted from the number already logged.
    sink_.errors.clear();
    sink_.done = 0;
    const size_t requestsBefore = PackageRequests("2026010501.zip").size();
    reserve_ = reserve;
    // Space is asked for the download folder, not for the package file, which may not exist yet.
    // The function must be set before Ready copies it into the options.
    freeBytes_ = [&](const std::filesystem::path& p) -> std::optional<uint64_t> {
      EXPECT_EQ(p, folder_);
      return c.free;
    };
    auto d = Ready({{"2026010501.zip", a}});
    d->StartDownload();
    // Waits for idle as well as for a result, so the worker has finished with the file before the
    // checks and before the next case removes it.
    ASSERT_TRUE(sink_.WaitFor([&] { return (sink_.done == 1 || !sink_.errors.empty()) && d->Idle(); }));
    if (c.fits) {
      EXPECT_TRUE(sink_.errors.empty());
      EXPECT_TRUE(Read("2026010501.zip") == a);
      EXPECT_EQ(PackageRequests("2026010501.zip").size(), requestsBefore + 1);
    } else {
      // Lack of space shares its error code with a file that cannot be created, so the dialog
      // names the file in both cases.
      EXPECT_EQ(sink_.errors, std::vector<int>{uplift::kErrCreateFile});
      EXPECT_EQ(sink_.errorPath, file.string());
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(PackageRequests("2026010501.zip").size(), requestsBefore) << "a package that cannot fit was asked for";
      EXPECT_FALSE(d->StallTimerRunning());
      EXPECT_TRUE(d->Downloaded().empty());
    }
  }
}

TEST_F(Download, APackageAbove4GiBResumesFromASparsePartialFile) {
  // A size beyond 32 bits, with all but the last 1000 bytes already on disk, so the offsets are
  // huge while the transfer stays small.
  const uint64_t size = (5ull << 30) + 4096;  // 5 GiB and a page
  const uint64_t onDisk = size - 1000;
  server_.SetVirtualPackage("2026010501.zip", size);
  server_.SetList(server_.ListFor({{"2026010501.zip", size}}));
  {
    std::ofstream f(folder_ / "2026010501.zip");
  }
  // Extending the empty file leaves a hole that reads as zeros, so a file system with sparse files
  // stores next to nothing for the 5 GiB.
  ASSERT_EQ(::truncate((folder_ / "2026010501.zip").c_str(), static_cast<off_t>(onDisk)), 0);
  auto d = Make();
  ASSERT_EQ(d->GetUpdateXml("http://" + ListUrl()), 1);
  ASSERT_TRUE(d->CheckNewer(d->UpdateXml()));
  EXPECT_EQ(d->QueueTotal(), size);
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  EXPECT_EQ(std::filesystem::file_size(folder_ / "2026010501.zip"), size);
  auto reqs = PackageRequests("2026010501.zip");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=" + std::to_string(onDisk) + "-");
  EXPECT_EQ(sink_.lastSize, size);
  EXPECT_EQ(sink_.lastDone, size);
  std::ifstream f(folder_ / "2026010501.zip", std::ios::binary);
  // The last three bytes must match the server's pattern at their own offsets. The file size alone
  // would not show a resume from a wrong position, and the hole's zeros are not compared.
  f.seekg(static_cast<std::streamoff>(size - 3));
  char tail[3];
  f.read(tail, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tail[i], updateserver::UpdateServer::PatternByte(size - 3 + i));

  // The dialog's arithmetic on these sizes.
  plat::FakeClock clock;
  plat::ui::RecordingUi ui;
  uplift::CHlDownloadDlg dlg(clock, ui);
  dlg.InitDialog();
  dlg.SetTotal(size * 2);
  dlg.OnDownloadStart();
  clock.AdvanceMs(10000);
  dlg.OnDownloadProgress(size, size);
  EXPECT_DOUBLE_EQ(dlg.Percent(), 50.0);
  // Integer division: 5368713216 bytes in 10 s give 536871321 a second, and the equal amount still
  // to come divided by that is 10 s. The total is twice the size, which makes this half.
  EXPECT_EQ(dlg.BytesPerSecond(), size / 10);
  EXPECT_EQ(dlg.SecondsLeft(), 10u);
}

// The note holds Korean text, where one character takes three bytes in UTF-8. Split into single
// bytes, the reply cuts through characters, so decoding piece by piece would garble them. The
// bytes have to be gathered before they are decoded.
TEST_F(Download, TheListIsDecodedWholeWhenItComesOneByteAtATime) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Update><List>"
      "<File Down=\"1\" Name=\"2026010501.zip\" FileSize=\"10\" Note=\"백업서비스 자동 업데이트\"/></List></Update>";
  server_.SetList(xml);
  server_.AddFault({FaultKind::Split, "/BKUpdate/update.xml"});
  auto d = Make();
  ASSERT_EQ(d->GetUpdateXml(ListUrl()), 1);
  EXPECT_EQ(d->UpdateXml(), xml);
  EXPECT_TRUE(d->CheckNewer(d->UpdateXml()));
}

// A 404, a refused connection and a scheme that is not HTTP all give 0, the same as no update, so
// the caller needs no separate error path.
TEST_F(Download, AMissingListOrServerMeansNoUpdate) {
  auto d = Make();
  EXPECT_EQ(d->GetUpdateXml(ListUrl()), 0);  // 404
  EXPECT_EQ(d->GetUpdateXml("127.0.0.1:1/BKUpdate/update.xml"), 0);      // nobody listens
  EXPECT_EQ(d->GetUpdateXml("ftp://127.0.0.1/x"), 0);
}

// The entry has Down="0", unlike the Down="1" of the list in the test above, and is offered
// because of the login type. The ini is written before the downloader is made. The short element
// names show that CheckNewer finds entries without the usual tags.
TEST_F(Download, LoginTypeFromUpdateIniOffersEveryEntry) {
  plat::profile::WriteString(ini_, "LOGIN_TYPE", "Id", "hOLLIN");
  auto d = Make();
  EXPECT_TRUE(d->CheckNewer("<U><L><F Down=\"0\" Name=\"2026010501.zip\" FileSize=\"1\"/></L></U>"));
}

}  // namespace

namespace {

// The server ignores Range and stops at byte 400 each time, so every new reply starts the file
// over and ends at the same length. Bytes do arrive, which would keep a plain "got something" rule
// asking for ever; a file that did not grow therefore counts as a retry. No stall tick is needed
// to reach the error.
TEST_F(Download, AServerCuttingEveryReplyAtTheSamePointEndsInTheNetworkError) {
  const std::string a = Content(1000, 'k');
  server_.AddFault({FaultKind::IgnoreRangeDrop, "/BKUpdate/2026010501.zip", 400, 0, 100000});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return !sink_.errors.empty() && d->Idle(); }));
  EXPECT_EQ(sink_.errors, std::vector<int>{uplift::kErrNetwork});
  EXPECT_EQ(sink_.done, 0);
  EXPECT_FALSE(d->StallTimerRunning());
  // The first request brought 400 bytes; each one after it the same 400 again: a retry each.
  EXPECT_EQ(PackageRequests("2026010501.zip").size(), 1u + uplift::U_HttpDown::kMaxRetries + 1);
  // The retry that passes the limit is counted too, and it is the one that ends the download.
  EXPECT_GT(d->Retries(), uplift::U_HttpDown::kMaxRetries);
}

// Growth resets nothing here: 200 requests would complete the 200 bytes, so the error and the
// missing done report show that the cap was reached first.
TEST_F(Download, APackageGetsABoundedNumberOfRequestsEvenWhileItGrows) {
  // Range honoured, one byte a connection: the file grows each time, yet the requests end.
  const std::string a = Content(200, 'o');
  server_.AddFault({FaultKind::Drop, "/BKUpdate/2026010501.zip", 1, 0, 100000});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return !sink_.errors.empty() && d->Idle(); }));
  EXPECT_EQ(sink_.errors, std::vector<int>{uplift::kErrNetwork});
  EXPECT_EQ(PackageRequests("2026010501.zip").size(), static_cast<size_t>(uplift::U_HttpDown::kMaxRequestsPerPackage));
  EXPECT_EQ(sink_.done, 0);
}

TEST_F(Download, AReplyCutShortStillResumesWhileTheFileGrows) {
  // Range honoured, a drop at 300 and at 700: the file grows each time, so no retry is counted.
  const std::string a = Content(1000, 'g');
  server_.AddFault({FaultKind::Drop, "/BKUpdate/2026010501.zip", 300});
  // The count is within the reply, not the file: resumed at 300, the second reply brings 400 and
  // ends at 700, and a third request fetches the last 300.
  server_.AddFault({FaultKind::Drop, "/BKUpdate/2026010501.zip", 400, 0, 1, 0});
  auto d = Ready({{"2026010501.zip", a}});
  d->StartDownload();
  ASSERT_TRUE(sink_.WaitFor([&] { return sink_.done == 1; }));
  EXPECT_TRUE(Read("2026010501.zip") == a);
  EXPECT_EQ(d->Retries(), 0);
  EXPECT_TRUE(sink_.errors.empty());
}

// A full disk: writes beyond the file-size limit fail (EFBIG) as they do when no space is left.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is set, because the default action of SIGXFSZ ends the
  // process; once it is ignored, the write fails with EFBIG instead. The limit holds for the whole
  // process, so the worker thread meets it too, and an object should live no longer than the
  // writes it is meant to stop.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. With the hard limit untouched, the destructor can raise the
    // soft one again without privileges.
    rlimit r = old_;
    r.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  // The limit goes back before the signal handler, so no write can meet the low limit with the
  // default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool Ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = nullptr;
  bool ok_ = false;
};

// The first run writes 5000 bytes and fails, and each restart resumes there and fails again. The
// worker reports these stalls itself, with no tick from the test. The last stall exceeds the
// retries and brings the error instead of another pause and request, which is why stalls outnumber
// sleeps by one.
TEST_F(Download, AFailingWriteCountsAsAStallAndTheRetriesEndIt) {
  const std::string a = Content(200000, 'w');
  auto d = Ready({{"2026010501.zip", a}});
  {
    FileSizeLimit full(5000);
    ASSERT_TRUE(full.Ok());
    d->StartDownload();
    // Idle is awaited inside the block, so that no write of the worker happens after the limit is
    // lifted.
    ASSERT_TRUE(sink_.WaitFor([&] { return !sink_.errors.empty() && d->Idle(); }));
  }
  EXPECT_EQ(sink_.errors, std::vector<int>{uplift::kErrNetwork});
  EXPECT_EQ(sink_.stalls, uplift::U_HttpDown::kMaxRetries + 1);
  EXPECT_EQ(sink_.done, 0);
  EXPECT_FALSE(d->StallTimerRunning());
  // The first run and one per retry, each after the 1 s pause.
  EXPECT_EQ(PackageRequests("2026010501.zip").size(), 1u + uplift::U_HttpDown::kMaxRetries);
  EXPECT_EQ(sleeper_.Sleeps().size(), static_cast<size_t>(uplift::U_HttpDown::kMaxRetries));
  // What was written stays for a later resume.
  EXPECT_EQ(Read("2026010501.zip"), a.substr(0, 5000));
}

// Bytes keep coming, so a timeout on silence would not end this. The deadline covers the whole
// transfer: 400 ms at one byte per 50 ms lets through about 8 bytes, far short of the list.
TEST_F(Download, AListThatTricklesEndsAtItsDeadline) {
  server_.SetList(server_.ListFor({{"2026010501.zip", 10}}));
  server_.AddFault({FaultKind::Trickle, "/BKUpdate/update.xml", 50});  // 20 bytes a second
  auto d = Make("2026010100", 400);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(d->GetUpdateXml(ListUrl()), 0);
  // A wide margin over the 400 ms for a slow machine, yet a bound that a transfer without a
  // deadline would overrun.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The piece received is dropped, so a cut list cannot be taken for a complete one.
  EXPECT_TRUE(d->UpdateXml().empty());
}

}  // namespace
