// Installation of unpacked packages over an install folder: order of packages, the parked
// updater, replaced files under a running program, a failed copy put back, a cancel while
// unpacking, and no install folder at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "DataBackup/Uplift/Install.h"
#include "DataBackup/Uplift/tests/ZipFixtures.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Keeps the calls as text in one list, so a test can compare a whole run at once. Byte progress
// stays out of the list, since how often it is reported depends on the unpacking; just the last
// pair of numbers is kept.
class Sink final : public uplift::InstallSink {
 public:
  // Runs inside the progress callback, so a test can act while unpacking is under way. Left empty,
  // it is skipped.
  std::function<void(uint64_t)> onUnzipProgress;
  void UnzipStart() override { events.push_back("unzip-start"); }
  void UnzipProgress(uint64_t total, uint64_t done) override {
    lastTotal = total;
    lastDone = done;
    if (onUnzipProgress) onUnzipProgress(done);
  }
  void UnzipFile(const std::string& name) override { events.push_back("file " + name); }
  void InstallStart() override { events.push_back("install-start"); }
  void InstallProgress(int p) override { events.push_back("progress " + std::to_string(p)); }
  void Finished() override { events.push_back("finished"); }
  void Failed(const std::string& text) override {
    events.push_back("failed");
    failure = text;
  }
  std::vector<std::string> events;
  std::string failure;
  uint64_t lastTotal = 0, lastDone = 0;
};

// Each test starts from an install folder holding an Update.ini at version 2026010100 and an empty
// Update folder. A test that still reads that version afterwards knows the run did not record a
// new one.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_.Folder("install");
    ini_ = install_ / "Update.ini";
    ASSERT_TRUE(plat::profile::WriteString(ini_, "VERSION", "Version", "2026010100"));
    fs::create_directories(install_ / "Update");
  }
  // The archive is named after its version, and a successful run is expected to leave that name,
  // without ".zip", as the Version in the ini file. The check on the archive is an EXPECT because
  // an ASSERT cannot be used in a function that returns a value.
  fs::path Package(const std::string& version, const std::vector<ziptest::LibzipEntry>& entries) {
    fs::path p = install_ / "Update" / (version + ".zip");
    EXPECT_TRUE(ziptest::MakeWithLibzip(p, entries));
    return p;
  }
  // The chmod after the write gives the exact mode, whatever the umask did at creation. A failed
  // ASSERT here leaves only Put, so the test itself goes on.
  void Put(const fs::path& rel, const std::string& content, unsigned mode = 0644) {
    fs::create_directories((install_ / rel).parent_path());
    ASSERT_TRUE(ziptest::WriteFile(install_ / rel, content));
    ::chmod((install_ / rel).c_str(), mode);
  }
  // A file that cannot be read gives "<missing>", which keeps it apart from an empty file and
  // shows plainly in a failed comparison.
  std::string Get(const fs::path& rel) { return plat::ReadFileBytes(install_ / rel).value_or("<missing>"); }
  std::string Version() { return plat::profile::GetString(ini_, "VERSION", "Version", ""); }
  // The job is a member so that a progress hook can reach it during the call. Run does not reset
  // its abort flag; each test has its own fixture, so a cancel does not carry over.
  int Run(std::vector<fs::path> packages) {
    job_.packages = std::move(packages);
    job_.installFolder = install_;
    job_.iniPath = ini_;
    return uplift::InstallUpdates(job_, sink_);
  }

  testing_support::ScopedMachineRoot root_;
  fs::path install_, ini_;
  uplift::InstallJob job_;
  Sink sink_;
};

TEST_F(Install, TwoPackagesInstallInOrderAndTheNewerWins) {
  Put("a.txt", "old", 0444);  // read-only: replaced all the same
  // Both packages hold "a.txt" with different content, so the final content shows which was
  // applied last; the two "only" files show that neither package was skipped.
  fs::path v1 = Package("2026010501", {{"a.txt", "v1"}, {"only1.txt", "one"}});
  fs::path v2 = Package("2026010502", {{"a.txt", "v2"}, {"sub/only2.txt", "two", false}});
  ASSERT_EQ(Run({v1, v2}), 1) << sink_.failure;
  EXPECT_EQ(Get("a.txt"), "v2");
  EXPECT_EQ(Get("only1.txt"), "one");
  EXPECT_EQ(Get("sub/only2.txt"), "two");
  EXPECT_EQ(Version(), "2026010502");
  // Success uses up the packages: the archives go, along with the unpack folder and the rollback
  // copies. Compare the failed copy below, where the archive must stay.
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_FALSE(fs::exists(v2));
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
  EXPECT_FALSE(fs::exists(install_ / "Update" / "Rollback"));
  // The whole sequence is pinned, including the step from 90 back to 30, so a display fed from
  // these values cannot count on them rising. Both archives are unpacked before "install-start".
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"unzip-start", "file 2026010501.zip", "file 2026010502.zip",
                                                     "install-start", "progress 0", "progress 90", "progress 30",
                                                     "progress 40", "progress 100", "finished"}));
  // The total is the unpacked size over both packages: "v1", "one", "v2" and "two" make 10 bytes.
  // "a.txt" counts twice although one copy survives.
  EXPECT_EQ(sink_.lastTotal, 2u + 3u + 2u + 3u);
  EXPECT_EQ(sink_.lastDone, sink_.lastTotal);
}

