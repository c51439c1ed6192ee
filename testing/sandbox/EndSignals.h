#pragma once
// For a fixture program that serves until it is told to end: SIGINT and SIGTERM are blocked from
// construction on (make it before any thread starts, so that every thread inherits the mask) and
// Wait returns when one of them arrives.
#include <pthread.h>
#include <signal.h>

namespace testing_support {

class EndSignals {
 public:
  EndSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  void Wait() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace testing_support
