#pragma once
// What a process's resident memory is made of, from /proc: a /proc/<pid>/status field, the
// resident kB per mapped file, and a printed summary; and the CPU it has had.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Seconds of CPU a process has had so far (all its threads, also those that have ended).
inline double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// Resident kB of the process's mappings by what they map: a file's name, "[heap]", "[stack]",
// or "[anon]" for anonymous mappings (the heaps of other threads' arenas, thread stacks, ...).
inline std::map<std::string, long> ResidentByMapping(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by;
  std::string line, current;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range ("5570-5590 r-xp ...").
    const size_t colon = line.find(':');
    const size_t dash = line.find('-');
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, name;
      h >> range >> perms >> offset >> dev >> inode;
      std::getline(h >> std::ws, name);
      current = name.empty() ? "[anon]" : std::filesystem::path(name).filename().string();
      if (name.rfind("[stack", 0) == 0 || name.rfind("[heap", 0) == 0 || name.rfind("[v", 0) == 0) current = name;
    } else if (line.rfind("Rss:", 0) == 0) {
      by[current] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return by;
}

inline void PrintMakeup(pid_t pid) {
  std::printf("  smaps_rollup:");
  std::ifstream r("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  for (const char* key : {"Rss", "Pss", "Shared_Clean", "Private_Clean", "Private_Dirty", "Anonymous"}) {
    r.clear();
    r.seekg(0);
    while (std::getline(r, line))
      if (line.rfind(std::string(key) + ":", 0) == 0)
        std::printf(" %s %.1f MB", key, std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10) / 1024.0);
  }
  std::printf("\n");
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [name, kb] : ResidentByMapping(pid)) rows.emplace_back(kb, name);
  std::sort(rows.rbegin(), rows.rend());
  long rest = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i < 16) std::printf("    %8.1f MB  %s\n", rows[i].first / 1024.0, rows[i].second.c_str());
    else rest += rows[i].first;
  }
  std::printf("    %8.1f MB  (%zu more)\n", rest / 1024.0, rows.size() > 16 ? rows.size() - 16 : 0);
  std::error_code ec;
  long threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++threads;
  std::printf("  threads: %ld\n", threads);
}

}  // namespace bench
