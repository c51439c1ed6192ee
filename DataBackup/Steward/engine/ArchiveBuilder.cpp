// Archive building of one job detail (ZipDir), the step log and the full-or-incremental decision.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

#include "DataBackup/Steward/engine/ArchiveCallback.h"
#include "DataBackup/Steward/engine/Collect.h"
#include "DataBackup/Steward/engine/ProductDump.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "common/PackedStrings.h"
#include "libs/SevenZip/SevenZipApi.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

const char* StepText(int nType) {
  switch (nType) {
    case 1: return "백업시작";
    case 3: return "압축완료";
    case 4: return "파일업로드시작";
    case 5: return "파일업로드완료";
    case 6: return "모든파일업로드완료";
    case 8: return "Job 완료";
    default: return "";
  }
}

void WriteTransactionLog(SQLite::Database& transDb, AgentSession& session, int nType, int result,
                         std::string_view error, const BackupQueueItem& item) {
  static constexpr const char* kSql =
      "insert or replace into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,FileName,Time,Type,nType,Result,"
      "Error) values (?,?,?,?,?,?,?,?,?)";
  std::string time = session.GetTimeStamp();
  LogLine(plat::Format("%s [%d,%d,%d,%s,%s,%s,%d,%d,%s]", kSql, item.StartSeq, item.JobSeq, item.JobDetailSeq,
                       item.ZipPath, time, StepText(nType), nType, result, std::string(error)));
  transDb.Exec(kSql, {int64_t{item.StartSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}, item.ZipPath, time,
                      std::string(StepText(nType)), int64_t{nType}, int64_t{result}, std::string(error)});
}

