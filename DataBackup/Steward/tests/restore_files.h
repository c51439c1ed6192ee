#pragma once
// Files and folder trees for the restore tests.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DataBackup/Uplift/tests/ZipFixtures.h"

namespace restoretest {

namespace fs = std::filesystem;

// Writes a file, creating its folders.
inline void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// n seeded pseudo-random bytes.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every file (and link) below root: name relative to root -> content.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = Read(e.path());
  return out;
}

// ZIP archives for the restore tests: {name, content, deflate, unixMode, aes}.
using ZipEntrySpec = ziptest::LibzipEntry;
inline bool MakeZip(const fs::path& path, const std::vector<ZipEntrySpec>& entries, const char* password = nullptr) {
  return ziptest::MakeWithLibzip(path, entries, password);
}

}  // namespace restoretest
