#include <gtest/gtest.h>
#include <sys/stat.h>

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