namespace {

// Days since 1970 of the date part (yyyyMMdd) of a time text; nullopt when it is not one.
std::optional<int64_t> DayNumber(const std::string& t) {
  if (t.size() < 8) return std::nullopt;
  for (int i = 0; i < 8; ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(std::stoi(t.substr(0, 4))),
                                  std::chrono::month(static_cast<unsigned>(std::stoi(t.substr(4, 2)))),
                                  std::chrono::day(static_cast<unsigned>(std::stoi(t.substr(6, 2))))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

void ClearHistory(SQLite::Database& historyDb, const BackupQueueItem& item) {
  historyDb.Exec("delete  from BACKUP_FILE_HISTORY where JobSeq=? and JobDetailSeq=? ",
                 {int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
}

}  // namespace

void CheckFullBackup(SQLite::Database& historyDb, const BackupQueueItem& item, int cycleDays, const std::string& now,
                     const std::string& fullDir) {
  LogLine("CheckFullBackup");
  if (fullDir.empty()) {
    LogLine("sDirPk Full backup");
    ClearHistory(historyDb, item);
    return;
  }
  auto a = DayNumber(now), b = DayNumber(fullDir);
  if (a && b && *a - *b > cycleDays) {
    ClearHistory(historyDb, item);
    LogLine("nCycleDay Full backup");
  }
}

namespace {

struct Connections {
  SQLite::Database service, history, trans;
};

Connections OpenConnections() {
  Connections c;
  c.service = OpenAgentDb(LocalDb::Service);
  c.history = OpenAgentDb(LocalDb::FileHistory);
  c.trans = OpenAgentDb(LocalDb::Trans);
  return c;
}

void UpdateDetail(SQLite::Database& service, const BackupQueueItem& item, const std::string& time) {
  service.Exec(
      "update  BACKUP_START_LOG_DETAIL set  FileCount=?,ZipSize=?,Type=?,LastDt=? where StartSeq=? and JobSeq=? and "
      "JobDetailSeq=? ",
      {item.FileCount, item.ZipSize, item.Spare, time, int64_t{item.StartSeq}, int64_t{item.JobSeq},
       int64_t{item.JobDetailSeq}});
}

// Step 3 row; a failing write is reported and the work goes on.
void Step3(BackupEngine& e, Connections& c, int result, const BackupQueueItem& item, std::string_view error = {}) {
  try {
    WriteTransactionLog(c.trans, *e.m_pSession, kStepArchived, result, error, item);
  } catch (const std::exception& ex) {
    ReportDbError(e, 3, ex);
  }
}

// Tells of what could not be read: a line per path in Backup.log and ERROR_LOG, one row for the
// server. Returns that row's text.
std::string ReportUnreadable(BackupEngine& e, Connections& c, const BackupQueueItem& item,
                             const std::vector<UnreadablePath>& unreadable, bool folderItself) {
  AgentSession& s = *e.m_pSession;
  constexpr size_t kErrorRows = 100;  // ERROR_LOG rows per archive; Backup.log names every path
  for (size_t i = 0; i < unreadable.size(); ++i) {
    const auto& u = unreadable[i];
    std::string line = plat::Format("읽을 수 없음:%s (%s)", u.path, std::strerror(u.error));
    e.WriteLog(line);
    if (i >= kErrorRows) continue;
    try {
      WriteErrorLog(c.service, s, line, item.JobSeq, item.JobDetailSeq);
    } catch (const std::exception& ex) {
      ReportDbError(e, 3, ex);
    }
  }
  const UnreadablePath& first = unreadable.front();
  std::string text =
      folderItself ? plat::Format("폴더를 읽을 수 없어 백업하지 못했습니다: %s (%s)", first.path, std::strerror(first.error))
                   : plat::Format("읽을 수 없는 파일·폴더 %d개가 백업되지 않았습니다: %s (%s)",
                                  static_cast<int>(unreadable.size()), first.path, std::strerror(first.error));
  try {
    WriteBackupLog(s, kLogBackup, text, 1);
  } catch (const std::exception&) {
  }
  SendBackupLogs(s);
  // The detail's note keeps the reason with the run (the console shows it on the job's row); it
  // also marks an archive sent without some of its files as incomplete.
  try {
    c.service.Exec("update BACKUP_START_LOG_DETAIL set Memo=? where StartSeq=? and JobSeq=? and JobDetailSeq=?",
                   {text, int64_t{item.StartSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
  } catch (const std::exception& ex) {
    ReportDbError(e, 11, ex);
  }
  // One line a job in the popup: the job, and how many files it left out.
  std::string job;
  try {
    job = c.service.QueryScalar("select JobName from BACKUP_JOB where Seq=?", {int64_t{item.JobSeq}});
  } catch (const std::exception&) {
  }
  if (job.empty()) job = item.Dir;
  e.NoteRunFailure(folderItself ? job + ": " + kReasonUnreadableFolder
                                : plat::Format("%s: %s (%d개 누락)", job, kReasonUnreadableFiles,
                                               static_cast<int>(unreadable.size())));
  return text;
}

ArchiveContext MakeArchiveContext(BackupEngine& e, const RunHooks& hooks, std::shared_ptr<const sz::Library> lib,
                                  const BackupQueueItem& item) {
  ArchiveContext ctx;
  ctx.cancel = &e.m_bCancel;
  ctx.cpuLow = &e.m_bCpuLow;
  ctx.lockedCopyCounter = &e.m_nLockCopyCount;
  ctx.installPath = vo::GetInstallPath();
  AgentSession* s = e.m_pSession;
  ctx.timeStamp = [s] { return s->GetTimeStamp(); };
  ctx.sleeper = &s->Sleeper();
  ctx.openCheck = hooks.openCheck;
  ctx.library = std::move(lib);
  const auto self = std::this_thread::get_id();
  const int32_t job = item.JobSeq, detail = item.JobDetailSeq;
  ctx.publishProgress = [&e, self, job, detail](double percent) {
    VoBackUp::ProgressSlot slot{1, job, detail, 0, percent};
    e.PublishThreadProgress(slot, self);
  };
  return ctx;
}

// What a file looked like before packing: its last-write time to the nanosecond and its size.
struct FileStamp {
  bool ok = false;
  int64_t sec = 0, nsec = 0, size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) { return {true, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size}; }

FileStamp StampOf(const std::filesystem::path& host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return {};
  return StampOf(st);
}

// The new files of an archive: each one's path below the detail's folder (host form) in one block
// of text, what it looked like when collected, and the items the library asks for, made from these
// on demand. Nothing else is kept per file while an archive is packed.
class PackList final : public sz::ItemSource {
 public:
  PackList(std::string folder, fs::path hostFolder) : folder_(std::move(folder)), hostFolder_(std::move(hostFolder)) {}

  void Add(std::string_view below, int64_t fileTime, const FileStamp& stamp, const sz::ArchiveItem& item) {
    below_.Add(below);
    files_.push_back({fileTime, stamp, item.size, item.ctime, item.atime, item.mtime, item.attributes});
  }
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  int64_t FileTime(size_t i) const { return files_[i].fileTime; }
  const FileStamp& Stamp(size_t i) const { return files_[i].stamp; }
  // The path as the job names it (Windows form), and on the host.
  std::string WindowsPath(size_t i) const {
    std::string p = folder_;
    p.append(below_[i]);
    std::replace(p.begin() + static_cast<std::ptrdiff_t>(folder_.size()), p.end(), '/', '\\');
    return p;
  }
  fs::path HostPath(size_t i) const { return hostFolder_ / below_[i]; }

  uint32_t Count() const override { return static_cast<uint32_t>(files_.size()); }
  sz::ArchiveItem Meta(uint32_t i) const override {
    sz::ArchiveItem item;
    item.size = files_[i].size;
    item.ctime = files_[i].ctime;
    item.atime = files_[i].atime;
    item.mtime = files_[i].mtime;
    item.attributes = files_[i].attributes;
    return item;
  }
  std::string Name(uint32_t i) const override { return sz::NormalizeArchiveName(ArchiveEntryName(WindowsPath(i))); }
  fs::path Source(uint32_t i) const override { return HostPath(i); }

 private:
  struct File {
    int64_t fileTime;
    FileStamp stamp;
    uint64_t size;
    sz::FILETIME ctime, atime, mtime;
    uint32_t attributes;
  };
  // A file costs this record and its path's characters, whatever the number of files.
  static_assert(sizeof(File) <= 96);
  const std::string folder_;
  const fs::path hostFolder_;
  PackedStrings below_;  // each file's path below the folder, host form
  std::vector<File> files_;
};

// The part of a collected file's host path below the scanned folder.
std::string BelowFolder(const fs::path& host, const fs::path& hostFolder) {
  std::string_view h = host.native();
  const std::string_view base = hostFolder.native();
  if (!base.empty() && h.starts_with(base)) {
    h.remove_prefix(base.size());
    if (base.back() != '/' && !h.empty() && h.front() == '/') return std::string(h.substr(1));
    if (base.back() == '/') return std::string(h);
  }
  return host.lexically_relative(hostFolder).string();
}

std::shared_ptr<const sz::Library> Library(const RunHooks& hooks) {
  if (hooks.library) return hooks.library;
  return sz::Library::LoadConfigured();
}

void Queue(BackupEngine& e, const BackupQueueItem& item) { e.PushUpload(item); }

}  // namespace

int ZipDir(BackupEngine& e, BackupQueueItem& item, const RunHooks& hooks) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("ZipDir");
  Connections c;
  try {
    c = OpenConnections();
  } catch (const std::exception& ex) {
    ReportDbError(e, 39, ex);
    item.FileCount = -1;
    Queue(e, item);
    return 0;
  }

  if (item.JobType == 4) {
    auto lib = Library(hooks);
    DumpContext dump;
    dump.serverTime = [&s] { return s.GetServerTime(); };
    dump.tallyxDbPath = GetTallyxDbPath();
    dump.archive = MakeArchiveContext(e, hooks, lib, item);
    int ok = DumpProductDatabase(item.ZipPath, item.Spare, item.Dir, item.JobType, dump);
    if (!ok) {
      Step3(e, c, -1, item);
      item.FileCount = -1;
      Queue(e, item);
      return 1;
    }
    Step3(e, c, 0, item);
    std::string t = s.GetServerTime();
    auto host = plat::winpath::ToHost(item.ZipPath);
    std::error_code ec;
    item.ZipSize = host ? static_cast<int64_t>(std::filesystem::file_size(*host, ec)) : 0;
    if (ec) item.ZipSize = 0;
    item.FileCount = 1;
    try {
      UpdateDetail(c.service, item, t);
    } catch (const std::exception& ex) {
      ReportDbError(e, 11, ex);
    }
    Queue(e, item);
    return 1;
  }

  // Steps 3-4: the newest full run folder and the full-or-incremental decision.
  std::string t = s.GetServerTime();
  try {
    std::string fullDir;
    if (item.RunKind == 0)
      fullDir = c.service.QueryScalar(
          "select max(Dir_PK) FROM BACKUP_START_LOG_DETAIL where   Result=1 and Type='A'  and JobSeq=? and "
          "JobDetailSeq=?",
          {int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
    if (item.RunKind == 1 || item.ForeverYN == 1) {
      ClearHistory(c.history, item);
    } else {
      CheckFullBackup(c.history, item, e.nCycleDay.load(), t, fullDir);
    }
  } catch (const std::exception& ex) {
    ReportDbError(e, 39, ex);
  }

  IncludeSet include = ParseIncludeSet(item.Src_Ext);
  HistoryMap history;
  try {
    history = LoadHistoryMap(c.history, item.JobSeq, item.JobDetailSeq);
  } catch (const std::exception& ex) {
    ReportDbError(e, 9, ex);
  }

  auto lib = Library(hooks);
  auto archiveHost = plat::winpath::ToHost(item.ZipPath);
  auto libraryFailed = [&] {
    Step3(e, c, -1, item);
    item.FileCount = -1;
    Queue(e, item);
    e.WriteLog("7z.dll Load Fail");
    try {
      WriteBackupLog(s, kLogSystem, "7z.dll Load Fail", 1);
    } catch (const std::exception&) {
    }
    SendBackupLogs(s);
    return 0;
  };
  if (!lib || !archiveHost) return libraryFailed();

  std::string pattern = FolderPattern(item.Dir);
  bool recurse = item.Master != 1;
  int kind = CollectionKind(pattern, item.JobType, include);
  const std::string folder = pattern.substr(0, pattern.rfind('\\') + 1);
  const auto hostFolder = plat::winpath::ToHost(folder);
  auto newFiles = std::make_shared<PackList>(folder, hostFolder.value_or(fs::path()));
  bool unchangedMet = false;
  std::vector<UnreadablePath> unreadable;     // folders the scan could not read
  std::vector<UnreadablePath> unreadableFiles;  // files met by the scan that cannot be looked at
  // Each file is looked at as the scan finds it; only new and changed files are kept.
  CollectFiles(
      pattern,
      [&](const CollectedFile& f) {
        // One look at the file gives its stamp (taken before anything of it is read), its item
        // and its file time.
        struct statx sx {};
        std::optional<sz::ArchiveItem> entry;
        if (::statx(AT_FDCWD, f.host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0)
          entry = sz::ItemFromStatx(sx, f.host, std::string());
        if (!entry) {
          // Vanished since the scan: skipped. Still there but not to be looked at: unreadable.
          struct stat st {};
          int err = ::lstat(f.host.c_str(), &st) == 0 ? EIO : errno;
          if (err != ENOENT) unreadableFiles.push_back({f.path, err});
          return;
        }
        const FileStamp stamp{true, static_cast<int64_t>(sx.stx_mtime.tv_sec),
                              static_cast<int64_t>(sx.stx_mtime.tv_nsec), static_cast<int64_t>(sx.stx_size)};
        const int64_t fileTime = FileTimeOfSeconds(sx.stx_mtime.tv_sec);
        const HistoryEntry* h = history.Find(f.path);
        if (h && h->fileTime == fileTime && h->size == static_cast<int64_t>(entry->size)) {
          unchangedMet = true;
          return;
        }
        newFiles->Add(BelowFolder(f.host, *hostFolder), fileTime, stamp, *entry);
      },
      kind, recurse, include, &unreadable);
  history = HistoryMap();
  // The detail's own folder cannot be read: that is a failure, not an empty folder.
  if (!unreadable.empty() && unreadable.front().path == pattern.substr(0, pattern.size() - 3)) {
    std::string text = ReportUnreadable(e, c, item, {unreadable.front()}, true);
    Step3(e, c, -1, item, text);
    item.FileCount = -1;
    Queue(e, item);
    DeleteFolder(plat::winpath::AddBackslash(vo::GetInstallPath()) + "Copy\\Lock");
    return 0;
  }
  unreadable.insert(unreadable.end(), unreadableFiles.begin(), unreadableFiles.end());

  bool packed = false;
  std::string failText;  // why the archive could not be made, when the library says
  std::vector<bool> unread(newFiles->size(), false);  // new files the packing could not read
  // Whether each file read from its own path was still as collected once read (unless written
  // lately); the others are looked at once all is packed. One byte a file, each written once.
  enum : uint8_t { kReadUntold, kReadAsCollected, kReadChanged };
  std::vector<uint8_t> readAs(newFiles->size(), kReadUntold);
  size_t packedFiles = 0;
  if (!newFiles->empty()) {
    ArchiveContext ctx = MakeArchiveContext(e, hooks, lib, item);
    // What can be read is saved; what cannot is named and stays out of the history.
    ctx.keepWithUnreadableFiles = true;
    CArchiveUpdateCallback cb(item.JobType, ctx);
    cb.Init(newFiles);
    cb.SetPassword(item.Password);
    cb.OnRead([&readAs, &newFiles](uint32_t i, const struct stat& st) {
      // A file last written within the second of its read may be written again within that second
      // unseen by the history's whole seconds: that one is looked at again once all is packed.
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      if (i >= readAs.size() || st.st_mtim.tv_sec + 2 > now.tv_sec) return;
      readAs[i] = StampOf(st) == newFiles->Stamp(i) ? kReadAsCollected : kReadChanged;
    });
    sz::ArchiveResult r = cb.UpdateItems(*archiveHost);
    if (r.status == sz::ArchiveStatus::LibraryMissing || r.status == sz::ArchiveStatus::CannotCreate)
      return libraryFailed();
    if (r.hr != sz::S_OK) {
      if (r.hr == sz::E_OUTOFMEMORY) e.WriteLog("필요한 메모리가 할당할 수 없음");
      if (r.status == sz::ArchiveStatus::Cancelled) e.WriteLog("zip cancelled");
      e.WriteLog(plat::Format("zip fail Ret:%d", static_cast<int>(r.hr)));
      if (plat::IsNoSpace(sz::ErrnoFromHResult(r.hr))) {
        failText = plat::Format("%s %s (%s)", kReasonDiskFull, item.ZipPath, r.message);
        e.NoteRunFailure(kReasonDiskFull);
        try {
          WriteErrorLog(c.service, s, failText, item.JobSeq, item.JobDetailSeq);
        } catch (const std::exception& ex) {
          ReportDbError(e, 3, ex);
        }
      }
    } else {
      std::map<std::string, int> failedCodes;
      for (size_t i = 0; i < cb.FailedFiles().size(); ++i) {
        e.WriteLog(plat::Format("7Zip 압축실패:%s", cb.FailedFiles()[i]));
        // The last error of a file is that of its final open (earlier ones may be a copy's).
        failedCodes[cb.FailedFiles()[i]] = i < cb.FailedCodes().size() ? cb.FailedCodes()[i] : EIO;
      }
      for (size_t i = 0; i < newFiles->size() && !failedCodes.empty(); ++i) {
        auto hit = failedCodes.find(newFiles->HostPath(i).string());
        if (hit == failedCodes.end()) continue;
        unread[i] = true;
        unreadable.push_back({newFiles->WindowsPath(i), hit->second});
        failedCodes.erase(hit);
      }
      packedFiles = static_cast<size_t>(std::count(unread.begin(), unread.end(), false));
      // A failure that names no collected file (a copy of one) leaves unknown what the archive
      // lacks: the archive does not count.
      for (const auto& [path, code] : failedCodes) unreadable.push_back({path, code});
      if (!failedCodes.empty()) packedFiles = 0;
      packed = (r.ok() || r.status == sz::ArchiveStatus::UnreadableFiles) && packedFiles > 0;
    }
  }
  std::error_code ec;

  if (newFiles->empty() && !unreadable.empty()) {
    // Nothing new could be read, and some of the folder could not be read at all.
    std::filesystem::remove(*archiveHost, ec);
    std::string text = ReportUnreadable(e, c, item, unreadable, false);
    Step3(e, c, -1, item, text);
    item.FileCount = -1;
    Queue(e, item);
  } else if (newFiles->empty()) {
    // Nothing new or changed (also a missing or empty folder).
    std::filesystem::remove(*archiveHost, ec);
    Step3(e, c, 0, item);
    item.FileCount = 0;
    ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
      auto& slot = m.slots[kUploadSlot];
      slot.state = 1;
      slot.JobSeq = item.JobSeq;
      slot.JobDetailSeq = item.JobDetailSeq;
      slot.percent = 100.0;
    });
    Queue(e, item);
    packed = true;
  } else if (!packed) {
    std::filesystem::remove(*archiveHost, ec);
    std::string text = unreadable.empty() ? failText : ReportUnreadable(e, c, item, unreadable, false);
    Step3(e, c, -1, item, text);
    item.FileCount = -1;
    Queue(e, item);
  } else {
    item.Spare = unchangedMet ? "P" : "A";
    std::string typed = TypedArchivePath(item.ZipPath, item.Spare);
    auto typedHost = plat::winpath::ToHost(typed);
    if (typedHost) std::filesystem::rename(*archiveHost, *typedHost, ec);
    if (!typedHost || ec) {
      std::filesystem::remove(*archiveHost, ec);
      Step3(e, c, -1, item);
      item.FileCount = -1;
      Queue(e, item);
      packed = false;
    } else {
      item.ZipPath = typed;
      // An archive without some of the files is sent (what it holds can be restored), but its
      // step row and the detail's note say it is incomplete, so the run does not count as a success.
      std::string partial = unreadable.empty() ? std::string() : ReportUnreadable(e, c, item, unreadable, false);
      Step3(e, c, partial.empty() ? 0 : -1, item, partial);
      std::string t2 = s.GetServerTime();
      item.ZipSize = static_cast<int64_t>(std::filesystem::file_size(*typedHost, ec));
      item.FileCount = static_cast<int64_t>(packedFiles);
      try {
        UpdateDetail(c.service, item, t2);
      } catch (const std::exception& ex) {
        ReportDbError(e, 11, ex);
      }
      // A file written to since it was looked at may hold more than the archive has: it stays out of
      // the history, so the next run packs it again (a rewrite within the same second at the same
      // size would look unchanged otherwise).
      ArchivedFileList archived;
      for (size_t i = 0; i < newFiles->size(); ++i) {
        if (unread[i]) continue;
        const std::string path = newFiles->WindowsPath(i);
        const bool unchanged = readAs[i] != kReadUntold ? readAs[i] == kReadAsCollected
                                                        : StampOf(newFiles->HostPath(i)) == newFiles->Stamp(i);
        if (newFiles->Stamp(i).ok && unchanged)
          archived.Add(path, newFiles->FileTime(i), static_cast<int64_t>(newFiles->Meta(static_cast<uint32_t>(i)).size));
        else
          e.WriteLog(plat::Format("changed while packed:%s", path));
      }
      // The files are in place before the upload worker can look for them.
      e.AddArchivedFiles({item.StartSeq, item.JobSeq, item.JobDetailSeq}, std::move(archived));
      int64_t gb = (item.ZipSize >> 20) >> 10;
      if (gb > 40 || gb >= e.m_nQuota.load()) {
        try {
          WriteBackupLog(s, kLogBackup,
                         plat::Format("압축파일 크기 %lldGB (%s): 백업 용량 초과로 전송이 취소되었습니다.",
                                      static_cast<long long>(gb), item.ZipPath),
                         0);
        } catch (const std::exception&) {
        }
        std::filesystem::remove(*typedHost, ec);
        Step3(e, c, -1, item);
        item.FileCount = -1;
      }
      Queue(e, item);
    }
  }

  DeleteFolder(plat::winpath::AddBackslash(vo::GetInstallPath()) + "Copy\\Lock");
  return packed ? 1 : 0;
}

}  // namespace steward
