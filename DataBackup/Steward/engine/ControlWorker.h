#pragma once
// The engine's control worker: one owned thread that runs the run control's requests (schedule
// tick, server poll, manual start, cancel, modes) one after another, so that the agent's loop
// thread never waits on the server, the databases or the products, and no two requests overlap.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace steward {

class ControlWorker {
 public:
  ControlWorker();
  ~ControlWorker();  // stops after the running request; requests still queued are dropped
  ControlWorker(const ControlWorker&) = delete;
  ControlWorker& operator=(const ControlWorker&) = delete;

  // Queues a request. A request with a non-empty key is dropped while another with the same key
  // is queued and not yet started (two ticks never pile up). False when it was dropped or the
  // worker is stopping.
  bool Post(std::function<void()> request, std::string key = {});
  // Blocks until every request queued before the call has run.
  void WaitIdle();
  // Forgets the requests not yet started (the program is ending); the running one goes on.
  void DropQueued();
  void Stop();

 private:
  struct Request {
    std::function<void()> run;
    std::string key;
  };
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::deque<Request> queue_;
  uint64_t posted_ = 0, done_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace steward
