#pragma once
// The agent's trace file Backup.log: "[yyyy-MM-dd HH:mm:ss:fff] text\r\n" in the ANSI code page,
// every line feed written as CR LF, truncated at the first write with a folder.
#include <atomic>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace plat { class Clock; }

class U_LOG {
 public:
  U_LOG();
  ~U_LOG();
  U_LOG(const U_LOG&) = delete;
  U_LOG& operator=(const U_LOG&) = delete;

  // With text and/or folder: writes one line (opening "<folder>/Backup.log" first when closed).
  // With neither: writes "\r\n" and closes. Returns the flush result, 0 when nothing was written.
  int Write(std::string_view text, const std::filesystem::path& folder = {});

  void SetClock(const plat::Clock* clock);  // nullptr: the process default clock
  void SetBaseName(std::string_view base);  // "Backup" by default
  // Lines of the open file that could not be written (a full disk): dropped, counted here. The
  // handler is told of each one that failed for lack of space (on the writer's thread, outside
  // the log's lock; it must not wait).
  uint64_t Dropped() const { return dropped_.load(); }
  void SetNoSpaceHandler(std::function<void()> handler);

  static U_LOG& Instance();

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::atomic<uint64_t> dropped_{0};
  std::function<void()> noSpace_;
  const plat::Clock* clock_ = nullptr;
  std::string base_ = "Backup";
};

// Shorthand for U_LOG::Instance().Write(text).
void LogLine(std::string_view text);

// Text as the agent's text files hold it: the ANSI code page, every line feed as CR LF.
std::string AnsiText(std::string_view utf8);
