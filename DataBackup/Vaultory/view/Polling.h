#pragma once
// A page's polling thread: one at a time, stopped and joined before the next one starts and when
// the page goes. It sleeps between polls on its stop token, so a stop is seen at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vaultory {

class PollThread {
 public:
  ~PollThread() { Stop(); }
  // body(token) runs on the new thread after the previous one has ended.
  void Start(std::function<void(std::stop_token)> body) {
    Stop();
    running_ = true;
    thread_ = std::jthread([this, body = std::move(body)](std::stop_token token) {
      body(token);
      running_ = false;
    });
  }
  bool Running() const { return running_; }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // Sleeps up to `span`; false when a stop was asked for.
  static bool Sleep(std::stop_token token, std::chrono::milliseconds span) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, token, span, [] { return false; });
    return !token.stop_requested();
  }

 private:
  std::atomic<bool> running_{false};
  std::jthread thread_;
};

}  // namespace vaultory
