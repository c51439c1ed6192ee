/*
 * Reads and writes whole test files as raw bytes, makes repeatable bulk data, and reads or resets
 * the process's peak memory through Linux's /proc.
 */
#include "testing/azurite/TestFiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace testing_support {

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteRandomFile(const std::filesystem::path& p, int64_t size, uint64_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  // 2^17 words of 8 bytes make 1 MiB per write, so 1.5 MiB takes one full chunk and half of a
  // second.
  std::vector<uint64_t> chunk(1 << 17);
  int64_t left = size;
  while (left > 0) {
    for (auto& v : chunk) v = rng();
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    left -= n;
  }
}

long PeakResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the label and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace testing_support
