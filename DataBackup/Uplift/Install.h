#pragma once
// Installation of downloaded packages and the Update.ini version.
//
// InstallUpdates, in order:
//   1. the packages are unpacked into <install>/Temp (nothing of the product touched yet);
//   2. the agent, the watchdog and the console are asked to close (a close request on the bus and
//      a wait for the process); those of our own programs that stay are ended;
//   3. a new updater program is parked in <install>/Update for Kickoff; the ".dll" and ".ocx"
//      files of a "Com" folder of the package are put into the install folder itself (there is
//      no component registration here) and the "Com" folder is dropped;
//   4. the tree is copied over the install folder: each file is written under a temporary name
//      and renamed over the old one, whose previous content is kept aside until the whole tree
//      is in; any failure puts every replaced file back and removes the new ones;
//   5. [VERSION] Version of Update.ini becomes the newest package's name, only after success.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uplift {

// Our programs, as they lie in the install folder.
inline constexpr const char* kStewardProgram = "Steward";
inline constexpr const char* kWardenProgram = "Warden";
inline constexpr const char* kConsoleProgram = "Vaultory";
inline constexpr const char* kUpliftProgram = "Uplift";
inline constexpr const char* kKickoffProgram = "Kickoff";
// Windows on the bus.
inline constexpr const char* kStewardTitle = "Steward";
inline constexpr const char* kWardenTitle = "Warden";
inline constexpr const char* kUpliftTitle = "Uplift";
inline constexpr const char* kConsoleClass = "Vaultory20120201";

// Texts shown when an install fails.
extern const char* const kUnzipFailedText;
extern const char* const kInstallFailedText;

// Messages 6029-6035 of the install job.
class InstallSink {
 public:
  virtual ~InstallSink() = default;
  virtual void UnzipStart() = 0;                                 // 6029
  virtual void UnzipProgress(uint64_t total, uint64_t done) = 0;  // 6030
  virtual void UnzipFile(const std::string& name) = 0;           // 6031
  virtual void InstallStart() = 0;                               // 6032
  virtual void InstallProgress(int percent) = 0;                 // 6033
  virtual void Finished() = 0;                                   // 6034
  virtual void Failed(const std::string& text) = 0;              // 6035
};

struct InstallJob {
  std::vector<std::filesystem::path> packages;  // sorted ascending: oldest version first
  std::filesystem::path installFolder;          // host path; empty: nothing is done
  std::filesystem::path iniPath;                // Update.ini
  std::atomic<bool> abort{false};               // the user cancelled while unpacking
  // Waits for a program to end after its close request.
  std::chrono::milliseconds closeWait{4000};
  std::chrono::milliseconds consoleCloseWait{3000};
};

// 1 installed, 0 failed (the sink got Failed with the text to show).
int InstallUpdates(InstallJob& job, InstallSink& sink);

// Asks the window with this title to close and waits for its process. 1 when no such window
// is left, 0 when its process still runs after the wait.
int CloseWindowByTitle(std::string_view title, std::chrono::milliseconds wait);
// Closes the watchdog, the agent and the console; results are not checked.
void CloseProductWindows(const InstallJob& job);
// Ends (SIGKILL) our own programs of these names that still run from the install folder.
void KillProductProcesses(const std::vector<std::string>& names, const std::filesystem::path& installFolder);
// The mode a file gets in the install folder, whatever the package says: a replaced file keeps
// its mode, a new program (an ELF file, a script, or an entry marked executable) gets 0755,
// another new file the package's mode; never writable by group or others.
unsigned InstalledMode(std::optional<unsigned> replacedMode, unsigned packageMode, bool program);
// An ELF file or a script ("#!"): a program whatever its mode.
bool LooksLikeProgram(const std::filesystem::path& file);
// Removes a folder tree; false when anything of it is left (an unenterable folder included).
bool DeleteTree(const std::filesystem::path& folder);
// Writes the base name of the newest package into [VERSION] Version.
bool RecordVersion(const std::filesystem::path& iniPath, const std::vector<std::filesystem::path>& packages);

}  // namespace uplift