TEST_F(Install, ANewUpdaterIsParkedAndARunningProgramKeepsItsOldFile) {
  Put("Uplift", "old updater", 0755);
  Put("Steward", "old agent", 0755);
  // The open descriptor stays tied to the old file's inode. Swapping in a new file leaves that
  // content readable, while writing into the existing file would change what the descriptor sees.
  int held = ::open((install_ / "Steward").c_str(), O_RDONLY);  // a running program's file
  ASSERT_GE(held, 0);
  fs::path v = Package("2026010501", {{"Uplift", "new updater", true, 0100755}, {"Steward", "new agent", true, 0100755}});
  ASSERT_EQ(Run({v}), 1) << sink_.failure;
  // The updater's new file waits in the Update folder and the installed one is left alone, while
  // any other program, here "Steward", is replaced in place.
  EXPECT_EQ(Get("Uplift"), "old updater");
  EXPECT_EQ(Get("Update/Uplift"), "new updater");
  EXPECT_EQ(Get("Steward"), "new agent");
  EXPECT_EQ(fs::status(install_ / "Steward").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  char buf[32] = {};
  // Reads through the old descriptor, not the path. The buffer starts zeroed and one byte is held
  // back, so the text is terminated for the comparison.
  ASSERT_GT(::pread(held, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "old agent");
  ::close(held);
}

TEST_F(Install, AFailedCopyPutsEveryReplacedFileBack) {
  Put("Steward", "old agent", 0755);
  Put("data/keep.txt", "old data");
  // A file cannot take the place of this folder, which makes the copy fail. "zz" comes last both
  // in the package and in byte order, so in either order the other five entries come before the
  // failure.
  fs::create_directories(install_ / "zz");  // a folder where the package has a file
  Put("zz/inside.txt", "x");
  fs::path v = Package("2026010501", {{"Steward", "new agent"},
                                      {"Uplift", "new updater"},
                                      {"data/keep.txt", "new data"},
                                      {"newfile", "new"},
                                      {"newdir/f.txt", "new"},
                                      {"zz", "a file"}});
  ASSERT_EQ(Run({v}), 0);
  EXPECT_EQ(Get("Steward"), "old agent");
  EXPECT_EQ(Get("data/keep.txt"), "old data");
  EXPECT_FALSE(fs::exists(install_ / "newfile"));
  // Undoing covers folders the run created as well as files, and the parked updater checked next,
  // not just the files that had an old copy.
  EXPECT_FALSE(fs::exists(install_ / "newdir"));
  EXPECT_FALSE(fs::exists(install_ / "Update" / "Uplift"));
  EXPECT_TRUE(fs::is_directory(install_ / "zz"));
  EXPECT_EQ(Version(), "2026010100");
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
  // The message has to name the entry that failed. Only this part is compared, so text around it
  // may change.
  EXPECT_NE(sink_.failure.find("zz 항목을 복사할수 없습니다"), std::string::npos) << sink_.failure;
  EXPECT_EQ(sink_.events.back(), "failed");
  EXPECT_TRUE(fs::exists(v));  // the package stays for the next run
  // Nothing temporary is left beside the files.
  for (auto& e : fs::recursive_directory_iterator(install_))
    EXPECT_EQ(e.path().filename().string().find(".vo-new"), std::string::npos) << e.path();
}

TEST_F(Install, CancelWhileUnpackingLeavesTheProductUntouched) {
  Put("Steward", "old agent");
  // This is 3,145,728 bytes, so the limit of 65,536 in the hook is passed with most of the file
  // still to come, and the cancel falls in the middle of an entry.
  std::string big(3u << 20, 'x');
  fs::path v = Package("2026010501", {{"Steward", "new agent"}, {"big.bin", big, false}});
  // The flag is set on the very job the running call was given; an installer working on a copy of
  // it would not notice the cancel.
  sink_.onUnzipProgress = [&](uint64_t done) {
    if (done > 65536) job_.abort = true;
  };
  ASSERT_EQ(Run({v}), 0);
  EXPECT_EQ(sink_.failure, uplift::kUnzipFailedText);
  EXPECT_EQ(Get("Steward"), "old agent");
  EXPECT_EQ(Version(), "2026010100");
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
  // The cancel has to end the run before the install phase begins, so there is nothing to put
  // back.
  EXPECT_EQ(std::count(sink_.events.begin(), sink_.events.end(), "install-start"), 0);
}

TEST_F(Install, ABrokenPackageFailsBeforeAnythingIsTouched) {
  Put("Steward", "old agent");
  fs::path v = install_ / "Update" / "2026010501.zip";
  // The final 5 falsifies the stored CRC. Such an archive still opens, and the error appears only
  // when the content is unpacked. The text reported is the same as for a cancel.
  ASSERT_TRUE(ziptest::WriteFile(v, ziptest::MakeByHand({{"Steward", "new agent", 0, false, true, 5}})));
  ASSERT_EQ(Run({v}), 0);
  EXPECT_EQ(sink_.failure, uplift::kUnzipFailedText);
  EXPECT_EQ(Get("Steward"), "old agent");
}

TEST_F(Install, WithoutAnInstallFolderNothingIsDone) {
  fs::path v = Package("2026010501", {{"a", "b"}});
  // Filled by hand because Run would put the valid install folder into the job.
  job_.packages = {v};
  job_.iniPath = ini_;
  // An empty path, a relative one, and an absolute one that does not exist. Each must be turned
  // down before unpacking starts.
  for (fs::path folder : {fs::path(), fs::path("relative"), root_.Path() / "missing"}) {
    job_.installFolder = folder;
    EXPECT_EQ(uplift::InstallUpdates(job_, sink_), 0) << folder;
  }
  EXPECT_TRUE(fs::exists(v));
  // An empty folder joined with "Temp" is a path in the current directory, so that is where a
  // missed check would leave its traces.
  EXPECT_FALSE(fs::exists("Temp"));
  EXPECT_EQ(std::count(sink_.events.begin(), sink_.events.end(), "unzip-start"), 0);
}

}  // namespace

namespace {

// Whatever modes a package gives, programs stay executable and nothing is writable by others.
TEST_F(Install, ModesFollowTheInstalledProgramsNotThePackage) {
  // The literal is split because a hex escape takes in as many hex digits as follow: written
  // together, the "E" of "ELF" would become part of the escape.
  const std::string elf = std::string("\x7f" "ELF", 4) + "program";
  Put("Steward", elf, 0755);
  Put("Uplift", elf, 0755);
  Put("data/old.txt", "old", 0644);
  Put("data/private.txt", "old", 0600);
  fs::path v = Package("2026010501", {{"Steward", elf + "2", true, 0100600},
                                      {"Uplift", elf + "2", true, 0100644},
                                      {"data/old.txt", "new", true, 0100777},
                                      {"data/private.txt", "new", true, 0100666},
                                      {"data/new.txt", "new", true, 0100666},
                                      {"data/plain.txt", "new", true, 0100640},
                                      {"tools/new-elf", elf, true, 0100644},
                                      {"tools/new-script", "#!/bin/sh\n", true, 0100600},
                                      {"tools/marked", "x", true, 0100775}});
  ASSERT_EQ(Run({v}), 1) << sink_.failure;
  // Expected results by rule. A file already installed keeps its mode: "data/private.txt" stays
  // 0600 though the package says 0666. A new file starting with the ELF mark or "#!" becomes 0755
  // even from 0644 or 0600. Other new files keep the package's mode without write access for group
  // and others: 0666 becomes 0644, 0775 becomes 0755, and 0640 stays.
  struct Case {
    const char* file;
    const char* mode;
  } cases[] = {
      {"Steward", "0755"},          {"Update/Uplift", "0755"},       {"data/old.txt", "0644"},
      {"data/private.txt", "0600"}, {"data/new.txt", "0644"},        {"data/plain.txt", "0640"},
      {"tools/new-elf", "0755"},    {"tools/new-script", "0755"},    {"tools/marked", "0755"},
  };
  for (const auto& c : cases) EXPECT_EQ(ziptest::ModeText(install_ / c.file), c.mode) << c.file;
}

// Without component registration the ".dll" and ".ocx" files of a "Com" folder go into the install
// folder itself, and the folder is not installed.
TEST_F(Install, ComponentsOfTheComFolderLandInTheInstallFolder) {
  Put("a.dll", "old component");
  // The entries cover the edges of the rule: an upper-case extension counts, a file below a
  // subfolder does not, and "top.dll" at the top level beats the one in "Com" although that one
  // comes later in the archive.
  fs::path v = Package("2026010501", {{"Com/a.dll", "new component"},
                                      {"Com/B.OCX", "control"},
                                      {"Com/readme.txt", "not a component"},
                                      {"Com/sub/c.dll", "below the folder"},
                                      {"top.dll", "top"},
                                      {"Com/top.dll", "the top level wins"}});
  ASSERT_EQ(Run({v}), 1) << sink_.failure;
  EXPECT_EQ(Get("a.dll"), "new component");
  EXPECT_EQ(Get("B.OCX"), "control");
  EXPECT_EQ(Get("top.dll"), "top");
  EXPECT_FALSE(fs::exists(install_ / "Com"));
  // Files of the folder that are not moved are dropped silently: the run still returns 1.
  EXPECT_FALSE(fs::exists(install_ / "readme.txt"));
  EXPECT_FALSE(fs::exists(install_ / "c.dll"));
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
}

}  // namespace
