#pragma once
// The recording stub program (vaultory-stub-argv, RecordingArgvStub.cpp), its records, and helpers
// to put stub programs in place.
//
// Started with VAULTORY_STUB_LOG set, the stub appends one line per run to that file: the
// program's own file name, then each argument, separated by tabs (tab, line feed and backslash
// escaped as \t, \n, \\), in one write. Exits with VAULTORY_STUB_EXIT (default 0).
// Installed through RecordingStub, it also follows a script of its own (a record file, exit code,
// a wait, the locked-file copy helper, a file to write).
// The stand-in agent window is testing/stubagent (vaultory-stub-agent).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr const char* kStubLogEnv = "VAULTORY_STUB_LOG";
inline constexpr const char* kStubExitEnv = "VAULTORY_STUB_EXIT";

struct StubCall {
  std::string program;            // file name the stub was started as
  std::vector<std::string> args;  // argv[1..]
};

std::string EncodeStubCall(const StubCall& call);  // one line, without the line feed
std::vector<StubCall> ReadStubCalls(const std::filesystem::path& log);
// Waits (polling) until the log holds at least `count` calls; returns what it holds then.
std::vector<StubCall> WaitForStubCalls(const std::filesystem::path& log, size_t count,
                                       std::chrono::milliseconds timeout);

// The built stub programs: the argv recorder and the stand-in agent.
std::filesystem::path ArgvStubProgram();
std::filesystem::path AgentStubProgram();
// Copies a program into folder under name (executable), as an installed program would lie there.
std::filesystem::path InstallProgramCopy(const std::filesystem::path& program, const std::filesystem::path& folder,
                                         const std::string& name);

// Lines of a record file.
std::vector<std::string> ReadRecordLines(const std::filesystem::path& file);
// Waits (polling) until a window of that title is on the bus.
bool WaitForWindow(const std::string& title, std::chrono::milliseconds timeout);

// A copy of the stub program at a chosen path, with its script and record file beside it.
class RecordingStub {
 public:
  // Copies the stub program to `path` (folders created) with a script that only records.
  explicit RecordingStub(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path_; }
  // Script keys as RecordingArgvStub.cpp lists them ("exit", "sleep_ms", "copy_helper", "write", ...).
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

}  // namespace testing_support
