#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/lock.h"
#include "platform/root.h"
#include "platform/shm.h"
#include "testing/sandbox/Child.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using plat::SharedBlock;

using testing_support::RunInChild;

bool AllZero(const void* p, size_t n) {
  auto b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST(SharedBlock, AnotherProcessSeesTheCreatorsBlock) {
  testing_support::ScopedMachineRoot root;
  SharedBlock::CreateResult r{};
  auto block = SharedBlock::Create("VoZipArchive", 4096, &r);
  ASSERT_TRUE(block);
  EXPECT_EQ(r, SharedBlock::CreateResult::Created);
  EXPECT_TRUE(AllZero(block->Data(), 4096));
  std::memcpy(block->Data(), "hello", 5);

  int code = RunInChild([] {
    auto b = SharedBlock::Open("VoZipArchive", 4096);
    if (!b) return 1;
    if (std::memcmp(b->Data(), "hello", 5) != 0) return 2;
    std::memcpy(static_cast<char*>(b->Data()) + 100, "back", 4);
    SharedBlock::CreateResult cr{};
    if (SharedBlock::Create("VoZipArchive", 4096, &cr) || cr != SharedBlock::CreateResult::AlreadyExists) return 3;
    if (SharedBlock::Open("VoZipArchive", 8192)) return 4;  // larger than the block
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::memcmp(static_cast<char*>(block->Data()) + 100, "back", 4), 0);

  EXPECT_FALSE(SharedBlock::Create("VoZipArchive", 4096, &r));
  EXPECT_EQ(r, SharedBlock::CreateResult::AlreadyExists);

  block.reset();
  EXPECT_FALSE(SharedBlock::Open("VoZipArchive", 4096)) << "gone with its creator";
}

TEST(SharedBlock, ABlockLeftByAKilledCreatorIsAbsentAndIsReset) {
  testing_support::ScopedMachineRoot root;
  testing_support::HoldingChild creator([]() -> std::shared_ptr<void> {
    auto b = SharedBlock::Create("VoHeartbeat", 68);
    if (!b) return nullptr;
    std::memset(b->Data(), 0x5A, 68);
    return std::shared_ptr<void>(std::move(b));
  });
  ASSERT_TRUE(creator.Ready());
  {
    auto live = SharedBlock::Open("VoHeartbeat", 68);
    ASSERT_TRUE(live);
    EXPECT_EQ(static_cast<unsigned char*>(live->Data())[67], 0x5A);
  }
  ASSERT_TRUE(creator.Kill());

  EXPECT_FALSE(SharedBlock::Open("VoHeartbeat", 68));
  SharedBlock::CreateResult r{};
  auto fresh = SharedBlock::Create("VoHeartbeat", 68, &r);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(r, SharedBlock::CreateResult::Created);
  EXPECT_TRUE(AllZero(fresh->Data(), 68));
  auto reader = SharedBlock::Open("VoHeartbeat", 68);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(AllZero(reader->Data(), 68));
}

// A block under our name that we did not make safely (open to others, or another user's) is refused.
TEST(SharedBlock, RefusesABlockThatIsNotPrivatelyOurs) {
  testing_support::ScopedMachineRoot root;
  auto lock = plat::NamedLock::TryAcquire("shm.Planted");  // a "live creator"
  ASSERT_TRUE(lock);
  std::string name = plat::ShmPrefix() + "Planted";
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 68), 0);
  ASSERT_EQ(::fchmod(fd, 0666), 0);
  EXPECT_FALSE(SharedBlock::Open("Planted", 68)) << "readable by others";
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  EXPECT_TRUE(SharedBlock::Open("Planted", 68));
  if (::geteuid() == 0) {
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    EXPECT_FALSE(SharedBlock::Open("Planted", 68)) << "another user's block";
  }
  ::close(fd);
  ::shm_unlink(name.c_str());
}

TEST(SharedBlock, EachMachineRootHasItsOwnBlocks) {
  testing_support::ScopedMachineRoot a;
  auto block = SharedBlock::Create("VoHeartbeat", 68);
  ASSERT_TRUE(block);
  testing_support::ScopedMachineRoot b;
  EXPECT_FALSE(SharedBlock::Open("VoHeartbeat", 68));
  EXPECT_TRUE(SharedBlock::Create("VoHeartbeat", 68));
}

}  // namespace
