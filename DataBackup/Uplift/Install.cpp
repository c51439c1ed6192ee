/*
 * Turns a list of downloaded packages into an updated install folder, or leaves the old files in
 * place and reports why. InstallUpdates runs the job inside a catch; the work goes through
 * UnzipPackages, then StopProductAndInstall, which calls PlaceComponents, TreeCopy and
 * RecordVersion in that order. The steps below InstallUpdates return false and fill one Failure,
 * and the caller turns that into the text for sink.Failed. TreeCopy holds the state needed to go
 * back, so the version is written while Undo can still be called, and Commit comes last.
 */
#include "DataBackup/Uplift/Install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "DataBackup/Uplift/Leftovers.h"
#include "DataBackup/Uplift/Unzip.h"
#include "platform/bus.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace uplift {

const char* const kUnzipFailedText =
    "파일 압축해제에 실패하여 Vaultory 자동업데이트 실패하였습니다. \n\r\n\r잠시후 다시 시도 하세요.";
const char* const kInstallFailedText =
    "Vaultory서비스 업데이트 설치 실패!! \r\n업데이트 파일 설치 작업 실패 하였습니다. \n\r잠시후 다시 시도 하세요. ";

namespace {

namespace fs = std::filesystem;

// The fields are read in the order they stand here: a copy failure decides the text before a
// component failure, and that before otherText. With copyFailName set, otherText only fills the
// brackets of the message.
struct Failure {
  std::string copyFailName;      // a file that could not be put in place
  std::string registerFailPath;  // a component of the "Com" folder that could not be placed
  std::string otherText;
};

// Empty for a missing path and for anything but a regular file; stat follows links, so a link to a
// file gives the mode of that file. InstalledMode relies on the empty value to tell a new file
// from a replaced one.
std::optional<unsigned> ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

// CopyFolder goes on when one of these three files cannot be copied; any other file that fails
// ends the whole copy.
bool IsMsxml4(const std::string& name) {
  std::string n = plat::ToLowerAscii(name);
  return n == "msxml4.dll" || n == "msxml4a.dll" || n == "msxml4r.dll";
}

void DeletePackages(const InstallJob& job) {
  std::error_code ec;
  for (const auto& p : job.packages) fs::remove(p, ec);
}

// Two passes: the first opens every package to add up the sizes, so that progress has a fixed
// total and an unreadable package is found before anything is unpacked. All packages go into the
// same temp tree, in list order.
bool UnzipPackages(InstallJob& job, InstallSink& sink, const fs::path& temp) {
  sink.UnzipStart();
  U_Unzip unzip;
  uint64_t total = 0;
  for (const auto& p : job.packages) {
    if (unzip.Open(p) != 1) return false;
    total += unzip.GetTotalSize();
  }
  uint64_t before = 0;
  for (const auto& p : job.packages) {
    // Every package is opened afresh: nothing of the previous one is reused.
    if (unzip.Open(p) != 1) return false;
    uint64_t size = unzip.GetTotalSize();
    // The written count starts again with each package, so the sizes of the finished ones are
    // added. With packages of 100 and 50 bytes the total is 150, and 20 bytes into the second one
    // the sink gets 120.
    unzip.SetProgress([&](uint64_t written) {
      sink.UnzipProgress(total, before + written);
      return job.abort.load();
    });
    sink.UnzipFile(p.filename().string());
    if (unzip.ExtractAll(temp) != 1) return false;
    before += size;
  }
  // Catches a cancel that came after the last progress call; it then counts as a failed unpacking.
  return !job.abort;
}

// The copy of the unpacked tree over the install folder, undone as a whole on failure.
class TreeCopy {
 public:
  TreeCopy(fs::path from, fs::path to, fs::path keep) : from_(std::move(from)), to_(std::move(to)), keep_(std::move(keep)) {}

  bool Run(Failure& failure) {
    // A kept file from an earlier run would make link() fail, as it does not replace an existing
    // name, so the folder starts empty.
    plat::RemoveTree(keep_);
    if (!plat::CreateFolderChain(keep_)) {
      failure.otherText = plat::Format("목적지 폴더가 생성 실패(%s)", keep_.string());
      return false;
    }
    return CopyFolder(from_, to_, failure);
  }

  // Walks back from the newest change to the oldest. Moving a kept file over its target restores
  // the old content in one step; a target that had no old file is simply removed.
  void Undo() {
    std::error_code ec;
    for (auto it = swaps_.rbegin(); it != swaps_.rend(); ++it) {
      if (it->hadOld)
        fs::rename(it->kept, it->target, ec);
      else
        fs::remove(it->target, ec);
    }
    // rmdir removes only empty folders, so this must follow the removal of the files, and the
    // reverse order takes a subfolder before its parent. A folder that has gained other content
    // stays.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    swaps_.clear();
    folders_.clear();
    plat::RemoveTree(keep_);
  }

