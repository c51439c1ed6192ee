#include "DataBackup/Steward/engine/ArchiveCallback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "common/FileLog.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

int IsWow64() { return 0; }

namespace {

// Returns just the extension, dot included: "Data.DBS" gives ".dbs".
std::string Lower(const fs::path& p) { return plat::ToLowerAscii(p.extension().string()); }

}  // namespace

std::optional<fs::path> LockedCopyRoot(const std::string& installPath) {
  if (installPath.empty()) return std::nullopt;
  return plat::winpath::ToHost(plat::winpath::AddBackslash(installPath) + "Copy\\Lock");
}

CArchiveUpdateCallback::CArchiveUpdateCallback(int jobKind, ArchiveContext context)
    : jobKind_(jobKind), ctx_(std::move(context)) {}

void CArchiveUpdateCallback::Init(std::vector<CDirItem> items) {
  std::vector<sz::ArchiveItem> list;
  list.reserve(items.size());
  for (auto& d : items) list.push_back(std::move(d.item));
  Init(std::make_shared<const sz::VectorItems>(std::move(list), true));
}

void CArchiveUpdateCallback::Init(std::shared_ptr<const sz::ItemSource> items) {
  items_ = std::move(items);
  failedFiles_.clear();
  failedCodes_.clear();
}

// An empty string still counts as a password here; only nullopt together with askPassword makes
// UpdateItems stop as cancelled.
void CArchiveUpdateCallback::SetPassword(std::optional<std::string> password, bool askPassword) {
  password_ = std::move(password);
  askPassword_ = askPassword;
}

void CArchiveUpdateCallback::Sleep(uint64_t ms) const {
  (ctx_.sleeper ? *ctx_.sleeper : plat::DefaultSleeper()).SleepMs(ms);
}

