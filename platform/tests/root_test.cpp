#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/root.h"
#include "testing/sandbox/Sandbox.h"

TEST(MachineRoot, EverythingHangsOffTheRoot) {
  testing_support::ScopedMachineRoot root;
  EXPECT_EQ(plat::MachineRoot(), root.Path());
  EXPECT_EQ(plat::ConfigDir(), root.Path() / "config");
  auto run = plat::RuntimeDir();
  EXPECT_EQ(run, root.Path() / "run");
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string prefix = plat::ShmPrefix();
  testing_support::ScopedMachineRoot other;
  EXPECT_NE(prefix, plat::ShmPrefix()) << "two roots must not share shared-block names";
}

TEST(MachineRoot, RuntimeFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
  testing_support::ScopedMachineRoot root;
  auto run = root.Path() / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  EXPECT_THROW(plat::RuntimeDir(), std::runtime_error);
}

TEST(MachineRoot, OpenRuntimeFolderIsMadePrivate) {
  testing_support::ScopedMachineRoot root;
  auto run = root.Path() / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ::chmod(run.c_str(), 0755);
  plat::RuntimeDir();
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MachineRoot, ObjectNamesAreOneSafeComponentAndStayApart) {
  EXPECT_EQ(plat::EncodeObjectName("VoHeartbeat", 160), "VoHeartbeat");
  EXPECT_EQ(plat::EncodeObjectName("Global\\Vo Agent", 160), "Global%5CVo%20Agent");
  EXPECT_NE(plat::EncodeObjectName("Global\\X", 160), plat::EncodeObjectName("Global/X", 160));
  EXPECT_EQ(plat::EncodeObjectName("../x", 160), "..%2Fx");
  // Long names are cut to the limit with a hash of the whole name, so two of them stay apart.
  std::string a(300, 'a'), b = a + "b";
  EXPECT_LE(plat::EncodeObjectName(a, 160).size(), 160u);
  EXPECT_NE(plat::EncodeObjectName(a, 160), plat::EncodeObjectName(b, 160));
  EXPECT_EQ(plat::EncodeObjectName(a, 160).substr(0, 140), std::string(140, 'a'));
}
