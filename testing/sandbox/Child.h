#pragma once
// Second processes for tests of what crosses a process boundary (locks, shared blocks).
#include <sys/types.h>

#include <functional>
#include <memory>

namespace testing_support {

// Runs f in a forked child and returns its exit code (99 when it did not exit normally).
int RunInChild(const std::function<int()>& f);

// A forked child that takes something (a lock, a shared block) and holds it until it is killed,
// as a live process would. `take` runs in the child; what it returns is kept alive there, and a
// null result (or an exception) means the child could not take it. The constructor returns once
// the child has taken it or failed. The child dies with the test process, and the destructor
// kills and reaps it, so no test leaves one behind even when an assertion ends it early.
class HoldingChild {
 public:
  explicit HoldingChild(const std::function<std::shared_ptr<void>()>& take);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool Ready() const { return ready_; }  // the child holds what it took
  pid_t Pid() const { return pid_; }
  // SIGKILL and reap, as when the holder is killed. True when the child was still there.
  bool Kill();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace testing_support