// Returns 0 or an error code. The hook can refuse a file, but it cannot vouch for one: the real
// open still has to succeed.
int CArchiveUpdateCallback::CheckOpen(const fs::path& path) const {
  if (ctx_.openCheck) {
    int refused = ctx_.openCheck(path);
    if (refused != 0) return refused;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Both lists grow together, so index i names the same failure in each. One path may appear more
// than once.
void CArchiveUpdateCallback::Record(const fs::path& path, const fs::path& copy, int code) {
  failedFiles_.push_back(path.string());
  failedCodes_.push_back(code);
  LogLine(plat::Format("Zip Open Error:%s ,Dest:%s,ErrorCode:%d", path.string(), copy.string(), code));
}

// The counter keeps apart files of the same name copied within one second. Stamp 20240131093000
// with counter 7 gives the folder 20240131093000007.
std::optional<fs::path> CArchiveUpdateCallback::CopyFolder(int counter) const {
  std::string stamp = ctx_.timeStamp ? ctx_.timeStamp() : plat::DefaultClock().Stamp14();
  std::string folder = plat::Format("%s%s\\%s%03d", plat::winpath::AddBackslash(ctx_.installPath), "Copy\\Lock",
                                    stamp, counter);
  if (ctx_.installPath.empty()) return std::nullopt;
  return plat::winpath::ToHost(folder);
}

std::optional<fs::path> CArchiveUpdateCallback::CopyHelperProgram() const {
  std::string setting = plat::Setting(kLockedCopyProgramSetting, "");
  if (!setting.empty()) return fs::path(setting);
  // wow64 is tested first; after it, version 5.2 and anything from 6 up take "vista", while 5.1
  // takes "xp".
  std::string variant = ctx_.wow64 == 1                                                   ? "vista64\\"
                        : (ctx_.windowsMajor > 5 || (ctx_.windowsMajor == 5 && ctx_.windowsMinor == 2)) ? "vista\\"
                                                                                           : "xp\\";
  return plat::winpath::ToHost(plat::winpath::AddBackslash(ctx_.installPath) + "Copy\\" + variant + "Copy.exe");
}

std::optional<fs::path> CArchiveUpdateCallback::UnlockProgram() const {
  std::string setting = plat::Setting(kUnlockProgramSetting, "");
  if (!setting.empty()) return fs::path(setting);
  return plat::winpath::ToHost(plat::winpath::AddBackslash(ctx_.installPath) + "Unlocker\\Unlocker.exe");
}

// Decrypts a copy, so the source file is never altered. Whenever the copy or the decryption fails,
// the path passed in is returned and that file is packed as it stands.
fs::path CArchiveUpdateCallback::PrepareDatabaseCopy(const fs::path& hostPath) {
  std::string ext = Lower(hostPath);
  if (ext != ".org" && ext != ".dbs") return hostPath;
  char head[31] = {};
  {
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) return hostPath;
    in.read(head, sizeof head);
    // A database that is already plain needs no copy. The count is checked because a file shorter
    // than 15 bytes leaves the rest of head zeroed.
    if (in.gcount() >= 15 && std::memcmp(head, "SQLite format 3", 15) == 0) return hostPath;
  }
  int counter = ctx_.lockedCopyCounter ? ctx_.lockedCopyCounter->load() : 0;
  auto folder = CopyFolder(counter);
  fs::path copy = folder ? *folder / hostPath.filename() : fs::path();
  if (folder && plat::CreateFolderChain(*folder) && plat::CopyFileOverwrite(hostPath, copy) &&
      SQLite::DecryptDB(copy.string()))
    return copy;
  LogLine(plat::Format("DecryptDB Error Path:%s", hostPath.string()));
  return hostPath;
}

// Gives nullopt only when no folder can be named. After a failed copy the intended path is still
// returned, so the result may name a file that does not exist.
std::optional<fs::path> CArchiveUpdateCallback::CopyLockedFile(const fs::path& hostPath, bool noPrepare) {
  int counter = ctx_.lockedCopyCounter ? ++*ctx_.lockedCopyCounter : 1;
  auto folder = CopyFolder(counter);
  if (!folder) return std::nullopt;
  fs::path copy = *folder / hostPath.filename();
  if (!plat::CreateFolderChain(*folder) || !plat::CopyFileOverwrite(hostPath, copy)) return copy;
  if (!noPrepare) return PrepareDatabaseCopy(copy);
  return copy;
}

// The returned path does not prove that the helper succeeded; CopyAside finds out by opening it.
std::optional<fs::path> CArchiveUpdateCallback::CopyWithHelper(const fs::path& hostPath) {
  int counter = ctx_.lockedCopyCounter ? ++*ctx_.lockedCopyCounter : 1;
  auto folder = CopyFolder(counter);
  auto program = CopyHelperProgram();
  if (!folder) return std::nullopt;
  fs::path copy = *folder / hostPath.filename();
  LogLine(copy.string());
  if (!program) return copy;
  // Arguments: source folder, copy folder, file name.
  auto child = plat::Spawn(*program, {hostPath.parent_path().string(), folder->string(), hostPath.filename().string()},
                           {.workDir = {}, .nullStdio = true, .extraEnv = {}});
  // A helper that overruns copyWaitMs is killed so that one file cannot hold up the whole archive;
  // the second Wait collects the ended process.
  if (child && !child->Wait(std::chrono::milliseconds(ctx_.copyWaitMs))) {
    child->Kill();
    child->Wait();
  }
  return copy;
}

// Job kind 0 makes its own copy and records nothing here. Other kinds run the helper, and if its
// copy cannot be opened, record the failure, run the unlocker and offer the original path again.
std::optional<fs::path> CArchiveUpdateCallback::CopyAside(const sz::ArchiveItem& item, const fs::path& path,
                                                          int err) {
  if (jobKind_ == 0) return CopyLockedFile(path, false);
  auto copy = CopyWithHelper(path);
  Sleep(200);
  if (copy && CheckOpen(*copy) == 0) return copy;
  // The copy cannot be opened either.
  int code = copy ? CheckOpen(*copy) : err;
  Record(path, copy.value_or(fs::path()), code);
  if (ctx_.wow64 == 1) return std::nullopt;  // recorded once more by the binding
  auto unlocker = UnlockProgram();
  LogLine(plat::Format("%s /S", path.string()));
  if (unlocker) {
    auto child = plat::Spawn(*unlocker, {path.string(), "/S"}, {.workDir = {}, .nullStdio = true, .extraEnv = {}});
    if (child && !child->Wait(std::chrono::milliseconds(ctx_.unlockWaitMs))) {
      child->Kill();
      child->Wait();
    }
  }
  return path;  // opened again by the binding; a failure is recorded there
}

sz::ArchiveResult CArchiveUpdateCallback::UpdateItems(const fs::path& archiveHostPath) {
  failedFiles_.clear();
  failedCodes_.clear();
  if (!items_) items_ = std::make_shared<const sz::VectorItems>(std::vector<sz::ArchiveItem>{});

  sz::WriteOptions options;
  options.password = password_;
  // The library watches stop_, not the caller's flag. It is set here for a cancel made before
  // packing starts, and later by the progress hook.
  stop_ = ctx_.cancel && ctx_.cancel->load() != 0;
  options.progress.cancel = &stop_;
  options.progress.stopResult = sz::E_ABORT;
  options.progress.onProgress = [this](uint64_t done, uint64_t total) {
    if (ctx_.cancel && ctx_.cancel->load() != 0) {
      stop_ = true;
      return;
    }
    // Pausing at each progress call slows the packing while low CPU use is asked for.
    if (ctx_.cpuLow && ctx_.cpuLow->load() != 0) Sleep(2);
    if (ctx_.publishProgress) {
      // 50 of 200 bytes gives 25.0; an unknown total of 0 gives 0 instead of a division by zero.
      double percent = total ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
      ctx_.publishProgress(percent < 0 ? 0 : percent);
    }
  };
  if (jobKind_ == 0) options.sources.prepare = [this](const sz::ArchiveItem& item) { return PrepareDatabaseCopy(item.source); };
  options.sources.copyAside = [this](const sz::ArchiveItem& item, const fs::path& path, int err) {
    return CopyAside(item, path, err);
  };
  options.sources.openCheck = ctx_.openCheck;
  options.sources.read = read_;
  options.keepWithUnreadableFiles = ctx_.keepWithUnreadableFiles;

  sz::ArchiveResult result;
  if (!ctx_.library) {
    result.status = sz::ArchiveStatus::LibraryMissing;
    result.message = "7-Zip library is not loaded";
    return result;
  }
  // Like the missing library above, this returns before a writer exists, so nothing is written at
  // the archive path.
  if (!password_ && askPassword_) {
    result.status = sz::ArchiveStatus::Cancelled;
    result.hr = sz::E_ABORT;
    result.message = "no password";
    return result;
  }
  sz::ArchiveWriter writer(ctx_.library);
  result = writer.Write(archiveHostPath, items_, options);
  // Added after whatever CopyAside recorded during the write, so the last entry for a path holds
  // its final error. ZipDir relies on that order when it keeps one code per path.
  for (const auto& f : result.failedFiles) {
    Record(f.path, f.copy, f.error);
  }
  return result;
}

}  // namespace steward
