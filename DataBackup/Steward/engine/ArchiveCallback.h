#pragma once
// The archive builder's update callback: which files go into a job detail's archive, where their
// data is read from, the archive password, progress into the archive worker's slot and cancel.
// It stands on the binding's update callback (libs/SevenZip) and fills its source hooks:
//   - a Ledgera database file (.dbs/.org) that is not plain SQLite is archived from a deciphered copy;
//   - a file that cannot be opened is a locked file: a Ledgera detail copies it aside with a plain
//     copy; every other detail has the copy helper program copy it, and when that copy cannot be
//     opened either, the unlock helper program releases the file and the source is opened again.
// Copies go to "<install>Copy\\Lock\\<stamp><counter>\\", numbered by the engine's locked-copy counter.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/SevenZip/Archive.h"

namespace plat { class Sleeper; }

namespace steward {

namespace fs = std::filesystem;

// Settings naming the helper programs; empty (the default) means the program in the install folder.
inline constexpr const char* kLockedCopyProgramSetting = "LockedCopyProgram";  // Copy\<variant>\Copy.exe
inline constexpr const char* kUnlockProgramSetting = "UnlockProgram";          // Unlocker\Unlocker.exe

// 1 when the agent is a 32-bit process on a 64-bit system. The agent is a native program here: 0.
int IsWow64();

// What the callback needs of the engine and the session.
struct ArchiveContext {
  const std::atomic<int32_t>* cancel = nullptr;   // the run's cancel flag (non-zero: stop)
  const std::atomic<int32_t>* cpuLow = nullptr;   // non-zero: slow the packing down (2 ms per progress call)
  std::atomic<int32_t>* lockedCopyCounter = nullptr;  // numbers the copy folders of a run
  // Publishes the archive worker's progress slot (state 1, its job and detail, percent); empty: nothing.
  std::function<void(double percent)> publishProgress;
  std::string installPath;                  // Windows form, with its trailing backslash
  std::function<std::string()> timeStamp;   // "yyyyMMddHHmmss" of the local time (AgentSession::GetTimeStamp)
  plat::Sleeper* sleeper = nullptr;         // nullptr: the process default
  int wow64 = IsWow64();
  int windowsMajor = 6, windowsMinor = 1;   // chooses the copy helper's folder
  uint64_t copyWaitMs = 1200000;            // the copy helper's wait
  uint64_t unlockWaitMs = 60000;            // the unlock helper's wait
  // Open seam: asked before each open for packing; 0 lets it go ahead, an errno fails it.
  std::function<int(const fs::path& hostPath)> openCheck;
  std::shared_ptr<const sz::Library> library;
  // Keep the archive of the files that could be read when some could not (the caller decides).
  bool keepWithUnreadableFiles = false;
};

// One file to pack: the binding's item (name inside the archive, host source, size, times,
// attributes) and the full path in Windows form as the job names it.
struct CDirItem {
  sz::ArchiveItem item;
  std::string fullPath;
};

class CArchiveUpdateCallback {
 public:
  CArchiveUpdateCallback(int jobKind, ArchiveContext context);

  // Sets the items and empties the failed lists; done before each update.
  void Init(std::vector<CDirItem> items);
  // The same for items kept compact by their owner, made when the library asks for them.
  void Init(std::shared_ptr<const sz::ItemSource> items);
  void SetPassword(std::optional<std::string> password, bool askPassword = false);
  // Told what each item read from its own file looked like once read (sz::SourceHooks::read).
  void OnRead(std::function<void(uint32_t index, const struct stat& st)> read) { read_ = std::move(read); }

  // Writes the archive (replacing any file) through the library with its 7z defaults.
  sz::ArchiveResult UpdateItems(const fs::path& archiveHostPath);

  // Files that could not be read and the error (errno) of each, in the order met.
  const std::vector<std::string>& FailedFiles() const { return failedFiles_; }
  const std::vector<int>& FailedCodes() const { return failedCodes_; }

  // Helpers of the source hooks (public for tests).
  // The path to archive: the source itself, or a deciphered copy of a product database.
  fs::path PrepareDatabaseCopy(const fs::path& hostPath);
  // Copies the file into a new copy folder; unless noPrepare, the copy goes through PrepareDatabaseCopy.
  std::optional<fs::path> CopyLockedFile(const fs::path& hostPath, bool noPrepare);
  // Has the copy helper program copy the file into a new copy folder; the copy path it should make.
  std::optional<fs::path> CopyWithHelper(const fs::path& hostPath);
  // Copy folder numbered by the counter value: "<install>Copy\\Lock\\<stamp><nnn>" on the host.
  std::optional<fs::path> CopyFolder(int counter) const;
  // The helper programs' paths (settings, or their place in the install folder).
  std::optional<fs::path> CopyHelperProgram() const;
  std::optional<fs::path> UnlockProgram() const;

 private:
  std::optional<fs::path> CopyAside(const sz::ArchiveItem& item, const fs::path& path, int err);
  int CheckOpen(const fs::path& path) const;  // 0 or an errno
  void Record(const fs::path& path, const fs::path& copy, int code);
  void Sleep(uint64_t ms) const;

  int jobKind_;
  ArchiveContext ctx_;
  std::shared_ptr<const sz::ItemSource> items_;
  std::optional<std::string> password_;
  bool askPassword_ = false;
  std::vector<std::string> failedFiles_;
  std::vector<int> failedCodes_;
  std::atomic<bool> stop_{false};  // the cancel flag as the library's progress sink sees it
  std::function<void(uint32_t index, const struct stat& st)> read_;
};

// The locked-file copies of a run: "<install>Copy\\Lock" on the host; nullopt when unmapped.
std::optional<fs::path> LockedCopyRoot(const std::string& installPath);

}  // namespace steward
