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
