// Synchronisation of the product jobs (Ledgera, Abacor, sub-folder and Tallyx) with the
// products' company lists and folders.
#include <algorithm>
#include <cstdlib>

#include "DataBackup/Vaultory/Syncwright/PlainCopy.h"
#include "DataBackup/Vaultory/Syncwright/ServerList.h"
#include "DataBackup/Vaultory/Syncwright/SyncInternal.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace VaultorySync {
namespace {

// File masks stored in the Src_Ext column of every Ledgera job that InsertNewDrive creates.
constexpr const char* kLedgeraMasks = "*.DBS;*.CLH;*.CLD;*.DAT;*.HDR;*.TXT;*.HLD;";
constexpr const char* kAgtName = "세무대리";
constexpr const char* kEdiName = "e-공단";

// The folder of one company or special area on a drive: drive "C" and folder "0012" give
// C:\HollinDB\Ledgera\0012\. The trailing backslash is part of the stored form.
std::string LedgeraDir(const std::string& drive, const std::string& folder) {
  return drive + ":\\HollinDB\\Ledgera\\" + folder + "\\";
}

// Drive letter of a stored folder in upper case, so that "c:\HollinDB" and "C:\HollinDB" compare
// equal; an empty folder gives an empty drive, which matches no entry in drives.
std::string DriveOf(const std::string& dir) {
  if (dir.empty()) return {};
  return plat::ToUpperAscii(dir.substr(0, 1));
}

// A path that cannot be mapped to the host counts as a missing folder.
bool FolderExistsWin(const std::string& windowsPath) {
  auto host = plat::winpath::ToHost(windowsPath);
  return host && plat::FolderExists(*host);
}

// Company list of one drive's master file. False when it cannot be read (as opposed to read
// and empty).
bool ReadCompanyFile(const std::string& windowsPath, std::map<std::string, std::string>& companies) {
  auto host = plat::winpath::ToHost(windowsPath);
  if (!host || !plat::FileExists(*host)) return false;
  // Declared before the database on purpose: locals are destroyed in reverse order, so the
  // connection is gone before the plain copy and its folder are removed.
  std::optional<PlainCopy> copy;
  std::filesystem::path file = *host;
  if (!IsPlainSqliteFile(file)) {
    copy.emplace(file);
    if (copy->Path().empty()) return false;
    file = copy->Path();
  }
  SQLite::Database db;
  if (db.Open(file.string(), SQLite::OpenMode::ReadOnly, 30000) != 0) return false;
  try {
    SQLite::Table t = db.Query("select CompCd, CompNm from CompT");
    if (t.GoFirst()) {
      do {
        // Codes are brought to four digits, so "12" and "0012" become the same key. Text that does
        // not start with a number becomes "0000".
        std::string code = plat::Format("%04d", std::atoi(t.Get(0).c_str()));
        companies.emplace(code, t.Get(1));  // the first name of a code is kept
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return false;
  }
  return true;
}

// Sub-folder names of a host folder, sorted. nullopt when the folder cannot be listed.
std::optional<std::vector<std::string>> ListFolders(const std::string& windowsFolder) {
  // The two outcomes must stay apart for the callers: an empty list means that the folder was read
  // and has no sub-folders, which lets details be marked deleted, while nullopt means that nothing
  // is known.
  auto host = plat::winpath::ToHost(windowsFolder);
  if (!host || !plat::FolderExists(*host)) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(*host, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code ec2;
    std::string name = it->path().filename().string();
    // A backslash would make the name a path in the stored form (and can lead out of the folder).
    if (name.find('\\') != std::string::npos) continue;
    if (it->is_directory(ec2)) names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; the error is caught here and a partial list is never returned.
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

int ToIntText(const std::string& s) { return std::atoi(s.c_str()); }

// Adds the separator only when the folder lacks one: "D:\Data" and "D:\Data\" both give
// "D:\Data\0001\" for the name "0001".
std::string JoinDir(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name + "\\";
  return folder + "\\" + name + "\\";
}

}  // namespace

// ---------------------------------------------------------------- shared steps

bool CVaultorySync::LoadKindDetails(int kind, KindJobs& out, std::map<int, std::string>* masterFolders,
                                    bool* anyRow) {
  // The inner join returns only jobs that have at least one live detail, so no job in the result
  // has an empty detail map. The callers rely on this when they take dets.begin() without a check.
  // After a failure the result may be partly filled and must not be used.
  out.clear();
  if (anyRow) *anyRow = false;
  SQLite::Database db;
  if (!OpenDb(db)) return false;
  try {
    SQLite::Table t = db.Query(
        "select j.Seq, jd.Seq, jd.JobSeq, jd.Dir, jd.CompCode, jd.CompName, jd.UseYN, jd.SchType, jd.SchTime, "
        "jd.Master, jd.ForeverYN, jd.Del from BACKUP_JOB j inner join BACKUP_JOB_DETAIL jd on jd.JobSeq = j.Seq "
        "where j.Type = ? and j.Del = 0 and jd.Del = 0 order by j.Seq, jd.Seq",
        {int64_t{kind}});
    if (t.GoFirst()) {
      do {
        if (anyRow) *anyRow = true;
        int job = static_cast<int>(t.GetInt64(0));
        JobDetail jd(static_cast<int>(t.GetInt64(1)), static_cast<int>(t.GetInt64(2)), t.Get(3), t.Get(4), t.Get(5),
                     static_cast<int>(t.GetInt64(6)), static_cast<int>(t.GetInt64(7)), t.Get(8),
                     static_cast<int>(t.GetInt64(9)), static_cast<int>(t.GetInt64(10)),
                     static_cast<int>(t.GetInt64(11)), JOBSTATE_NONE);
        // Taken from the rows in Seq order before duplicates of a code are dropped, so the folder
        // can come from a row that does not end up in the result.
        if (masterFolders && jd.Master == 1 && !masterFolders->count(job)) (*masterFolders)[job] = jd.Dir;
        out[job].emplace(jd.CompCode, jd);  // the first row of a code wins
      } while (t.GoNext());
    }
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return false;
  }
  return true;
}

// Stores the pending states of the details. `loaded` is the snapshot taken before the caller
// changed anything; comparing the two shows which fields this run changed, and the remaining
// fields follow the row as it is stored now. Details without a pending state are not touched.
bool CVaultorySync::WriteDetailChanges(KindJobs& kindJobs, const KindJobs& loaded) {
  bool any = false;
  for (const auto& [seq, dets] : kindJobs) {
    for (const auto& [code, d] : dets) any = any || (d.State >= JOBSTATE_NEW && d.State <= JOBSTATE_DELETE);
  }
  // Without changes the database is not opened for writing at all, which is the usual outcome of a
  // repeated run.
  if (!any) return true;
  SQLite::Database db;
  if (!OpenDb(db)) return false;
  // States and numbers are changed in a copy, so that after a failure the caller's maps still hold
  // what they held before.
  KindJobs work = kindJobs;
  try {
    SQLite::InTransaction(db, [&] {
      // The tables were read before this transaction; another program may have written them
      // since. Changes are checked against what is stored now, and only what this run changed
      // is written over it.
      int next = MaxSeqOf(db, "BACKUP_JOB_DETAIL") + 1;
      for (auto& [seq, dets] : work) {
        // A job deleted since the load gets no further writes; its pending details are reset to
        // JOBSTATE_NONE instead.
        bool jobLive = ToIntText(db.QueryScalar("select count(*) from BACKUP_JOB where Seq = ? and Del = 0",
                                                {int64_t{seq}})) > 0;
        for (auto& [code, d] : dets) {
          if (d.State < JOBSTATE_NEW || d.State > JOBSTATE_DELETE) continue;
          if (!jobLive) {
            d.State = JOBSTATE_NONE;
            continue;
          }
          if (d.State == JOBSTATE_NEW) {
            if (ToIntText(db.QueryScalar("select count(*) from BACKUP_JOB_DETAIL where JobSeq = ? and CompCode = ? "
                                         "and Del = 0",
                                         {int64_t{d.JobSeq}, d.CompCode})) > 0) {
              d.State = JOBSTATE_NONE;  // added by another run meanwhile
              continue;
            }
            // Numbers are taken only for rows that are really inserted: with a highest Seq of 41
            // the first new detail gets 42, and a detail skipped above uses none up.
            d.Seq = next++;
          } else {
            SQLite::Table now = db.Query(
                "select CompName, Dir, UseYN, SchType, SchTime, ForeverYN from BACKUP_JOB_DETAIL "
                "where JobSeq = ? and Seq = ? and Del = 0",
                {int64_t{d.JobSeq}, int64_t{d.Seq}});
            if (!now.GoFirst()) {
              d.State = JOBSTATE_NONE;  // removed meanwhile
              continue;
            }
            // Stays null when the snapshot has no such detail; the values of this run are then
            // written unmerged.
            const JobDetail* was = nullptr;
            if (auto j = loaded.find(seq); j != loaded.end()) {
              if (auto w = j->second.find(code); w != j->second.end()) was = &w->second;
            }
            // Three-way merge for updates. Example: the row was loaded with UseYN 1 and this run
            // changed only CompName. If another program has set UseYN to 0 since, d.UseYN still
            // equals the loaded 1, so the stored 0 is taken over and not written back to 1.
            if (d.State == JOBSTATE_UPDATE && was != nullptr) {
              if (d.CompName == was->CompName) d.CompName = now.Get(0);
              if (d.Dir == was->Dir) d.Dir = now.Get(1);
              if (d.UseYN == was->UseYN) d.UseYN = static_cast<int>(now.GetInt64(2));
              if (d.SchType == was->SchType) d.SchType = static_cast<int>(now.GetInt64(3));
              if (d.SchTime == was->SchTime) d.SchTime = now.Get(4);
              if (d.ForeverYN == was->ForeverYN) d.ForeverYN = static_cast<int>(now.GetInt64(5));
            }
          }
          SqlStatement s = d.MakeSQL(d.JobSeq, GetLocalTime());
          if (!s.empty()) db.Exec(s.sql, s.params);
        }
      }
    });
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return false;
  }
  // Reached only after the transaction went through, so the caller sees the new numbers and states
  // only when they are stored.
  kindJobs = std::move(work);
  return true;
}

// ---------------------------------------------------------------- Ledgera

bool CVaultorySync::LoadLedgeraDBInfo(const std::string& productFolder) {
  // Rebuilds two members that SyncLedgeraDB reads afterwards: `drives` holds the companies found
  // per drive, `readDrives` the drives whose answer is complete enough to conclude that a company
  // is gone.
  drives.clear();
  readDrives.clear();
  if (productFolder.empty()) return false;
  auto host = plat::winpath::ToHost(plat::winpath::Join(productFolder, "Setting\\ServerIP.cfg"));
  std::vector<ServerInfo> list;
  bool listRead = host && LoadServerList(*host, list);
  std::set<std::string> read, failed;
  // Runs even when the list was only partly read: companies that were found may still be added,
  // while the empty readDrives prevents deletions.
  for (const ServerInfo& s : list) {
    std::map<std::string, std::string> companies;
    if (!ReadCompanyFile(LedgeraDir(s.drive, "_Def") + "LgrCDATA.DBS", companies)) {
      // One drive can have several entries. If C is listed twice and one master file cannot be
      // read, C is in both sets: its companies are still offered, but it does not enter
      // readDrives.
      failed.insert(s.drive);
      continue;
    }
    read.insert(s.drive);
    // A drive that was read and has no companies stays in `read` but gets no entry in `drives`.
    // Its stored companies can thus be marked deleted, yet no new job is made for it.
    if (companies.empty()) continue;
    auto& target = drives[s.drive];
    // With several entries for one drive, the name from the earlier entry is kept for a code.
    for (auto& [code, name] : companies) target.emplace(code, name);
  }
  // Only a complete server list and a drive whose every entry was read count as an answer.
  if (listRead) {
    for (const auto& d : read) {
      if (!failed.count(d)) readDrives.insert(d);
    }
  }
  return listRead;
}

// Brings the stored Ledgera jobs in line with the product. The stored details are loaded, a
// missing EDI detail is added where its folder exists, stored companies are marked deleted and
// unmarked when the product still lists them, and the result is written once. Drives with
// companies but no job get a job of their own at the end.
bool CVaultorySync::SyncLedgeraDB() {
  DebugTrace("SyncLedgeraDB S");
  std::string exePath;
  ReadStringFromRegistry(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\HollinDBServer", "ExePath", exePath);
  // Without the registered server path there is nothing to synchronise, which counts as success.
  if (exePath.empty()) return true;
  std::string productFolder;
  ReadStringFromRegistry(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Ledgera", "path", productFolder);

  KindJobs ledgera;
  // Without the job database nothing is known about the stored jobs: change nothing.
  if (!LoadKindDetails(JOBTYPE_LEDGERA, ledgera, nullptr, nullptr)) return false;
  // Must be taken before the first change below, since WriteDetailChanges finds this run's changes
  // by comparing with it.
  const KindJobs loaded = ledgera;

  for (auto& [seq, dets] : ledgera) {
    if (dets.count("EDI")) continue;
    // Ends up as the last detail in code order; it lends the new EDI detail its job, drive and
    // schedule.
    const JobDetail* tmpl = nullptr;
    for (const auto& [code, d] : dets) {
      if (code != "EDI") tmpl = &d;
    }
    if (tmpl == nullptr || tmpl->Dir.empty()) continue;
    std::string dir = LedgeraDir(tmpl->Dir.substr(0, 1), "EDI");
    if (FolderExistsWin(dir)) {
      JobDetail edi(-1, tmpl->JobSeq, dir, "EDI", kEdiName, 1, tmpl->SchType, tmpl->SchTime, 0, 0, 0, JOBSTATE_NEW);
      dets.emplace("EDI", edi);
    }
  }

  // The result is not needed here: after a failure readDrives is empty, and the loop below then
  // marks nothing as deleted.
  LoadLedgeraDBInfo(productFolder);

  std::map<int, ScheduleInfo> schedules;
  std::map<int, std::string> jobDrive;
  for (auto& [seq, dets] : ledgera) {
    const JobDetail& first = dets.begin()->second;
    // New companies of a job inherit the schedule of its first detail in code order, and the same
    // detail decides on which drive the job lies.
    schedules[seq] = ScheduleInfo(first.SchType, first.SchTime);
    jobDrive[seq] = DriveOf(first.Dir);
    // Companies are presumed gone only where the product's company list was actually read.
    if (!readDrives.count(jobDrive[seq])) continue;
    // Everything that can vanish is marked deleted first; the next loop takes the mark away from
    // each company still listed. With 0001 and 0002 stored and 0001 and 0003 listed, 0001 ends
    // unchanged, 0002 deleted and 0003 new. The master, AGT and EDI rows are not companies and are
    // never marked.
    for (auto& [code, d] : dets) {
      if (d.Master == 0 && code != "AGT" && code != "EDI") d.State = JOBSTATE_DELETE;
    }
  }

  std::set<std::string> matched;
  for (const auto& [drive, companies] : drives) {
    for (const auto& [code, name] : companies) {
      for (auto& [seq, dets] : ledgera) {
        if (jobDrive[seq] != drive) continue;  // letters compared in one case
        // Remembers that some job covers this drive; drives left out of this set get a new job
        // below.
        matched.insert(drive);
        auto it = dets.find(code);
        if (it == dets.end()) {
          const ScheduleInfo& s = schedules[seq];
          dets.emplace(code, JobDetail(-1, seq, LedgeraDir(drive, code), code, name, 1, s.SchType, s.SchTime, 0, 0, 0,
                                       JOBSTATE_NEW));
        } else if (it->second.CompName != name) {
          // The update state replaces the delete mark, so a renamed company is kept.
          it->second.CompName = name;
          it->second.State = JOBSTATE_UPDATE;
        } else {
          it->second.State = JOBSTATE_NONE;
        }
      }
    }
  }

  bool ok = WriteDetailChanges(ledgera, loaded);
  for (const auto& [drive, companies] : drives) {
    // The call stands before `&& ok` so that it also runs after an earlier failure; one failing
    // drive does not keep the others from getting their job.
    if (!matched.count(drive)) ok = InsertNewDrive(drive) && ok;
  }
  DebugTrace("SyncLedgeraDB E");
  return ok;
}

bool CVaultorySync::InsertNewDrive(const std::string& driveArg) {
  std::string drive = plat::ToUpperAscii(driveArg);
  auto it = drives.find(drive);
  // A drive without known companies gets no job, and that is not an error.
  if (it == drives.end()) return true;
  ScheduleInfo s = ParseSchedule(SelectConfigValue("DEFSCHEDULE"));
  // The number 1 is only a key that ties the job to detailMap[1]; InsertJobs replaces it, and the
  // -1 values of the details, with stored numbers.
  std::vector<Job> jobList{Job(1, plat::Format("Ledgera(%s)", drive), JOBTYPE_LEDGERA, kLedgeraMasks, 1, 0,
                               JOBSTATE_NEW)};
  DetailMap detailMap;
  auto& v = detailMap[1];
  // The _Def folder is the job's only master detail. AGT and EDI are added here without checking
  // that their folders exist.
  v.emplace_back(-1, -1, LedgeraDir(drive, "_Def"), "_Def", "", 1, s.SchType, s.SchTime, 1, 0, 0, JOBSTATE_NEW);
  v.emplace_back(-1, -1, LedgeraDir(drive, "AGT"), "AGT", kAgtName, 1, s.SchType, s.SchTime, 0, 0, 0, JOBSTATE_NEW);
  v.emplace_back(-1, -1, LedgeraDir(drive, "EDI"), "EDI", kEdiName, 1, s.SchType, s.SchTime, 0, 0, 0, JOBSTATE_NEW);
  for (const auto& [code, name] : it->second) {
    v.emplace_back(-1, -1, LedgeraDir(drive, code), code, name, 1, s.SchType, s.SchTime, 0, 0, 0, JOBSTATE_NEW);
  }
  // Another run may have created the drive's job since this one read the tables: a live
  // Ledgera job whose first detail (in code order) lies on the drive.
  auto noJobYet = [&](SQLite::Database& db) {
    // Finds a job's drive by the same rule as SyncLedgeraDB, through the first detail in code
    // order. If the two rules differed, a drive could get a second job.
    return ToIntText(db.QueryScalar(
               "select count(*) from BACKUP_JOB j where j.Type = 0 and j.Del = 0 and upper(substr((select d.Dir "
               "from BACKUP_JOB_DETAIL d where d.JobSeq = j.Seq and d.Del = 0 order by d.CompCode, d.Seq limit 1), "
               "1, 1)) = ?",
               {drive})) == 0;
  };
  // The check is passed along and not made here, because InsertJobs runs it inside the transaction
  // that inserts the job.
  return InsertJobs(jobList, detailMap, noJobYet);
}

// ---------------------------------------------------------------- folder kinds

struct CVaultorySync::FolderKind {
  // Value of the job's Type column that selects the rows.
  int type;
  // With both flags false the kind is the plain sub-folder one.
  bool abacor;
  bool tallyx;
};

bool CVaultorySync::SyncAbacorDB() {
  DebugTrace("SyncAbacorDB S");
  bool ok = SyncFolderKind({JOBTYPE_ABACOR, true, false});
  return ok;
}

bool CVaultorySync::SyncSubFolder() { return SyncFolderKind({JOBTYPE_SUBFOLDER, false, false}); }

bool CVaultorySync::SyncTallyxDB() { return SyncFolderKind({JOBTYPE_TALLYX, false, true}); }

// Common path of the three folder kinds: load the details, find each job's master folder, list its
// sub-folders, mark the details deleted, unmark or add those that have a folder, and write
// everything in one go.
bool CVaultorySync::SyncFolderKind(const FolderKind& kind) {
  KindJobs kindJobs;
  std::map<int, std::string> abacorMasters;
  bool anyRow = false;
  if (!LoadKindDetails(kind.type, kindJobs, &abacorMasters, &anyRow)) return false;
  const KindJobs loaded = kindJobs;
  // No live Abacor row exists at all, so there is nothing to compare; a parked job is looked for
  // instead.
  if (kind.abacor && !anyRow) return ReviveParkedAbacorJob();
  if (kindJobs.empty()) return true;

  std::string tallyxDefault;
  if (kind.tallyx) {
    ReadStringFromRegistry(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Tallyx", "DBPath", tallyxDefault);
  }

  for (auto& [seq, dets] : kindJobs) {
    // The job's master folder: the Abacor job's first master row, else its master detail in
    // code order; a Tallyx job without one uses the product's registered data folder.
    std::string folder;
    if (kind.abacor) {
      auto m = abacorMasters.find(seq);
      if (m != abacorMasters.end()) folder = m->second;
    } else {
      for (const auto& [code, d] : dets) {
        // There is no break, so with several master details the last one in code order decides.
        if (d.Master == 1) folder = d.Dir;
      }
      if (folder.empty() && kind.tallyx) folder = tallyxDefault;
    }
    if (folder.empty()) continue;  // no folder of its own: leave the job alone, never borrow the previous job's

    std::string listed = folder;
    if (kind.tallyx) listed = plat::winpath::AddBackslash(folder) + "DB\\";
    auto names = ListFolders(listed);
    // A folder that cannot be listed (a missing drive, a removed folder) is not an empty one:
    // the job's details are left as they are.
    if (!names) continue;

    const JobDetail& first = dets.begin()->second;
    ScheduleInfo schedule(first.SchType, first.SchTime);
    // A folder that was listed and is empty leaves all these marks standing, so every detail that
    // is not exempt is deleted. Master rows and Abacor's AGT row do not stand for a listed
    // sub-folder and are spared.
    for (auto& [code, d] : dets) {
      bool exempt = d.Master == 1 || (kind.abacor && code == "AGT");
      if (!exempt) d.State = JOBSTATE_DELETE;
    }

    for (const std::string& name : *names) {
      std::string code;
      if (kind.abacor) {
        // Company folders have exactly four digits: "0012" is taken, "12" and "backup" are not.
        // The length test is needed because IsDigit accepts an empty text.
        if (name.size() != 4 || !IsDigit(name)) continue;
        code = plat::Format("%04d", std::atoi(name.c_str()));
      } else if (kind.tallyx) {
        // The server's own folders, compared with exact case. A detail stored under one of these
        // names keeps its delete mark.
        static const char* const kSystem[] = {"log", "mysql", "performance_schema", "test", "tmp"};
        if (std::find(std::begin(kSystem), std::end(kSystem), name) != std::end(kSystem)) continue;
        if (!IsTallyxDatabaseName(name)) {
          // Not offered as a database; a detail that already names it is left as it is.
          SyncLog("Tallyx database folder not taken (not a database name): " + listed + name);
          auto it = dets.find(name);
          // Only the delete mark set above is taken back; the detail is neither changed nor newly
          // added.
          if (it != dets.end() && it->second.State == JOBSTATE_DELETE) it->second.State = JOBSTATE_NONE;
          continue;
        }
        code = name;
      } else {
        code = name;
      }
      std::string dir = JoinDir(folder, code);
      auto it = dets.find(code);
      if (it == dets.end()) {
        dets.emplace(code, JobDetail(-1, seq, dir, code, "", 1, schedule.SchType, schedule.SchTime, 0, 0, 0,
                                     JOBSTATE_NEW));
      } else if (kind.abacor && it->second.Dir != dir && it->second.Master == 0) {
        it->second.Dir = dir;
        it->second.State = JOBSTATE_UPDATE;
      } else {
        it->second.State = JOBSTATE_NONE;
      }
    }
  }

  bool ok = WriteDetailChanges(kindJobs, loaded);
  if (kind.abacor) DebugTrace("SyncAbacorDB E");
  return ok;
}

// Brings back the newest parked Abacor job (Del = 1) as a new live job with fresh numbers. The
// whole exchange runs in one transaction, so that copy and parked original change together.
// Finding nothing to revive is a success.
bool CVaultorySync::ReviveParkedAbacorJob() {
  SQLite::Database db;
  if (!OpenDb(db)) return false;
  try {
    SQLite::InTransaction(db, [&] {
      SQLite::Table parked = db.Query(
          "select Seq, JobName, Type, Src_Ext, UseYN, Del, LastDt from BACKUP_JOB where Seq = "
          "(select max(Seq) from BACKUP_JOB where Type = 1 and Del = 1)");
      if (!parked.GoFirst()) return;
      int parkedSeq = static_cast<int>(parked.GetInt64(0));
      std::string lastDt = parked.Get(6);
      // Revive only together with a Ledgera job parked by the same rebuild (the same stamp).
      std::string gate =
          db.QueryScalar("select count(*) from BACKUP_JOB where LastDt = ? and Type = 0 and Del = 1", {lastDt});
      if (std::atoi(gate.c_str()) == 0) return;

      int newSeq = MaxSeqOf(db, "BACKUP_JOB") + 1;
      db.Exec("insert into BACKUP_JOB (Seq, JobName, Type, Src_Ext, UseYN, Del, LastDt) values (?, ?, ?, ?, ?, 0, ?)",
              {int64_t{newSeq}, parked.Get(1), parked.GetInt64(2), parked.Get(3), parked.GetInt64(4), lastDt});
      // The value 2 takes the old row out of the search above, so the same parked job is not
      // revived a second time.
      db.Exec("update BACKUP_JOB set Del = 2 where Seq = ?", {int64_t{parkedSeq}});

      // Details the user had deleted stay deleted.
      SQLite::Table rows = db.Query(
          "select JobSeq, Seq, Dir, CompCode, CompName, UseYN, SchTime, SchType, Master, ForeverYN, Del, Memo, "
          "LastDt from BACKUP_JOB_DETAIL where JobSeq = ? and (Del is null or Del <> 2) order by Seq",
          {int64_t{parkedSeq}});
      int next = MaxSeqOf(db, "BACKUP_JOB_DETAIL") + 1;
      if (rows.GoFirst()) {
        do {
          // The copies are written with Del 0, whatever mark the parked rows carried, and point to
          // the new job. Memo keeps the difference between NULL and an empty text.
          db.Exec("insert into BACKUP_JOB_DETAIL (Seq, JobSeq, Dir, CompCode, CompName, UseYN, SchTime, SchType, "
                  "Master, ForeverYN, Del, Memo, LastDt) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                  {int64_t{next++}, int64_t{newSeq}, rows.Get(2), rows.Get(3), rows.Get(4), rows.GetInt64(5),
                   rows.Get(6), rows.GetInt64(7), rows.GetInt64(8), rows.GetInt64(9),
                   rows.IsNull(11) ? SQLite::Value{nullptr} : SQLite::Value{rows.Get(11)}, rows.Get(12)});
        } while (rows.GoNext());
      }
    });
  } catch (const std::exception& e) {
    DebugTrace(e.what());
    return false;
  }
  return true;
}

}  // namespace VaultorySync
