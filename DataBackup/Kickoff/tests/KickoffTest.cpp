// Kickoff's job: the updater's window closed and waited for, the parked updater moved into
// place, the agent started; nothing at all without an install folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "DataBackup/Kickoff/KickoffJob.h"
#include "platform/bus.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of a helper program in the build tree's bin folder, whose root the build passes in as a
// macro.
fs::path Bin(const std::string& name) { return fs::path(VAULTORY_BINARY_DIR) / "bin" / name; }

// Polls every 10 ms until pred holds or the limit has passed. The condition is tested before the
// clock, so it is tried at least once even with a limit of 0.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Kickoff : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_.Folder("install");
    record_ = root_.Path() / "record.txt";
    Stub("Steward", "--title\nSteward-started\n");
  }
  // RunJob starts Steward detached, so no ChildProcess exists for it here: it has to be found by
  // name and folder and ended that way.
  void TearDown() override {
    for (auto& c : children_) {
      if (c.Running()) c.Kill();
      c.Wait(5s);
    }
    plat::KillOwnPrograms("Steward", install_);
  }
  // RunJob passes Steward no arguments, so they are put in "<name>.args" beside the copied
  // program, one per line. The ASSERT leaves only this helper when the copy fails, not the calling
  // test.
  void Stub(const std::string& name, const std::string& args) {
    ASSERT_TRUE(plat::CopyFileOverwrite(Bin("vaultory-stub-window"), install_ / name));
    ::chmod((install_ / name).c_str(), 0755);
    std::ofstream(install_ / (name + ".args")) << args << "--record\n" << record_.string() << "\n";
  }
  std::string Recorded() { return plat::ReadFileBytes(record_).value_or(""); }

  testing_support::ScopedMachineRoot root_;
  fs::path install_, record_;
  std::vector<plat::ChildProcess> children_;
};

TEST_F(Kickoff, WithoutAParkedUpdaterOrUpdaterWindowItOnlyStartsTheAgent) {
  auto r = kickoff::RunJob(install_, 30s);
  EXPECT_FALSE(r.upliftFound);
  EXPECT_FALSE(r.moved);
  EXPECT_TRUE(r.agentStarted);
  // agentStarted only tells that the spawn worked; the window title shows that the program really
  // came up.
  EXPECT_TRUE(Eventually([] { return plat::bus::FindByTitle("Steward-started").has_value(); }));
  EXPECT_FALSE(fs::exists(install_ / "Uplift"));
}

// A refused close must not stop the job: upliftEnded turns false, yet the parked file is still
// moved and the agent still started.
TEST_F(Kickoff, TheUpdaterIsClosedAndReplacedByTheParkedOne) {
  struct Case {
    bool refuses;
    bool ended;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--title", "Uplift", "--record", record_.string()};
    if (c.refuses) args.push_back("--refuse-close");
    auto child = plat::Spawn(Bin("vaultory-stub-window"), args);
    ASSERT_TRUE(child);
    // The window must be there before RunJob looks for it once, or upliftFound would stay false.
    ASSERT_TRUE(Eventually([] { return plat::bus::FindByTitle("Uplift").has_value(); }));
    fs::create_directories(install_ / "Update");
    ASSERT_TRUE(plat::WriteFileAtomic(install_ / "Uplift", "old updater", 0755));
    ASSERT_TRUE(plat::WriteFileAtomic(install_ / "Update" / "Uplift", "new updater", 0755));
    // The refusing updater uses up the whole wait, so that case gets 300 ms; the other has 10 s
    // but returns as soon as the process ends.
    auto r = kickoff::RunJob(install_, c.refuses ? 300ms : 10s);
    EXPECT_TRUE(r.upliftFound);
    EXPECT_EQ(r.upliftEnded, c.ended);
    EXPECT_TRUE(r.moved);
    EXPECT_TRUE(r.agentStarted);
    EXPECT_EQ(plat::ReadFileBytes(install_ / "Uplift"), "new updater");
    EXPECT_FALSE(fs::exists(install_ / "Update" / "Uplift"));
    // The trailing space matters: "close " does not match inside "close-refused ". The record
    // still holds the first round's lines in the second, which therefore looks for a different
    // word.
    EXPECT_NE(Recorded().find(c.refuses ? "close-refused " : "close "), std::string::npos);
    child->Kill();
    child->Wait(5s);
    plat::KillOwnPrograms("Steward", install_);
  }
}

// The three folders each fail a different check in RunJob: empty, not absolute, and absolute but
// not there.
TEST_F(Kickoff, WithoutAnInstallFolderNothingIsDone) {
  for (fs::path folder : {fs::path(), fs::path("relative"), root_.Path() / "missing"}) {
    auto r = kickoff::RunJob(folder, 1s);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.agentStarted);
  }
}

}  // namespace
