#pragma once
// Runs a program to its end by argv (no shell) and captures what it prints.
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int exitCode = -1;  // 128 + signal when a signal ended it; -1 when it could not be started
  std::string out;
  std::string err;
};

// stdin from `input` (empty: /dev/null); extraEnv entries "NAME=value" are added to the environment.
RunResult RunCaptured(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& input = {}, const std::vector<std::string>& extraEnv = {});

}  // namespace testing_support
