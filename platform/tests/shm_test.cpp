#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/lock.h"
#include "platform/root.h"
#include "platform/shm.h"
#include "testing/sandbox/Child.h"
#include "testing/sandbox/PrivateMount.h"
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
  auto file = plat::RuntimeDir() / "shm-Planted";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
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
  ::unlink(file.c_str());
  // A link under the block's name is not followed.
  auto elsewhere = root.Folder("elsewhere") / "block";
  {
    int efd = ::open(elsewhere.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(efd, 0);
    ASSERT_EQ(::ftruncate(efd, 68), 0);
    ::close(efd);
  }
  ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
  EXPECT_FALSE(SharedBlock::Open("Planted", 68)) << "a link";
}

// Another local user who knows the names cannot take a user's blocks first: wherever such a user
// can put something (the system-wide shared memory folder), the user still creates and opens the
// blocks, and the user's runtime folder takes nothing from the other user.
TEST(SharedBlock, AnotherUserCannotTakeTheNamesFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the other user cannot start";
  testing_support::ScopedMachineRoot root;
  // The user is uid 65534 (owning the machine root), the other user 65533.
  ASSERT_EQ(::chown(root.Path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
  auto become = [](int uid) { return ::setgid(gid_t(uid)) == 0 && ::setuid(uid_t(uid)) == 0; };
  const auto names = root.Path() / "names";
  // The names a block of the user would have in the shared memory folder.
  ASSERT_EQ(RunInChild([&] {
              if (!become(65534)) return 1;
              plat::RuntimeDir();  // made by the user, as at logon
              std::ofstream(names) << plat::ShmPrefix() << "VoHeartbeat\n" << plat::ShmPrefix() << "VoZipArchive\n";
              return 0;
            }),
            0);
  int code = RunInChild([&] {
    if (!become(65533)) return 1;
    std::ifstream in(names);
    int made = 0;
    for (std::string n; std::getline(in, n);) {
      int fd = ::shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        ++made;
        ::close(fd);
      }
    }
    // Nothing can be put into the user's runtime folder.
    for (const char* n : {"shm-VoHeartbeat", "shm-VoZipArchive", "lock-shm.VoHeartbeat"}) {
      int fd = ::open((root.Path() / "run" / n).c_str(), O_RDWR | O_CREAT, 0666);
      if (fd >= 0) return 3;
    }
    return made == 2 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  code = RunInChild([&] {
    if (!become(65534)) return 1;
    for (const char* n : {"VoHeartbeat", "VoZipArchive"}) {
      auto block = SharedBlock::Create(n, 68);
      if (!block) return 2;
      std::memset(block->Data(), 0x11, 68);
      auto reader = SharedBlock::Open(n, 68);
      if (!reader || static_cast<unsigned char*>(reader->Data())[67] != 0x11) return 3;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "the user has no block of its own";
  std::ifstream in(names);
  for (std::string n; std::getline(in, n);) ::shm_unlink(n.c_str());
}

TEST(SharedBlock, EachMachineRootHasItsOwnBlocks) {
  testing_support::ScopedMachineRoot a;
  auto block = SharedBlock::Create("VoHeartbeat", 68);
  ASSERT_TRUE(block);
  testing_support::ScopedMachineRoot b;
  EXPECT_FALSE(SharedBlock::Open("VoHeartbeat", 68));
  EXPECT_TRUE(SharedBlock::Create("VoHeartbeat", 68));
}

// A block on a full disk: one that finds no room is not made (an error, never a signal at its
// first write); one made with room keeps its pages when the disk fills after, for its creator and
// for a reader that writes.
TEST(SharedBlock, AFullDiskIsAnErrorNeverASignal) {
  testing_support::ScopedMachineRoot root;
  const auto run = plat::RuntimeDir();
  testing_support::SmallDisk disk(run, 64u << 10);
  if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
  auto made = SharedBlock::Create("VoZipArchive", 160);
  ASSERT_TRUE(made);
  testing_support::SmallDisk::Fill(run / "filler");

  SharedBlock::CreateResult result{};
  int error = 0;
  EXPECT_FALSE(SharedBlock::Create("VoHeartbeat", 68, &result, &error));
  EXPECT_EQ(result, SharedBlock::CreateResult::Failed);
  EXPECT_EQ(error, ENOSPC);
  EXPECT_FALSE(SharedBlock::Open("VoHeartbeat", 68));

  std::memset(made->Data(), 0x5a, 160);
  const std::vector<unsigned char> record(160, 0x33);
  EXPECT_EQ(plat::WriteWholeBlock("VoZipArchive", record.data(), record.size()), 1);
  std::vector<unsigned char> back(160);
  EXPECT_EQ(plat::ReadWholeBlock("VoZipArchive", back.data(), back.size()), 1);
  EXPECT_EQ(back, record);
  std::filesystem::remove(run / "filler");
  EXPECT_TRUE(SharedBlock::Create("VoHeartbeat", 68, &result, &error)) << std::strerror(error);
}

}  // namespace