  // The point of no return: the old contents go with the keep folder, and an Undo after this finds
  // nothing to put back.
  void Commit() {
    swaps_.clear();
    folders_.clear();
    plat::RemoveTree(keep_);
  }

 private:
  // One file put in place. When hadOld is false, kept names a file that was not created, and Undo
  // deletes the target instead of restoring it.
  struct Swap {
    fs::path target, kept;
    bool hadOld = false;
  };

  bool CopyFolder(const fs::path& src, const fs::path& dst, Failure& failure) {
    std::error_code ec;
    if (!fs::is_directory(dst, ec)) {
      // Reached when dst is not a folder. symlink_status also sees a file or a dangling link of
      // that name, which is an error here and is not replaced.
      if (fs::exists(fs::symlink_status(dst, ec)) || !fs::create_directory(dst, ec) || ec) {
        failure.otherText = plat::Format("목적지 폴더가 생성 실패(%s)", dst.string());
        return false;
      }
      // Only folders created by this run are noted, so Undo never tries to remove one that was
      // there before.
      folders_.push_back(dst);
    }
    // The listing is read to its end before anything is copied, so a read error fails the folder
    // before any of its files is replaced. Sorting then makes the order the same on each run.
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(src, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    if (ec) {
      failure.otherText = plat::Format("현재 작업 디렉토리 변경 실패(%s)", src.string());
      return false;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      // A link to a folder is not walked into. It goes to CopyFile, where ModeOf gives nothing for
      // a folder and the copy fails.
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        if (!CopyFolder(e.path(), dst / name, failure)) return false;
        continue;
      }
      if (!CopyFile(e.path(), dst / name, relative(dst / name), failure)) {
        if (IsMsxml4(name)) continue;
        return false;
      }
    }
    return true;
  }

  // Gives a kept file the same place under the keep folder as its target has under the install
  // folder: bin/a below the install folder is kept as bin/a below Rollback, so equal names in
  // different folders do not collide.
  fs::path relative(const fs::path& target) const { return target.lexically_relative(to_); }

  bool CopyFile(const fs::path& src, const fs::path& target, const fs::path& rel, Failure& failure) {
    const std::string name = target.filename().string();
    auto fail = [&] {
      failure.copyFailName = name;
      return false;
    };
    std::error_code ec;
    auto status = fs::symlink_status(target, ec);
    // Tested without following links: a link or a folder at the target is refused and stays as it
    // is.
    if (fs::is_directory(status) || fs::is_symlink(status)) return fail();
    // Written under a temporary name beside the target, then renamed over it: a running
    // program keeps its old file, and a failed copy never leaves half a program.
    fs::path temp = target.parent_path() / ("." + name + kCopyTempSuffix);
    auto packageMode = ModeOf(src);
    if (!packageMode || !plat::CopyFileOverwrite(src, temp)) {
      fs::remove(temp, ec);
      return fail();
    }
    ::chmod(temp.c_str(), InstalledMode(ModeOf(target), *packageMode, LooksLikeProgram(src)));
    Swap swap{target, keep_ / rel, fs::exists(status)};
    // A hard link is enough to keep the old content, because the rename below swaps the directory
    // entry and does not write into the old file.
    if (swap.hadOld) {
      // The old content stays reachable under the keep folder until the install is through.
      if (!plat::CreateFolderChain(swap.kept.parent_path()) || ::link(target.c_str(), swap.kept.c_str()) != 0) {
        // Where no link can be made, for example on a file system without hard links, a real copy
        // takes its place. If that fails too, the target has not been touched yet.
        if (!plat::CopyFileOverwrite(target, swap.kept)) {
          fs::remove(temp, ec);
          return fail();
        }
      }
    }
    // Both names lie in the same folder, so the rename is a single step. When it fails the target
    // still has its old content, and only the temporary and the kept file need to go.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      fs::remove(temp, ec);
      if (swap.hadOld) fs::remove(swap.kept, ec);
      return fail();
    }
    // Recorded only once the rename has succeeded, so Undo deals only with targets that really
    // changed.
    swaps_.push_back(std::move(swap));
    return true;
  }

  fs::path from_, to_, keep_;
  // Both lists are in the order of the work, a parent folder before its subfolders; Undo depends
  // on that.
  std::vector<Swap> swaps_;
  std::vector<fs::path> folders_;
};

