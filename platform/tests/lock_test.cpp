#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/profile.h"
#include "platform/shm.h"
#include "testing/sandbox/Child.h"
#include "testing/sandbox/Sandbox.h"

namespace {

TEST(NamedLock, OneHolderAtATimeInOneProcess) {
  testing_support::ScopedMachineRoot root;
  EXPECT_FALSE(plat::NamedLockExists("Global\\VoAgent"));
  {
    auto a = plat::NamedLock::TryAcquire("Global\\VoAgent");
    ASSERT_TRUE(a);
    EXPECT_TRUE(plat::NamedLockExists("Global\\VoAgent"));
    EXPECT_FALSE(plat::NamedLock::TryAcquire("Global\\VoAgent"));
    EXPECT_FALSE(plat::NamedLockExists("Global/VoAgent")) << "names differ only in one character";
    auto b = plat::NamedLock::TryAcquire("Global/VoAgent");
    EXPECT_TRUE(b);
    // Testing for the lock does not take it, however often it is done.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(plat::NamedLockExists("Global\\VoAgent"));
  }
  EXPECT_FALSE(plat::NamedLockExists("Global\\VoAgent"));
  EXPECT_TRUE(plat::NamedLock::TryAcquire("Global\\VoAgent"));
  EXPECT_TRUE(plat::NamedLock::TryAcquire(std::string(400, 'x')));
}

TEST(NamedLock, HeldByAChildUntilItIsKilled) {
  testing_support::ScopedMachineRoot root;
  testing_support::HoldingChild holder([]() -> std::shared_ptr<void> {
    return std::shared_ptr<void>(plat::NamedLock::TryAcquire("VoWatch"));
  });
  ASSERT_TRUE(holder.Ready());

  EXPECT_TRUE(plat::NamedLockExists("VoWatch"));
  EXPECT_FALSE(plat::NamedLock::TryAcquire("VoWatch"));

  ASSERT_TRUE(holder.Kill());
  EXPECT_FALSE(plat::NamedLockExists("VoWatch"));
  EXPECT_TRUE(plat::NamedLock::TryAcquire("VoWatch"));
}

TEST(NamedLock, EachMachineRootHasItsOwnLocks) {
  testing_support::ScopedMachineRoot a;
  auto held = plat::NamedLock::TryAcquire("VoAgent");
  ASSERT_TRUE(held);
  testing_support::ScopedMachineRoot b;
  EXPECT_FALSE(plat::NamedLockExists("VoAgent"));
  EXPECT_TRUE(plat::NamedLock::TryAcquire("VoAgent"));
}

// A runtime folder that cannot be used (here a file stands in its place) means no lock can be
// taken and none is found; nothing throws out of the calls whose results say so.
TEST(NamedLock, UnusableRuntimeFolderFailsWithoutThrowing) {
  testing_support::ScopedMachineRoot root;
  std::ofstream(root.Path() / "run") << "not a folder";
  EXPECT_NO_THROW(EXPECT_FALSE(plat::NamedLock::TryAcquire("VoAgent")));
  EXPECT_NO_THROW(EXPECT_FALSE(plat::NamedLockExists("VoAgent")));
  plat::SharedBlock::CreateResult r{};
  EXPECT_NO_THROW(EXPECT_FALSE(plat::SharedBlock::Create("VoHeartbeat", 68, &r)));
  EXPECT_EQ(r, plat::SharedBlock::CreateResult::Failed);
  EXPECT_NO_THROW(EXPECT_FALSE(plat::SharedBlock::Open("VoHeartbeat", 68)));
  // Update.ini is still written (the write lock is only between writers).
  auto ini = root.Folder("install") / "Update.ini";
  EXPECT_NO_THROW(EXPECT_TRUE(plat::profile::WriteString(ini, "Version", "Steward", "1.0")));
  EXPECT_EQ(plat::profile::GetString(ini, "Version", "Steward"), "1.0");
}

}  // namespace
