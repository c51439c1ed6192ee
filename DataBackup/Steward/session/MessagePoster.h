#pragma once
// How the session, the engine and the restore worker reach a window: by posting a message
// (message number, wParam, lParam). The host implements it on a window's handle; tests record.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/loop.h"

namespace steward {

class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  // Any thread; never blocks on the receiver. False when the window is gone.
  virtual bool Post(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
};

// Posts to a window of this process through its loop handle.
class WindowHandlePoster final : public MessagePoster {
 public:
  explicit WindowHandlePoster(plat::WindowHandle handle) : handle_(std::move(handle)) {}
  bool Post(uint32_t message, uint64_t wParam, int64_t lParam) override {
    return handle_.Post(message, wParam, lParam);
  }

 private:
  plat::WindowHandle handle_;
};

// Keeps every posted message (tests, and a host without a window). Thread-safe.
class RecordingPoster final : public MessagePoster {
 public:
  struct Message {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
  };
  bool Post(uint32_t message, uint64_t wParam, int64_t lParam) override {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back({message, wParam, lParam});
    return true;
  }
  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  size_t Count(uint32_t message) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& m : got_) n += m.message == message;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> got_;
};

}  // namespace steward