// The components of a "Com" folder (".dll" and ".ocx", any case) go into the install folder itself;
// with no component registration here that is all there is to do for them. A file of the same
// name elsewhere in the package's top level wins, as it would be copied over them. The folder
// itself is not installed.
bool PlaceComponents(const fs::path& temp, Failure& failure) {
  std::error_code ec;
  fs::path com;
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (plat::ToLowerAscii(it->path().filename().string()) == "com" && it->is_directory(ec) && !it->is_symlink(ec))
      com = it->path();
  if (com.empty()) return true;
  // The names are collected first, so that the renames do not change the folder while it is being
  // read.
  std::vector<fs::path> components;
  for (auto it = fs::directory_iterator(com, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string ext = plat::ToLowerAscii(it->path().extension().string());
    if ((ext == ".dll" || ext == ".ocx") && it->is_regular_file(ec) && !it->is_symlink(ec)) components.push_back(it->path());
  }
  std::sort(components.begin(), components.end());
  for (const auto& c : components) {
    fs::path to = temp / c.filename();
    // The top-level file wins; the component of the same name is left in the folder and goes with
    // it below.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    if (::rename(c.c_str(), to.c_str()) != 0) {
      failure.registerFailPath = c.filename().string();
      return false;
    }
  }
  if (!DeleteTree(com)) {
    failure.otherText = plat::Format("%s 폴더 삭제 실패", com.string());
    return false;
  }
  return true;
}

// The programs are first asked to close and then ended, before any installed file is replaced.
// Each failure after the parking must also remove the parked updater, or an updater of a version
// that was not installed would be left in Update.
bool StopProductAndInstall(InstallJob& job, InstallSink& sink, const fs::path& temp, Failure& failure) {
  CloseProductWindows(job);
  KillProductProcesses({kConsoleProgram, kStewardProgram, kWardenProgram}, job.installFolder);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sink.InstallStart();
  sink.InstallProgress(0);
  if (!plat::FolderExists(temp)) {
    failure.otherText = "Temp폴더가 생성 실패";
    return false;
  }
  // The updater that runs now is replaced by Kickoff once it has ended.
  const fs::path update = job.installFolder / "Update";
  const fs::path parked = update / kUpliftProgram;
  bool didPark = false;
  if (plat::FileExists(temp / kUpliftProgram)) {
    // Read before AtomicReplace, while the file is still at its unpacked place.
    auto packageMode = ModeOf(temp / kUpliftProgram).value_or(0644);
    if (!plat::CreateFolderChain(update) || !plat::AtomicReplace(temp / kUpliftProgram, parked)) {
      failure.copyFailName = kUpliftProgram;
      return false;
    }
    ::chmod(parked.c_str(), InstalledMode(ModeOf(job.installFolder / kUpliftProgram), packageMode, true));
    didPark = true;
  }
  if (!PlaceComponents(temp, failure)) {
    std::error_code ec;
    if (didPark) fs::remove(parked, ec);
    return false;
  }
  sink.InstallProgress(90);
  // The keep folder lies inside the install folder, which lets link and rename work as long as
  // both are on one file system; neither can cross to another.
  TreeCopy copy(temp, job.installFolder, update / "Rollback");
  bool ok = copy.Run(failure);
  if (ok) {
    sink.InstallProgress(30);
    sink.InstallProgress(40);
    // Written before Commit, so that a failed write of the version still undoes the copy and the
    // files keep matching the recorded version.
    ok = RecordVersion(job.iniPath, job.packages);
    if (!ok) failure.otherText = "Update.ini 버전 기록 실패";
  }
  if (!ok) {
    copy.Undo();
    std::error_code ec;
    if (didPark) fs::remove(parked, ec);
    return false;
  }
  copy.Commit();
  if (!DeleteTree(temp)) {
    // The install is in; a Temp folder left behind is only reported.
    failure.otherText = plat::Format("%s 폴더 삭제 실패", temp.string());
  }
  sink.InstallProgress(100);
  return true;
}

}  // namespace

// The final mask also drops the setuid, setgid and sticky bits. A replaced file of mode 0775 gets
// 0755, one of 0640 stays 0640 even if the package says 0755, and a new data file marked 0666 gets
// 0644.
unsigned InstalledMode(std::optional<unsigned> replacedMode, unsigned packageMode, bool program) {
  unsigned mode = replacedMode ? *replacedMode : ((program || (packageMode & 0111)) ? 0755u : packageMode);
  return mode & 0755u;
}

