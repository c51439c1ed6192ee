#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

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

// Sets (or with nullptr unsets) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Without XDG_RUNTIME_DIR the folder is one that only the user can create: under the home folder,
// never a name in the shared temporary folder that another user could take first.
TEST(MachineRoot, WithoutXdgRuntimeDirTheRuntimeFolderIsUnderHome) {
  testing_support::ScopedMachineRoot scratch;
  auto home = scratch.Folder("home");
  EnvVar root("VAULTORY_ROOT", nullptr);
  EnvVar xdg("XDG_RUNTIME_DIR", nullptr);
  EnvVar homeVar("HOME", home.c_str());
  auto run = plat::RuntimeDir();
  EXPECT_EQ(run.string().rfind(home.string() + "/", 0), 0u) << run;
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same run with XDG_RUNTIME_DIR uses it.
  auto xdgDir = scratch.Folder("xdg");
  EnvVar xdgSet("XDG_RUNTIME_DIR", xdgDir.c_str());
  EXPECT_EQ(plat::RuntimeDir(), xdgDir / "vaultory");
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
