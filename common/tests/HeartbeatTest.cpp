/*
 * Tests the heartbeat block between real processes: children read, raise and hold it while the
 * test process looks on. A block counts as present only while its creator lives, and a read that
 * finds none must clear the caller's record, so records are filled with other values before such
 * reads.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/Heartbeat.h"
#include "testing/sandbox/Child.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using testing_support::RunInChild;

bool IsZero(const vo::HeartbeatRecord& r) {
  vo::HeartbeatRecord zero{};
  // Covers the reserved bytes too. The record is 4 + 64 = 68 bytes without padding, so memcmp
  // compares nothing undefined.
  return std::memcmp(&r, &zero, sizeof r) == 0;
}

TEST(Heartbeat, TheWatchdogProcessReadsAndRaisesTheAgentsBlock) {
  testing_support::ScopedMachineRoot root;
  auto block = vo::CreateHeartbeat();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Size(), 68u);

  // Watchdog check in another process: a fresh block reads as 68 zero bytes; raise the counter.
  int code = RunInChild([] {
    vo::HeartbeatRecord r;
    // Any value but 0 would do: it shows that the read replaces what was there. The exit codes 1
    // and 2 tell a failed read from a failed write.
    r.counter = 77;
    if (vo::ReadHeartbeat(vo::kHeartbeatName, &r) != 1 || !IsZero(r)) return 1;
    r.counter += 1;
    return vo::WriteHeartbeat(vo::kHeartbeatName, r) == 1 ? 0 : 2;
  });
  ASSERT_EQ(code, 0);
  int32_t counter = 0;
  // Looks at the creator's own mapping, so the child's write must have reached the same memory.
  std::memcpy(&counter, block->Data(), 4);  // little-endian signed 32-bit at offset 0
  EXPECT_EQ(counter, 1);

  // Agent tick: read, set 0, write.
  vo::HeartbeatRecord r;
  ASSERT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &r), 1);
  EXPECT_EQ(r.counter, 1);
  r.counter = 0;
  ASSERT_EQ(vo::WriteHeartbeat(vo::kHeartbeatName, r), 1);
  EXPECT_EQ(RunInChild([] {
              vo::HeartbeatRecord x;
              return vo::ReadHeartbeat(vo::kHeartbeatName, &x) == 1 && x.counter == 0 ? 0 : 1;
            }),
            0);
}

TEST(Heartbeat, CreatingItTwiceFailsWhileTheCreatorLives) {
  testing_support::ScopedMachineRoot root;
  auto block = vo::CreateHeartbeat();
  ASSERT_TRUE(block);
  EXPECT_FALSE(vo::CreateHeartbeat());
  // Another process is refused as well while `block` is held here.
  EXPECT_EQ(RunInChild([] { return vo::CreateHeartbeat() ? 1 : 0; }), 0);
}

TEST(Heartbeat, ABlockLeftByAKilledAgentIsNotALiveAgents) {
  testing_support::ScopedMachineRoot root;
  testing_support::HoldingChild agent([]() -> std::shared_ptr<void> {
    auto b = vo::CreateHeartbeat();
    if (!b) return nullptr;
    vo::HeartbeatRecord r;
    // Fills all 68 bytes with nonzero values, so that anything left over would show in the new
    // block at the end.
    r.counter = 0x01020304;
    std::memset(r.reserved, 0xEE, sizeof r.reserved);
    if (vo::WriteHeartbeat(vo::kHeartbeatName, r) != 1) return nullptr;
    // The child holds on to the returned pointer, which keeps the block alive until the child is
    // killed.
    return std::shared_ptr<void>(std::move(b));
  });
  ASSERT_TRUE(agent.Ready());
  vo::HeartbeatRecord live;
  ASSERT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &live), 1);
  EXPECT_EQ(live.counter, 0x01020304);

  ASSERT_TRUE(agent.Kill());

  vo::HeartbeatRecord r;
  r.counter = 5;
  // With its holder dead the block counts as absent, for this read and for the write below.
  EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &r), 0);
  EXPECT_TRUE(IsZero(r));
  EXPECT_EQ(vo::WriteHeartbeat(vo::kHeartbeatName, r), 0);

  auto fresh = vo::CreateHeartbeat();
  ASSERT_TRUE(fresh);
  vo::HeartbeatRecord after;
  after.counter = 9;
  ASSERT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &after), 1);
  EXPECT_TRUE(IsZero(after));
}

TEST(Heartbeat, ReadingAMissingBlockGivesZero) {
  testing_support::ScopedMachineRoot root;
  vo::HeartbeatRecord r;
  r.counter = 3;
  r.reserved[10] = 1;
  EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &r), 0);
  EXPECT_TRUE(IsZero(r));
  EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, nullptr), 0);
}

}  // namespace
