#pragma once
// The agent's trace file Backup.log: "[yyyy-MM-dd HH:mm:ss:fff] text\r\n" in the ANSI code page,
// every line feed written as CR LF, truncated at the first write with a folder.
#include <cstdio>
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

  static U_LOG& Instance();

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
  const plat::Clock* clock_ = nullptr;
  std::string base_ = "Backup";
};

// Shorthand for U_LOG::Instance().Write(text).
void LogLine(std::string_view text);

// Text as the agent's text files hold it: the ANSI code page, every line feed as CR LF.
std::string AnsiText(std::string_view utf8);
