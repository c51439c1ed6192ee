// Stands in for an outside program: records how it was started and ends as told.
//
// Always: when VAULTORY_STUB_LOG names a file, appends one line for this run (see StubRecords.h);
// the exit code is VAULTORY_STUB_EXIT (default 0).
// Scripted: when "<argv[0]>.script" exists (lines "key=value", written by RecordingStub):
//   record=<file>     each run appends "run" and then one line "arg=<argument>" per argument, then "end"
//   exit=<code>       exit code (wins over VAULTORY_STUB_EXIT)
//   sleep_ms=<n>      wait before ending (a helper that hangs)
//   copy_helper=1     act as the locked-file copy helper: arguments <source folder> <copy folder> <file name>;
//                     copies <source folder>/<file name> into <copy folder> (created when missing)
//   write=<file>      create this file with the text of write_text (a helper that produces a file)
//   write_text=<text>
//   fds=1             also record "fd=<number> <what it is>" for each descriptor above 2 it was started with
//   keep_files=1      for each argument "--name=<file>" naming an existing file, also record
//                     "file=<file>", "mode=<octal permission bits>" and "content=<lines, each ended by |>"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/stubs/StubRecords.h"

namespace fs = std::filesystem;

namespace {

void AppendToStubLog(int argc, char** argv) {
  const char* log = std::getenv(testing_support::kStubLogEnv);
  if (!log || !*log) return;
  testing_support::StubCall call;
  call.program = fs::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) call.args.emplace_back(argv[i]);
  std::string line = testing_support::EncodeStubCall(call) + "\n";
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// The descriptors above 2 this program was started with, each "<number> <link target>".
std::vector<std::string> StartedWithFds() {
  std::vector<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    char target[512] = {};
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    fds.push_back(std::to_string(fd) + " " + (n > 0 ? std::string(target, size_t(n)) : "?"));
  }
  ::closedir(dir);
  return fds;
}

void Record(const std::string& file, bool keepFiles, const std::vector<std::string>* fds, int argc, char** argv) {
  std::ofstream rec(file, std::ios::app);
  rec << "run\n";
  for (int i = 1; i < argc; ++i) rec << "arg=" << argv[i] << "\n";
  if (fds != nullptr)
    for (const auto& fd : *fds) rec << "fd=" << fd << "\n";
  if (keepFiles) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto eq = a.find('=');
      struct stat st {};
      if (a.rfind("--", 0) != 0 || eq == std::string::npos || ::stat(a.c_str() + eq + 1, &st) != 0) continue;
      std::ifstream f(a.substr(eq + 1));
      std::string content, line;
      while (std::getline(f, line)) content += line + "|";
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
      rec << "file=" << a.substr(eq + 1) << "\nmode=" << mode << "\ncontent=" << content << "\n";
    }
  }
  rec << "end\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> fds = StartedWithFds();  // before this program opens anything
  AppendToStubLog(argc, argv);

  std::map<std::string, std::string> script;
  std::ifstream in(std::string(argv[0]) + ".script");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!script["record"].empty()) Record(script["record"], script["keep_files"] == "1", script["fds"] == "1" ? &fds : nullptr, argc, argv);
  if (script["copy_helper"] == "1" && argc >= 4) {
    std::error_code ec;
    fs::create_directories(argv[2], ec);
    fs::copy_file(fs::path(argv[1]) / argv[3], fs::path(argv[2]) / argv[3], fs::copy_options::overwrite_existing, ec);
  }
  if (!script["write"].empty()) std::ofstream(script["write"]) << script["write_text"];
  if (!script["sleep_ms"].empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(script["sleep_ms"])));

  if (!script["exit"].empty()) return std::stoi(script["exit"]);
  const char* code = std::getenv(testing_support::kStubExitEnv);
  return code ? std::atoi(code) : 0;
}
