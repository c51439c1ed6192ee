// The restore worker: downloads, unpacking in archive-name order, database fix-ups, records and
// the end messages. Runs on the manager's worker thread with a connection of its own.
#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/restore/RestoreFolders.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "DataBackup/Steward/restore/RestoreUnpack.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "common/FileLog.h"
#include "libs/SevenZip/Library.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winpath.h"

namespace steward {
namespace fs = std::filesystem;

namespace {

constexpr int kDbErrorWorker = 62;  // place of ReportDbError

std::string LowerExtension(const std::string& name) {
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("\\/");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  std::string e = name.substr(dot);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

bool EndsWithNoCase(const std::string& s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// Whether a file begins as a plain SQLite database does.
bool HasPlainDatabaseHeader(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  char head[15] = {};
  f.read(head, sizeof head);
  return f.gcount() == 15 && std::string_view(head, 15) == "SQLite format 3";
}

// The product's master database tells whether restored company databases are kept encrypted.
bool ProductKeepsDatabasesEncrypted() {
  std::string ledgera = GetLedgeraPath();
  if (ledgera.size() < 2 || ledgera[1] != ':') return true;
  auto master = plat::winpath::ToHost(ledgera.substr(0, 2) + "\\HollinDB\\Ledgera\\_Def\\LgrCDATA.DBS");
  if (!master || !plat::FileExists(*master)) return true;
  return !HasPlainDatabaseHeader(*master);
}

}  // namespace

void RestoreManager::ThreadWork() {
  AgentSession& session = *m_pSession;
  std::vector<std::pair<int32_t, RestoreItem>> items;
  {
    std::lock_guard lock(m_itemsLock);
    items.assign(m_mapRestore.begin(), m_mapRestore.end());
  }
  const int32_t restoreSeq = m_nRestoreSeq.load();
  const int n = static_cast<int>(items.size());
  int c = 0;
  bool failed = false;
  bool cancelled = false;
  bool restored = false;
  std::vector<RestoreItem> downloaded;
  std::string restoreFolder;  // R (Windows form)
  std::optional<fs::path> restoreHost;            // R by its name, to show it
  std::optional<NewRestoreFolder> restoreDir;     // R, held open
  fs::path work;                                  // R through its handle: everything is written there
  std::optional<plat::OwnFolder> downloadFolder;  // B\restore\down, held open
  std::optional<fs::path> downloadHost;           // the same through the open handle
  auto progress = [&](int steps) { PostProgress(static_cast<int>(std::floor(steps * 100.0 / (3.0 * n)))); };
  auto removeR = [&] {
    if (restoreDir) restoreDir->folder.Remove();
  };
  // A path below R as the user knows it.
  auto shown = [&](const fs::path& p) {
    return restoreHost ? (*restoreHost / p.lexically_relative(work)).string() : p.string();
  };
  // A folder of the restore that cannot be had: the user is told of a full disk or of the folder.
  auto folderRefused = [&](const std::string& folder, const std::string& why) {
    m_failReasons.Add(TellsOfDiskFull(why) ? kReasonDiskFull : kReasonRestoreFolder);
    return std::runtime_error(folder + " refused: " + why);
  };

  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    RestoreFolders folders = RestoreFolders::Read(db);
    CreateDirectoryChain(folders.base);
    std::string refused;
    downloadFolder = folders.OpenDownloadFolder(true, &refused);
    if (!downloadFolder) throw folderRefused("download folder", refused);
    downloadHost = downloadFolder->Path();
    LogLine(fmt::format("RestoreThreadWork start size:{}", n));

    // ---- downloads, in the order of the request ----
    for (auto& [pos, item] : items) {
      if (m_bCancel.load()) break;  // no further archive is fetched after a stop, only to be thrown away
      session.SetRestoreState(1, item.RestoreSeq);
      // The local name and the blob name come from the records; a name that is no plain file
      // name is never used as a path.
      bool safeNames = plat::IsSafeComponent(item.ZipFileName) && plat::IsSafeComponent(item.Dir_PK);
      std::string local = (*downloadHost / item.ZipFileName).string();
      std::string why;
      const char* reason = kReasonDamagedArchive;  // told to the user when this fails the restore
      bool ok = false;
      if (!safeNames) {
        why = "archive or folder name is not a plain name";
      } else if (!session.DownloadFile(item.Dir_PK + "/" + item.ZipFileName, local, pos, m_hAgentWnd)) {
        why = session.GetLastError();
        reason = TellsOfDiskFull(why) ? kReasonDiskFull : kReasonCloudDownload;
      } else {
        std::error_code ec;
        auto size = fs::file_size(*downloadHost / item.ZipFileName, ec);
        if (ec) {
          why = "downloaded file is missing: " + ec.message();
        } else if (size == 0) {
          why = "downloaded file is 0 bytes long";
        } else if (item.ZipSize > 0 && static_cast<int64_t>(size) != item.ZipSize) {
          why = fmt::format("downloaded file has {} bytes, the record says {}", size, item.ZipSize);
        } else {
          ok = true;
        }
      }
      if (ok) {
        item.LocalFile = folders.downloadFolder + item.ZipFileName;  // as the user knows it
        downloaded.push_back(item);
        WriteRestoreTransactionLog(item, 5, 1, "");
      } else if (item.Type == "M") {
        std::string text = fmt::sprintf("[RestoreThreadWork] ReceiveFile False Dir:%s,FileName:%s, Ret:%s but M True",
                                        item.Dir_PK, item.ZipFileName, why);
        WriteRestoreErrorLog(text, 0, 0);
        WriteRestoreTransactionLog(item, 5, 1, "");
        LogLine(text);
      } else {
        WriteRestoreErrorLog(fmt::sprintf("[RestoreThreadWork] ReceiveFile False Dir:%s,FileName:%s, Ret:%s",
                                          item.Dir_PK, item.ZipFileName, why),
                             0, 0);
        m_failReasons.Add(reason);
        failed = true;
        break;
      }
      progress(++c);
    }
    if (m_bCancel.load()) {
      cancelled = true;
      downloaded.clear();
    }
    if (!failed && !cancelled && !downloaded.empty()) {
      // Oldest archive of a detail first: the names begin with JobSeq, JobDetailSeq and the time.
      std::stable_sort(downloaded.begin(), downloaded.end(),
                       [](const RestoreItem& a, const RestoreItem& b) { return a.LocalFile < b.LocalFile; });
      std::string refused;
      restoreDir = folders.MakeRestoreFolder(session.GetServerTimeLabel(), restoreSeq, &refused);
      if (!restoreDir) throw folderRefused("restore folder", refused);
      restoreFolder = restoreDir->windowsPath;
      restoreHost = restoreDir->hostPath;
      work = restoreDir->folder.Path();
      {
        std::lock_guard lock(m_itemsLock);
        m_strRestoreFolder = restoreFolder;
      }
      std::shared_ptr<const sz::Library> sevenZip = m_options.sevenZip;
      std::string libError;
      PathList listA;  // below R
      std::vector<fs::path> listB;
      const std::string lower = session.GetArchivePassword(1);
      const std::string upper = session.GetArchivePassword(0);

      // ---- unpacking ----
      for (RestoreItem& item : downloaded) {
        if (m_bCancel.load()) {
          cancelled = true;
          break;
        }
        const bool tallyx = item.JobType == 4;
        const bool driveLetter = item.Drive.size() == 1 && plat::IsSafeComponent(item.Drive);
        fs::path targetHost = tallyx || !driveLetter ? work : work / item.Drive;
        plat::CreateFolderChain(targetHost);
        WriteRestoreTransactionLog(item, 2, 0, "");
        SQLite::InTransaction(db, [&] {
          std::string max = db.QueryScalar("select max(Seq) FROM RESTORE_START_LOG_DETAIL");
          int64_t seq = (max.empty() ? 0 : std::stoll(max)) + 1;
          db.Exec("insert  into RESTORE_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,ZipSize,Dir_PK,ZipFileName)"
                  " values (?,?,?,?,?,?,?)",
                  {seq, int64_t{restoreSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}, item.ZipSize,
                   item.Dir_PK, item.ZipFileName});
        });
        session.SetRestoreState(1, restoreSeq);

        fs::path localHost = *downloadHost / item.ZipFileName;
        UnpackControl control;
        control.cancel = &m_bCancel;
        const bool zip = item.ZipFileName.size() > 4 && item.ZipFileName.ends_with(".zip");
        const int32_t key = zip ? item.Seq : item.TickedSeq;
        // The block is opened for every write: written when the tenth of a percent moves, not at
        // every file of the archive.
        double shown = -1;
        control.progress = [&, key](uint64_t done, uint64_t total) {
          const double tenths = std::floor(ProgressPercent(static_cast<double>(done), static_cast<double>(total)) * 10);
          if (tenths == shown) return;
          shown = tenths;
          ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
            auto& slot = m.slots[kExtractSlot];
            slot.state = 1;
            slot.JobSeq = item.JobSeq;
            slot.JobDetailSeq = item.JobDetailSeq;
            slot.key = key;
            slot.percent = ProgressPercent(static_cast<double>(done), static_cast<double>(total));
          });
        };
        UnpackResult r;
        if (tallyx) {
          // A dump archive is kept as it is, under its own name.
          std::error_code ec;
          if (fs::file_size(localHost, ec) == 0 || ec) {
            r.status = UnpackStatus::Empty;
            r.message = "dump archive is 0 bytes long";
          } else if (!plat::CopyFileOverwrite(localHost, targetHost / item.ZipFileName)) {
            r.status = UnpackStatus::Failed;
            r.message = std::string("dump archive cannot be copied into the restore folder: ") + std::strerror(errno);
          } else {
            fs::remove(localHost, ec);
          }
        } else if (zip) {
          r = UnpackZip(localHost, targetHost, lower, control);
        } else {
          if (!sevenZip && libError.empty()) {
            sevenZip = sz::Library::LoadConfigured(&libError);
            if (!sevenZip && libError.empty()) libError = "the 7-Zip library cannot be loaded";
          }
          if (!sevenZip) {
            r.status = UnpackStatus::Failed;
            r.message = libError;
          } else {
            r = Unpack7z(sevenZip, localHost, targetHost, lower, upper, control);
          }
        }
        WriteRestoreTransactionLog(item, 3, r.ok() ? 1 : -1, "");
        if (r.status == UnpackStatus::Cancelled || (!r.ok() && m_bCancel.load())) {
          cancelled = true;
          break;
        }
        if (!r.ok()) {
          // The ZIP library's failure on an entry is told by its description, any other by the file.
          WriteRestoreErrorLog(r.zipEntryError ? "압축해제:" + r.message
                                               : "복원시 압축해제 실패 파이이름:" + item.LocalFile + " (" + r.message + ")",
                               0, 0);
          m_failReasons.Add(TellsOfDiskFull(r.message)                    ? kReasonDiskFull
                            : r.status == UnpackStatus::WrongPassword ? kReasonWrongPassword
                                                                      : kReasonDamagedArchive);
          failed = true;
          break;
        }
        std::string below = targetHost.lexically_relative(work).string();
        if (below == ".") below.clear();
        for (size_t i = 0; i < r.written.size(); ++i) {
          const std::string key = below.empty() ? std::string(r.written[i]) : below + "/" + std::string(r.written[i]);
          if (!listA.Add(key)) continue;
          if (EndsWithNoCase(key, ".dbs-wal")) {
            std::string s = (work / key).string();
            listB.emplace_back(s.substr(0, s.size() - 4));
          }
        }
        progress(++c);
      }

      // ---- database fix-ups ----
      if (!failed && !cancelled) {
        for (const auto& b : listB) {
          if (!plat::FileExists(b)) continue;
          std::error_code ec;
          fs::remove(b.string() + "-shm", ec);
          fs::remove(b.string() + "-wal", ec);
        }
        const bool encrypted = ProductKeepsDatabasesEncrypted();
        const size_t m = listA.size();
        size_t k = 0;
        int posted = -1;
        for (size_t i = 0; i < m; ++i) {
          const std::string_view key = listA[i];
          std::string ext = LowerExtension(std::string(key));
          const fs::path a = work / key;
          // A database already in the wanted form (packed as the product keeps it) stays as it is.
          if ((ext == ".org" || ext == ".dbs") && key.find("Hollin") != std::string_view::npos &&
              plat::FileExists(a) && HasPlainDatabaseHeader(a) == encrypted) {
            if (encrypted) {
              if (!SQLite::EncryptDB(a.string())) {
                WriteRestoreErrorLog("EncryptDB Error:" + shown(a), 0, 0);
                failed = true;
                break;
              }
            } else if (!SQLite::DecryptDB(a.string())) {
              WriteRestoreErrorLog("DecryptDB Error:" + shown(a), 0, 0);
            }
          }
          ++k;
          const int percent = static_cast<int>(std::floor(static_cast<double>(k) / m / 3 * 100 + 66));
          if (percent != posted) PostProgress(posted = percent);
        }
      }

      // ---- results ----
      if (m_bCancel.load()) cancelled = true;
      if (!failed && !cancelled && restoreDir->isPrivate && !restoreDir->folder.MakePrivate()) {
        WriteRestoreErrorLog("restore folder cannot be made private: " + restoreFolder, 0, 0);
        m_failReasons.Add(kReasonRestoreFolder);
        failed = true;
      }
      if (!failed && !cancelled && !restoreDir->folder.StillNamed()) {
        // Moved or replaced under its name while it was filled: not where the user would look.
        WriteRestoreErrorLog("restore folder was moved or replaced: " + restoreFolder, 0, 0);
        m_failReasons.Add(kReasonRestoreFolder);
        failed = true;
      }
      if (failed || cancelled) {
        removeR();
      } else if (RecordSuccess(db, restoreSeq)) {
        restored = true;
        if (!session.FinishRestore(Items()))
          WriteRestoreErrorLog("BeforeDownLoad False Ret:s" + session.GetLastError(), 0, 0);
      } else {
        cancelled = true;
        removeR();
      }
    }
  } catch (const SQLite::Exception& e) {
    ReportDbError(session, m_hAgentWnd, kDbErrorWorker, e);
    m_failReasons.Add(IsDiskFull(e) ? kReasonDiskFull : kReasonDatabase);
    failed = true;
    restored = false;
    removeR();
  } catch (const std::exception& e) {
    LogLine(std::string("RestoreThreadWork: ") + e.what());
    WriteRestoreErrorLog(std::string("RestoreThreadWork: ") + e.what(), 0, 0);
    if (TellsOfDiskFull(e.what())) m_failReasons.Add(kReasonDiskFull);
    failed = true;
    restored = false;
    removeR();
  }
  if (m_bCancel.load() && !restored) cancelled = true;

