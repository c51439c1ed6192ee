#pragma once
// Files and folder trees for the restore tests.
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <zip.h>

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

struct ZipEntrySpec {
  std::string name;
  std::string content;
  uint32_t unixMode = 0;  // 0: none stored
  bool aes = false;
};

// A ZIP archive made with libzip, names written as they are; AES-256 entries take `password`.
inline bool MakeZip(const fs::path& path, const std::vector<ZipEntrySpec>& entries, const char* password = nullptr) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto& e : entries) {
    zip_int64_t i;
    if (!e.name.empty() && e.name.back() == '/') {
      i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (i < 0) zip_source_free(src);
    }
    if (i < 0) {
      zip_discard(za);
      return false;
    }
    if (e.unixMode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
    if (e.aes && zip_file_set_encryption(za, i, ZIP_EM_AES_256, password) != 0) {
      zip_discard(za);
      return false;
    }
  }
  return zip_close(za) == 0;
}

}  // namespace restoretest
