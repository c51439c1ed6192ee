#pragma once
// Records of the recording stub programs, and helpers to put the stubs in place.
//
// vaultory-stub-argv: appends one line per run to the file named by VAULTORY_STUB_LOG: the
// program's own file name, then each argument, separated by tabs (tab, line feed and backslash
// escaped as \t, \n, \\), in one write. Exits with VAULTORY_STUB_EXIT (default 0).
// The stand-in agent window is testing/stubagent (vaultory-stub-agent).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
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

}  // namespace testing_support
