#pragma once
// U_HttpDown: the updater's HTTP client. It fetches update.xml, queues the packages newer than
// the installed version and downloads them one after another on a worker thread into the
// Update folder.
//
// The road of one download:
//   owner thread: StartDownload -> the worker runs; a 1 s stall timer of the owner calls
//     StallTick; 7 ticks without data set abort and report a stall; the owner's stall handling
//     (HandleStall) counts the retry and restarts the worker (after 1 s), or, past 3 retries,
//     reports error 102.
//   worker thread (one run): for the first queued package, GET /BKUpdate/<name> with a Range
//     header when part of it is on disk; 206 continues the file, 200 starts it again from zero;
//     every piece is written at once and reported; a complete package (its size the one the
//     list gives) moves to the downloaded list; a connection that ended early is asked again
//     for the rest. An empty queue reports Done. A run that fails (no connection, 404, a wrong
//     size) ends silently: the stall timer restarts it. A failing write to the package file
//     counts as a stall, but for a full disk: a package whose rest does not fit in the free space
//     (less a reserve) is not asked for, a write that finds no room removes the partial file, and
//     either ends the download with error 103 (a resume that cannot succeed only holds the disk
//     full). A request that ended early without bringing the file past where it
//     had been counts as a retry, and a package gets at most kMaxRequestsPerPackage requests:
//     a server that cuts every reply at the same point ends in error 102 too.
// Flags shared by the two threads are atomics; the decision between "the worker restarts
// itself" and "the owner starts a new worker" is taken under one mutex.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Uplift/UpdateList.h"

namespace plat {
class Sleeper;
}

namespace uplift {

// Error codes of the download (message 6028).
inline constexpr int kErrNotFound = 101;     // not found or no status, retries used up
inline constexpr int kErrNetwork = 102;      // network failure or more than 3 retries
inline constexpr int kErrCreateFile = 103;   // the package file could not be created

// Where the download reports. DownloadStart, DownloadStalled and errors 102 from the stall
// handling come on the owner thread; the others on the worker thread.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual void DownloadStart() = 0;                                      // 6024
  virtual void DownloadProgress(uint64_t packageSize, uint64_t done) = 0;  // 6025: done = bytes of the update so far
  virtual void DownloadDone() = 0;                                       // 6026
  virtual void DownloadStalled() = 0;                                    // 6027
  virtual void DownloadError(int code, const std::string& path) = 0;     // 6028
};

class U_HttpDown {
 public:
  struct Options {
    std::filesystem::path downloadFolder;  // host path of <install>\Update
    std::string installedVersion;          // [VERSION] Version
    std::filesystem::path iniPath;         // Update.ini (for [LOGIN_TYPE] Id)
    plat::Sleeper* sleeper = nullptr;      // the 1 s pause before a restart; nullptr: the default
    long listDeadlineMs = kListDeadlineMs;  // the whole fetch of update.xml
    // Room left free beside a package; a package whose rest does not fit is not downloaded.
    uint64_t freeSpaceReserve = kFreeSpaceReserve;
    // Free bytes of the download folder's file system; empty: plat::FreeBytes.
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeBytes;
  };
  static constexpr uint64_t kFreeSpaceReserve = 16u << 20;
  static constexpr int kStallSeconds = 7;
  static constexpr int kMaxRetries = 3;
  static constexpr int kMaxRequestsPerPackage = 64;

  U_HttpDown(Options options, DownloadSink& sink);
  ~U_HttpDown();  // stops and joins the worker; partial files stay for a later resume
  U_HttpDown(const U_HttpDown&) = delete;
  U_HttpDown& operator=(const U_HttpDown&) = delete;

  // Fetches the list (User-Agent "HOLLIN_HTTPDOWN", no proxy). 1 when it was read (status 200),
  // 0 otherwise. The body is kept as the bytes that came, decoded once as a whole.
  int GetUpdateXml(const std::string& url);
  const std::string& UpdateXml() const { return xml_; }
  // Queues the newer packages of the list; true when at least one is queued.
  bool CheckNewer(const std::string& listText);

  // Sum of the queued sizes (the 100 % of the progress).
  uint64_t QueueTotal() const;
  std::vector<PackageEntry> Queue() const;
  // Paths of the completely downloaded packages, in download order.
  std::vector<std::filesystem::path> Downloaded() const;

  // Owner thread. Starts a worker run (the previous one must have ended).
  void StartDownload();
  // Owner thread, every second while the download runs.
  void StallTick();
  // Owner thread: the stall handling after DownloadStalled.
  void HandleStall();
  // Owner thread: the user cancelled. The worker stops and the partial file is deleted.
  void Cancel();
  // Stops the download without deleting anything (an error box closed the dialog).
  void Stop();
  // The cancel question is open: the worker waits and stalls are not counted.
  void SetPause(bool pause) { pause_ = pause; }

  int Retries() const { return retries_; }
  bool Idle() const { return idle_; }
  bool StallTimerRunning() const { return stallTimerOn_; }
  // The package URL for a name, on the host and port of the list URL.
  std::string PackageUrl(const std::string& name) const;

 private:
  enum class FetchEnd { Complete, Again, Failed, Aborted, NoRoom };
  void Worker(bool delayed);
  void Run();
  // Worker thread: the attempts for this package are used up; error 102 ends the download.
  void GiveUp();
  // Worker thread: the disk has no room for this package; its partial file goes and error 103
  // ends the download.
  void NoRoom(const std::filesystem::path& path);
  bool RoomFor(const PackageEntry& entry) const;
  FetchEnd Fetch(const PackageEntry& entry, const std::filesystem::path& path);

  Options options_;
  DownloadSink& sink_;
  plat::Sleeper& sleeper_;
  std::string xml_;
  std::string listUrl_;

  mutable std::mutex queueMu_;
  std::vector<PackageEntry> queue_;
  std::vector<std::filesystem::path> downloaded_;

  std::mutex runMu_;  // the restart decision
  std::jthread worker_;
  std::atomic<bool> idle_{true};
  std::atomic<bool> abort_{false};
  std::atomic<bool> retryPending_{false};
  std::atomic<bool> writeFailed_{false};
  std::atomic<bool> noRoom_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> pause_{false};
  std::atomic<bool> stallTimerOn_{false};
  std::atomic<int> stallSeconds_{0};
  std::atomic<int> retries_{0};
  // Worker-side progress: bytes of the current package on disk, bytes of finished packages.
  std::atomic<uint64_t> received_{0};
  uint64_t doneBefore_ = 0;
  bool resumeChecked_ = false;
  // Requests for the current package, and the furthest its file has been.
  int requests_ = 0;
  uint64_t furthest_ = 0;
  std::string currentPartial_;
};

}  // namespace uplift
