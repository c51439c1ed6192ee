#pragma once
// The agent's Backup.log followed as it grows, each line stamped with this process's steady clock
// when it arrives (the agent's own stamps follow its manual clock). A thread waits on inotify for
// writes and reads only what the file gained, so the watch costs the agent next to nothing. Lines()
// gives what came after a mark; Between() the time from one line to the next that holds a text.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class LogWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Clock::time_point at;
    std::string text;  // without the "[stamp] " head and the line end
  };

  explicit LogWatch(std::filesystem::path log) : log_(std::move(log)) {
    std::error_code ec;
    offset_ = std::filesystem::file_size(log_, ec);
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, log_.c_str(), IN_MODIFY);
    thread_ = std::jthread([this](std::stop_token stop) { Follow(stop); });
  }
  ~LogWatch() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  size_t Mark() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<Line> Lines(size_t from) {
    std::lock_guard lock(mu_);
    return from < lines_.size() ? std::vector<Line>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end())
                                : std::vector<Line>{};
  }

 private:
  void Follow(std::stop_token stop) {
    char events[4096];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        while (::read(fd_, events, sizeof events) > 0) {
        }
      }
      ReadNew();
    }
    ReadNew();
  }
  void ReadNew() {
    std::ifstream in(log_, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(in.tellg());
    if (end < offset_) offset_ = 0;  // truncated: read from its start
    if (end == offset_) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(end - offset_, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset_ += chunk.size();
    const auto now = Clock::now();
    partial_ += chunk;
    std::lock_guard lock(mu_);
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1)) {
      std::string line = partial_.substr(0, nl);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("[")) {
        const size_t close = line.find("] ");
        if (close != std::string::npos) line.erase(0, close + 2);
      }
      lines_.push_back({now, std::move(line)});
    }
  }

  std::filesystem::path log_;
  uint64_t offset_ = 0;
  int fd_ = -1;
  std::string partial_;
  std::mutex mu_;
  std::vector<Line> lines_;
  std::jthread thread_;
};

// Prints each line with its time from t0 and from the line before: where a run's time goes.
inline void PrintTimedLines(const std::vector<LogWatch::Line>& lines, LogWatch::Clock::time_point t0) {
  auto seconds = [](LogWatch::Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto last = t0;
  for (const auto& l : lines) {
    std::printf("    %7.4f %7.4f %s\n", seconds(l.at - t0), seconds(l.at - last), l.text.substr(0, 90).c_str());
    last = l.at;
  }
}

}  // namespace bench
