#pragma once
// Installs the recording stub program (testing/stubs/recording_stub.cpp) under a chosen path,
// scripts it and reads back what it was started with.
#include <filesystem>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace testing_support {

class RecordingStub {
 public:
  // Copies the stub program to `path` (folders created) with an empty script.
  explicit RecordingStub(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path_; }
  // Script keys as recording_stub.cpp lists them ("exit", "sleep_ms", "copy_helper", "write", ...).
  void Set(const std::string& key, const std::string& value);
  // The argument lists of every run so far, in order.
  std::vector<std::vector<std::string>> Runs() const;
  // Every "key=value" line of the record file other than the arguments ("file", "mode", "content").
  std::vector<std::pair<std::string, std::string>> Notes() const;

 private:
  void WriteScript() const;
  std::filesystem::path path_, record_;
  std::map<std::string, std::string> script_;
};

// Path of the built stub program.
std::filesystem::path RecordingStubProgram();

}  // namespace testing_support
