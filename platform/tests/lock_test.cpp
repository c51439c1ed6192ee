#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/lock.h"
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
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::close(pipefd[0]);
    auto lock = plat::NamedLock::TryAcquire("VoWatch");
    char c = lock ? 'y' : 'n';
    (void)::write(pipefd[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(pipefd[1]);
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ::close(pipefd[0]);
  ASSERT_EQ(c, 'y');

  EXPECT_TRUE(plat::NamedLockExists("VoWatch"));
  EXPECT_FALSE(plat::NamedLock::TryAcquire("VoWatch"));

  ASSERT_EQ(::kill(kid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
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

}  // namespace