bool LooksLikeProgram(const fs::path& file) {
  char head[4] = {};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // The literal is split because a hex escape takes every hex digit that follows, and the E would
  // become part of it. A read error gives -1 and a short file a small count, so both size tests
  // fail and the answer is false.
  return (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!');
}

namespace {

// Declared ahead because InstallUpdates stands before the definition.
int InstallUpdatesUnchecked(InstallJob& job, InstallSink& sink);

}  // namespace

int InstallUpdates(InstallJob& job, InstallSink& sink) {
  // Every fault of an install is a result: the updater goes on to Kickoff whatever happens.
  try {
    return InstallUpdatesUnchecked(job, sink);
  } catch (const std::exception& e) {
    sink.Failed(plat::Format("%s (%s)", kInstallFailedText, e.what()));
    return 0;
  }
}

namespace {

int InstallUpdatesUnchecked(InstallJob& job, InstallSink& sink) {
  // Without an install folder there is nothing to install into (and no folder may be emptied).
  if (job.installFolder.empty() || !job.installFolder.is_absolute() || !plat::FolderExists(job.installFolder)) {
    sink.Failed(kInstallFailedText);
    return 0;
  }
  // Forgets a cancel from an earlier run of the same job; only one set from here on counts.
  job.abort = false;
  const fs::path temp = job.installFolder / "Temp";
  // Files of an earlier run left in Temp would otherwise be copied into the install folder along
  // with the new ones.
  DeleteTree(temp);
  if (!plat::CreateFolderChain(temp)) {
    sink.Failed("Temp폴더가 생성 실패");
    return 0;
  }
  if (!UnzipPackages(job, sink, temp)) {
    // After a failed unpacking the packages are deleted too. After a failed install, further down,
    // they stay in place.
    DeletePackages(job);
    DeleteTree(temp);
    sink.Failed(kUnzipFailedText);
    return 0;
  }
  Failure failure;
  if (StopProductAndInstall(job, sink, temp, failure)) {
    DeletePackages(job);
    sink.Finished();
    return 1;
  }
  std::string text;
  if (!failure.copyFailName.empty())
    text = plat::Format(
        "%s 항목을 복사할수 없습니다. 액세스가 거부 되었습니다.\r\n\r\n디스크가 꽉 찼거나 쓰기 금지되어 있느지\r\n아니면 파일이 현재 "
        "사용 중이 아닌지 확인 하십시오.(%s)",
        failure.copyFailName, failure.otherText);
  else if (!failure.registerFailPath.empty())
    text = plat::Format("%s 레지스트리 등록에 실패 하였습니다.\r\n\r\n파일이 현재 사용 중이 아닌지 확인 하십시오",
                        (job.installFolder / failure.registerFailPath).string());
  else if (!failure.otherText.empty())
    text = failure.otherText;
  else
    text = kInstallFailedText;
  DeleteTree(temp);
  sink.Failed(text);
  return 0;
}

}  // namespace

int CloseWindowByTitle(std::string_view title, std::chrono::milliseconds wait) {
  auto window = plat::bus::FindByTitle(title);
  if (!window) return 1;
  // Asked before the close request, since the window may be gone afterwards and could no longer
  // name its process.
  auto pid = plat::bus::WindowProcess(*window);
  plat::bus::PostClose(*window);
  if (!pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return 1;
  }
  return plat::WaitProcessEnd(*pid, wait) ? 1 : 0;
}

// The waits follow one another: with the default times and three programs that do not react, this
// takes about 4 + 4 + 3 = 11 seconds before the caller goes on to end them.
void CloseProductWindows(const InstallJob& job) {
  CloseWindowByTitle(kWardenTitle, job.closeWait);
  CloseWindowByTitle(kStewardTitle, job.closeWait);
  if (auto console = plat::bus::FindByClass(kConsoleClass)) {
    auto pid = plat::bus::WindowProcess(*console);
    plat::bus::PostClose(*console);
    if (pid)
      plat::WaitProcessEnd(*pid, job.consoleCloseWait);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

void KillProductProcesses(const std::vector<std::string>& names, const fs::path& installFolder) {
  for (const auto& name : names) {
    // The process ids are collected before the kill so that each can be waited for afterwards, up
    // to 2 seconds apiece; the results of the waits are not checked.
    auto pids = plat::FindOwnPrograms(name, installFolder);
    if (pids.empty()) continue;
    plat::KillOwnPrograms(name, installFolder);
    for (pid_t pid : pids) plat::WaitProcessEnd(pid, std::chrono::milliseconds(2000));
  }
}

bool DeleteTree(const fs::path& folder) { return plat::RemoveTree(folder); }

bool RecordVersion(const fs::path& iniPath, const std::vector<fs::path>& packages) {
  // back() on an empty list is undefined. An empty list passes the unpacking without an error, so
  // it is this false that makes the install fail and be undone.
  if (packages.empty()) return false;
  // The list is sorted oldest first, so the last entry is the newest. stem() drops only the last
  // extension: 1.2.3.zip is recorded as 1.2.3.
  return plat::profile::WriteString(iniPath, "VERSION", "Version", packages.back().stem().string());
}

}  // namespace uplift
