#pragma once
// Runs a program to its end by argv (no shell) and captures what it prints.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitCode = -1;  // 128 + signal when a signal ended it; -1 when it could not be started
  std::string out;
  std::string err;
};

// Starts a program by argv with stdin from `input` (empty: /dev/null) and stdout / stderr appended
// to the two files (the same file may be given twice); the child dies with the calling thread's
// process. Its pid, or -1 when it could not be started. The caller waits for it (waitpid).
pid_t StartWithOutput(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input, const std::filesystem::path& outFile,
                      const std::filesystem::path& errFile, const std::vector<std::string>& extraEnv = {});
// Waits for a child and returns its exit code (128 + signal when a signal ended it).
int WaitExit(pid_t pid);
// A whole file as bytes ("" when it cannot be read).
std::string ReadWholeFile(const std::filesystem::path& path);

// stdin from `input` (empty: /dev/null); extraEnv entries "NAME=value" are added to the environment.
RunResult RunCaptured(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input = {}, const std::vector<std::string>& extraEnv = {});

}  // namespace testing_support
