/*
 * Runs posted callables one at a time, in order of arrival, on its own thread. Posting, dropping
 * and the loop share the queue and two counters under one mutex, and WaitIdle compares the
 * counters rather than looking for an empty queue. Callables run with the mutex released, so they
 * can post more.
 */
#include "DataBackup/Steward/engine/ControlWorker.h"

#include <algorithm>

#include "common/FileLog.h"

namespace steward {

// thread_ is the last member, so the mutex, queue and counters exist before Loop touches them.
ControlWorker::ControlWorker() : thread_([this](std::stop_token st) { Loop(st); }) {}

ControlWorker::~ControlWorker() { Stop(); }

void ControlWorker::DropQueued() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Dropped requests count as done, or WaitIdle would hang: with 5 posted, 2 done, 1 running and
    // 2 queued, done_ becomes 4, then 5 when the running one returns.
    done_ += queue_.size();
    queue_.clear();
  }
  idle_.notify_all();
}

void ControlWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    done_ += queue_.size();
    queue_.clear();
  }
  thread_.request_stop();
  cv_.notify_all();
  // A request may call Stop itself; a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  idle_.notify_all();
}

bool ControlWorker::Post(std::function<void()> request, std::string key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    if (!key.empty() &&
        std::any_of(queue_.begin(), queue_.end(), [&](const Request& r) { return r.key == key; }))
      return false;
    queue_.push_back({std::move(request), std::move(key)});
    ++posted_;
  }
  cv_.notify_all();
  return true;
}

void ControlWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  if (thread_.get_id() == std::this_thread::get_id()) return;  // from a request itself
  // Requests posted later do not prolong the wait.
  const uint64_t target = posted_;
  idle_.wait(lock, [&] { return done_ >= target || stopping_; });
}

void ControlWorker::Loop(std::stop_token st) {
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      // A stop wins over requests still queued.
      if (st.stop_requested() || queue_.empty()) return;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving the thread would end the process; a failed request still counts as
    // done.
    try {
      r.run();
    } catch (const std::exception& e) {
      LogLine(std::string("control request failed: ") + e.what());
    } catch (...) {
      LogLine("control request failed");
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++done_;
    }
    idle_.notify_all();
  }
}

}  // namespace steward
