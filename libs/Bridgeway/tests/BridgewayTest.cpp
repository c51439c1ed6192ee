// The agent-call library against a stub agent window in another process (recording each
// command's bytes) and a progress block written by another process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "libs/Bridgeway/Bridgeway.h"
#include "platform/bus.h"
#include "platform/process.h"
#include "testing/sandbox/Child.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string StubAgent() { return std::string(VAULTORY_BINARY_DIR) + "/bin/vaultory-stub-agent"; }

// A file that does not exist yet gives an empty list, because the first getline fails.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the stub agent as a child process for the length of a test. Tests must check Up() first,
// since the constructor reports neither a failed spawn nor a window that did not appear.
class Agent {
 public:
  explicit Agent(std::vector<std::string> args) {
    plat::SpawnOptions options;
    options.nullStdio = true;
    child_ = plat::Spawn(StubAgent(), args, options);
    if (!child_) return;
    // The window appears some time after the process starts. 200 polls of 10 ms wait about 2 s and
    // then give up quietly.
    for (int i = 0; i < 200 && !plat::bus::FindByTitle("Steward"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Agent() {
    // The stub is killed and then waited for, up to 5 s, so that its window does not linger into
    // the next test.
    if (child_) {
      child_->Kill();
      child_->Wait(5s);
    }
  }
  bool Up() const { return child_.has_value() && plat::bus::FindByTitle("Steward").has_value(); }

 private:
  std::optional<plat::ChildProcess> child_;
};

TEST(Bridgeway, EachCommandSendsItsPayloadToTheAgentWindow) {
  testing_support::ScopedMachineRoot root;
  // The root is declared before the agent, so destruction runs the other way round: the stub that
  // writes this file is stopped before the root goes.
  fs::path record = root.Path() / "commands.txt";
  Agent agent({"--record", record.string()});
  ASSERT_TRUE(agent.Up()) << "the stub agent did not start";
  EXPECT_TRUE(CBridgeway().AgentRunning());

  struct Case {
    std::function<void(CBridgeway&)> call;
    std::string line;
  };
  // A recorded line is the command number, a space and the payload in hex. In the first case
  // 02000000 is the count and 00000000 the zero word; then come 5 and 1, and -7 as f9ffffff with
  // 0x10002 as 02000100. The first three cases differ in mode, yet all expect command 1.
  const std::vector<Case> cases = {
      {[](CBridgeway& b) { b.StartBackUp({{5, 1}, {-7, 0x10002}}, 0); },
       "1 02000000000000000500000001000000f9ffffff02000100"},
      {[](CBridgeway& b) { b.StartBackUp({{12, 0}}, 1); }, "1 01000000000000000c00000000000000"},
      {[](CBridgeway& b) { b.StartBackUp({{3, 0}}, 2); }, "1 01000000000000000300000000000000"},
      {[](CBridgeway& b) { b.StartBackUp({}, 2); }, "1 0000000000000000"},
      {[](CBridgeway& b) { b.StopBackUp(); }, "2 "},
      {[](CBridgeway& b) { b.StartRestore({9, 0x80000001u}); }, "3 020000000900000001000080"},
      {[](CBridgeway& b) { b.StopRestore(); }, "6 "},
      {[](CBridgeway& b) { b.ChangeConfig(); }, "9 "},
      {[](CBridgeway& b) { b.GetSchDBLog(); }, "7 "},
  };
  CBridgeway bridge;
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].call(bridge);
    // Every command is a send: the agent has handled it when the call returns.
    auto lines = Lines(record);
    // The record grows by one line a call, so the count catches a command that was lost as well as
    // one sent twice.
    ASSERT_EQ(lines.size(), i + 1) << "case " << i;
    EXPECT_EQ(lines.back(), cases[i].line) << "case " << i;
  }
}

TEST(Bridgeway, GetSchDBLogReturnsOnlyAfterTheAgentHasAnswered) {
  testing_support::ScopedMachineRoot root;
  fs::path record = root.Path() / "commands.txt";
  // The stub holds back its answer to the log command for 400 ms; a call that did not wait for the
  // reply would return sooner.
  Agent agent({"--record", record.string(), "--sch-delay-ms", "400"});
  ASSERT_TRUE(agent.Up()) << "the stub agent did not start";
  CBridgeway bridge;
  auto start = std::chrono::steady_clock::now();
  bridge.GetSchDBLog();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(Lines(record), std::vector<std::string>{"7 "});
}

TEST(Bridgeway, QueriesReadTheBlockWrittenByAnotherProcess) {
  testing_support::ScopedMachineRoot root;
  struct Case {
    VoBackUp::MapInfo header;
    int backing;
    int restoring;
  };
  // The headers start from their defaults and each case sets just the fields it is about. The
  // second leaves runSeq unset while a backup is on, which must answer 0 and not -1.
  std::vector<Case> cases(4);
  cases[0].header.backupState = 2, cases[0].header.runSeq = 57, cases[0].backing = 57, cases[0].restoring = -1;
  cases[1].header.backupState = 2, cases[1].backing = 0, cases[1].restoring = -1;  // being prepared
  cases[2].header.restoreState = 1, cases[2].header.restoreKey = 4, cases[2].backing = -1, cases[2].restoring = 0;
  cases[3].backing = -1, cases[3].restoring = -1;  // an idle agent
  for (size_t i = 0; i < cases.size(); ++i) {
    VoBackUp::MapInfo header = cases[i].header;
    // Slots 0 and 5 get different values, so a wrong slot size or field order shows up in the
    // checks below.
    header.slots[0] = {1, 3, 44, 0, 37.5};
    header.slots[5] = {1, 8, 9, 71, 100.0};
    // The block is created in the child and lives as long as the pointer it returns. A null return
    // marks a block that could not be made or written.
    testing_support::HoldingChild writer([header]() -> std::shared_ptr<void> {
      auto block = VoBackUp::CreateProgressBlock();
      if (!block || VoBackUp::WriteProgressBlock(VoBackUp::kProgressBlockName, header) != 1) return nullptr;
      return std::shared_ptr<void>(std::move(block));
    });
    ASSERT_TRUE(writer.Ready()) << "case " << i;
    CBridgeway bridge;
    EXPECT_EQ(bridge.IsBackUping(), cases[i].backing) << "case " << i;
    EXPECT_EQ(bridge.IsRestoreing(), cases[i].restoring) << "case " << i;
    VoBackUp::MapInfo info;
    EXPECT_EQ(bridge.GetProgressInfo(&info), 1);
    EXPECT_EQ(info.slots[0].JobDetailSeq, 44);
    EXPECT_DOUBLE_EQ(info.slots[0].percent, 37.5);
    EXPECT_EQ(info.slots[5].key, 71);
    // The block's bytes are the record's: state at 16, percent at 32.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(bytes[16], 1);
    double percent;
    std::memcpy(&percent, bytes + 32, sizeof percent);
    EXPECT_DOUBLE_EQ(percent, 37.5);
    // When the writer dies the block counts as gone.
    writer.Kill();
    // The killed writer had no chance to reset its states, so -1 here cannot come from a cleared
    // header, even in the cases where a run was on.
    EXPECT_EQ(bridge.IsBackUping(), -1) << "case " << i;
    EXPECT_EQ(bridge.IsRestoreing(), -1) << "case " << i;
  }
}

TEST(Bridgeway, MissingAgentAndBlockAnswerNegativeAndCommandsDoNothing) {
  testing_support::ScopedMachineRoot root;
  CBridgeway bridge;
  VoBackUp::MapInfo info;
  // A stale value, to prove that a failed read zeroes the caller's record instead of leaving it as
  // it was.
  info.backupState = 9;
  EXPECT_EQ(bridge.GetProgressInfo(&info), 0);
  EXPECT_EQ(info.backupState, 0);
  EXPECT_EQ(bridge.IsBackUping(), -1);
  EXPECT_EQ(bridge.IsRestoreing(), -1);
  EXPECT_FALSE(bridge.AgentRunning());
  auto start = std::chrono::steady_clock::now();
  bridge.StartBackUp({{1, 0}}, 0);
  bridge.StartRestore({1});
  bridge.GetSchDBLog();
  bridge.ChangeConfig();
  // Far below the 15 s a command may wait for its reply: without a window the calls return before
  // any send.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
