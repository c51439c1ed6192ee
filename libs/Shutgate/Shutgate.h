#pragma once
// The exit-window object that the agent asks before its automatic shutdown after scheduled
// backups: whether today's scheduled scrape is done. Its answer is a setting (registry store,
// "ShutgateScrapDone"), "1" by default: shutting down is allowed.
#include <string_view>

namespace shutgate {

inline constexpr const char* kScrapDoneSetting = "ShutgateScrapDone";

class ExitWindow {
 public:
  ExitWindow() = default;
  // Non-zero: today's scheduled scrape is done and the computer may be shut down.
  int IsSchScrapToday() const;
};

}  // namespace shutgate
