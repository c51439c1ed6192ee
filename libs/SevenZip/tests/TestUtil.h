/*
 * Builds file trees under a self-deleting folder, runs child programs and turns folders into maps,
 * so that a test can compare what went into an archive with what came out. Content comes from
 * seeded generators, so the same seed gives the same bytes on each run. LoadLibrary uses a gtest
 * macro, so gtest must be included before this header.
 */
#pragma once
// Helpers of the archive tests: temporary folders, running the 7z program, trees and comparisons.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libs/SevenZip/Archive.h"

extern char** environ;

namespace sztest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sevenzip-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, not a literal.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? fs::path(p) : fs::path();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

struct RunResult {
  // Stays -1 when the pipe or the spawn fails, and is -1 too when a signal ends the child.
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

// Runs a program with argv (no shell), TZ=UTC, collecting its output.
inline RunResult RunProgram(const std::vector<std::string>& args) {
  RunResult r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // An inherited TZ is dropped, so that the child sees just the one added below.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TZ=", 0) != 0) envStore.emplace_back(*e);
  envStore.emplace_back("TZ=UTC");
  std::vector<char*> envp;
  // Taken only once envStore is complete, since its growth could move the strings and leave these
  // pointers dangling.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  // The parent's write end must be closed before reading, or read would wait forever for an end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    r.output = "spawn failed";
    return r;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text that compresses well but not trivially (a ledger-like table).
inline std::string LedgerText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"매출", "매입", "현금", "외상", "account", "invoice", "total", "tax", "2024-03-31"};
  std::string s;
  // The last row may run past n. A row has at most 27 bytes (5 + tab + 10 + tab + 6 + 4), so the
  // slack avoids a reallocation.
  s.reserve(n + 128);
  while (s.size() < n) {
    s += std::to_string(rng() % 100000);
    s += '\t';
    s += words[rng() % 9];
    s += '\t';
    s += std::to_string(rng() % 1000000);
    s += ".00\n";
  }
  // Cuts to exactly n bytes, perhaps inside a row or a multi-byte character.
  s.resize(n);
  return s;
}

// A tree with Korean names, an empty file, empty folders and nested folders.
inline void MakeSampleTree(const fs::path& root) {
  WriteFile(root / "회계자료" / "장부 2024.txt", LedgerText(200000, 1));
  WriteFile(root / "회계자료" / "세금계산서" / "영수증.csv", LedgerText(30000, 2));
  WriteFile(root / "회계자료" / "binary.bin", RandomBytes(70000, 3));
  WriteFile(root / "empty.dat", "");
  WriteFile(root / "docs" / "readme.txt", "plain ascii\n");
  fs::create_directories(root / "빈 폴더");
  fs::create_directories(root / "docs" / "empty-nested" / "deeper");
}

// Relative path -> content ("/" for a folder) of every entry below root.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> m;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // An empty file maps to "", which keeps it distinct from a folder.
    m[rel] = it->is_directory() ? std::string("/") : ReadFile(it->path());
  }
  return m;
}

inline long PeakRssKb() {
  // ru_maxrss is a high-water mark in KB on Linux: it never falls, and RUSAGE_SELF leaves out
  // child processes.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

inline std::shared_ptr<sz::Library> LoadLibrary() {
  std::string error;
  auto lib = sz::Library::Load(sz::kDefaultLibraryPath, &error);
  // ADD_FAILURE does not end the test, so callers must still check for null.
  if (!lib) ADD_FAILURE() << error;
  return lib;
}

}  // namespace sztest
