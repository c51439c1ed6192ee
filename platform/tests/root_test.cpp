#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/root.h"
#include "testing/sandbox/Child.h"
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
  // A lock that cannot be taken says why, unlike one that another holder has.
  std::string why;
  EXPECT_FALSE(plat::NamedLock::TryAcquire("CStewardMutax", &why));
  EXPECT_NE(why.find(run.string()), std::string::npos) << why;
}

// A link at the runtime folder's name is refused, wherever it leads.
TEST(MachineRoot, RuntimeFolderThatIsALinkIsRefused) {
  testing_support::ScopedMachineRoot root;
  auto mine = root.Folder("mine");
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(mine.c_str(), (root.Path() / "run").c_str()), 0);
  EXPECT_THROW(plat::RuntimeDir(), std::runtime_error);
  std::string why;
  EXPECT_FALSE(plat::NamedLock::TryAcquire("CStewardMutax", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(std::filesystem::is_empty(mine));
}

// The user's own runtime folder found open to others: made private and emptied before use, so
// nothing planted there while it was open (links, a held lock file, a bus link) is used.
TEST(MachineRoot, OpenRuntimeFolderIsEmptiedOfWhatOthersPlanted) {
  testing_support::ScopedMachineRoot root;
  auto run = root.Path() / "run";
  auto elsewhere = root.Folder("elsewhere");
  ASSERT_TRUE(plat::WriteFileAtomic(elsewhere / "lock", "kept"));
  ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (run / "bus").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "lock").c_str(), (run / "lock-CStewardMutax").c_str()), 0);
  std::filesystem::create_directories(run / "plain" / "db-1");
  // A lock file held by someone else's open description.
  int held = ::open((run / "lock-UpliftMutex").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);

  EXPECT_EQ(plat::RuntimeDir(), run);
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(run));
  EXPECT_EQ(plat::ReadFileBytes(elsewhere / "lock"), std::optional<std::string>("kept")) << "a link was followed";
  for (const char* name : {"CStewardMutax", "UpliftMutex"}) {
    std::string why;
    EXPECT_TRUE(plat::NamedLock::TryAcquire(name, &why)) << name << ": " << why;
  }
  ::close(held);
  // A folder already private is used as it stands.
  ASSERT_TRUE(plat::WriteFileAtomic(run / "kept", "x"));
  plat::RuntimeDir();
  EXPECT_TRUE(plat::FileExists(run / "kept"));
}

// Where the runtime folder is, seen by a user (uid 65534) beside another user (uid 65533):
// XDG_RUNTIME_DIR counts only when it is the user's own 0700 folder, and a "vaultory" folder
// that is not the user's own is refused.
TEST(MachineRoot, XdgRuntimeDirIsUsedOnlyWhenItIsTheUsersOwnPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the other user cannot start";
  constexpr uid_t kUser = 65534, kOther = 65533;
  enum Where { Xdg, Fallback, Refused };
  struct Case {
    const char* what;
    uid_t xdgOwner;
    mode_t xdgMode;
    std::optional<uid_t> vaultoryOwner;  // a "vaultory" folder made there first, 0700
    Where expect;
  } cases[] = {
      {"a shared 1777 folder with another user's vaultory", 0, 01777, kOther, Fallback},
      {"a shared 1777 folder", 0, 01777, std::nullopt, Fallback},
      {"a folder of another user", kOther, 0700, std::nullopt, Fallback},
      {"the user's own folder open to others", kUser, 0777, std::nullopt, Fallback},
      {"the user's own private folder", kUser, 0700, std::nullopt, Xdg},
      {"the user's own private folder with another user's vaultory", kUser, 0700, kOther, Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedMachineRoot scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    auto home = scratch.Folder("home");
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    auto xdg = scratch.Folder("xdg");
    if (c.vaultoryOwner) {
      ASSERT_EQ(::mkdir((xdg / "vaultory").c_str(), 0700), 0);
      ASSERT_EQ(::chown((xdg / "vaultory").c_str(), *c.vaultoryOwner, *c.vaultoryOwner), 0);
    }
    ASSERT_EQ(::chown(xdg.c_str(), c.xdgOwner, c.xdgOwner), 0);
    ASSERT_EQ(::chmod(xdg.c_str(), c.xdgMode), 0);
    int got = testing_support::RunInChild([&] {
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 10;
      ::unsetenv("VAULTORY_ROOT");
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
      std::filesystem::path dir;
      try {
        dir = plat::RuntimeDir();
      } catch (const std::runtime_error&) {
        return plat::NamedLock::TryAcquire("CStewardMutax") ? 11 : int(Refused);
      }
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || st.st_uid != kUser || (st.st_mode & 0777) != 0700) return 12;
      if (!plat::NamedLock::TryAcquire("CStewardMutax")) return 13;
      if (dir == xdg / "vaultory") return int(Xdg);
      if (dir == home / ".cache" / "vaultory" / "run") return int(Fallback);
      return 14;
    });
    EXPECT_EQ(got, int(c.expect));
    if (c.vaultoryOwner) {
      struct stat st {};
      ASSERT_EQ(::lstat((xdg / "vaultory").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, *c.vaultoryOwner) << "the other user's folder was touched";
    }
  }
}

// A runtime folder of the user's that holds an entry of another user (a folder with a file in it,
// which the user cannot remove) is never used: it is moved aside, said once, and a fresh folder
// holding only the user's own entries is used by this start and every later one.
TEST(MachineRoot, RuntimeFolderHoldingAnotherUsersEntryIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "this run cannot change uid (not root): the other user cannot plant";
  constexpr uid_t kUser = 65534, kOther = 65533;
  struct Case {
    const char* what;
    mode_t runMode;  // as the user's folder was found
  } cases[] = {{"found open", 0777}, {"private, left so by an earlier start", 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedMachineRoot root;
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(root.Path().c_str(), kUser, kUser), 0);
    const auto run = root.Path() / "run", theirs = run / "theirs";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_TRUE(plat::WriteFileAtomic(theirs / "held", "x"));
    ASSERT_EQ(::chown((theirs / "held").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(run.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.runMode), 0);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      int got = testing_support::RunInChild([&] {
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 10;
        std::filesystem::path dir;
        try {
          dir = plat::RuntimeDir();
        } catch (const std::runtime_error&) {
          return 11;
        }
        struct stat st {};
        if (dir != run || ::lstat(dir.c_str(), &st) != 0 || st.st_uid != kUser || (st.st_mode & 0777) != 0700) return 12;
        if (std::filesystem::exists(run / "theirs")) return 13;
        if (!plat::NamedLock::TryAcquire("CStewardMutax")) return 14;
        auto notes = plat::TakeRuntimeDirNotes();
        if (start == 1 && (notes.size() != 1 ||
                           notes[0].find("moved aside to " + (root.Path() / "run.aside").string()) == std::string::npos))
          return 15;
        if (start == 2 && !notes.empty()) return 16;
        return 0;
      });
      EXPECT_EQ(got, 0);
    }
    EXPECT_TRUE(plat::FileExists(root.Path() / "run.aside" / "theirs" / "held")) << "the other user's entry is kept";
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "run.aside-1")) << "moved aside once only";
  }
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
  // The same run with XDG_RUNTIME_DIR (the user's own, 0700) uses it.
  auto xdgDir = scratch.Folder("xdg");
  ASSERT_EQ(::chmod(xdgDir.c_str(), 0700), 0);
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