  // ---- end: every path arrives here ----
  m_ending.store(true);
  if (restoreDir) NotePartialRestore({});  // removed, or whole
  SetSlots(0);
  RestoreItem marker;
  marker.RestoreSeq = restoreSeq;
  WriteRestoreTransactionLog(marker, 8, restored ? 1 : -1, "");
  PostProgress(100);
  if (restored && restoreHost) {
    LogLine("복원 폴더 열기: " + restoreFolder);
    if (m_options.openFolder) {
      m_options.openFolder(restoreHost->string());
    } else {
      plat::OpenWithDesktop(restoreHost->string());
    }
  }
  if (downloadFolder && downloadFolder->Remove()) NoteDownloadFolder({});
  session.SetRestoreState(0, 0);
  // What the unpacking took goes back to the system now, not at the next tick.
  plat::ReleaseFreeMemory();
  const RestoreOutcome outcome =
      restored ? RestoreOutcome::Done : cancelled ? RestoreOutcome::Cancelled : RestoreOutcome::Failed;
  m_outcome.store(outcome);
  // The manager takes a new request from here on; the window may start one on the message.
  m_running.store(false);
  PostToBoth(outcome == RestoreOutcome::Done        ? kMsgRestoreEnd
             : outcome == RestoreOutcome::Cancelled ? kMsgRestoreCancel
                                                    : kMsgRestoreFail,
             static_cast<uint64_t>(restoreSeq));
}

}  // namespace steward
