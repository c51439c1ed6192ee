/*
 * Keeps the job page's working copy of jobs and their company details, and checks and builds new
 * jobs. Load fills jobs_, details_ and edits_, where edits_ holds one record per job with the
 * schedule, permanent flag and shortened root the page shows. The setters change jobs_ or edits_
 * and raise dirty_; nothing reaches the stored jobs until Save copies the edit records over the
 * details and writes both. After a successful Save everything is rebuilt from the database.
 * CompanySelection edits a separate copy of one job's details.
 */
#include "DataBackup/Vaultory/model/JobManagerModel.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace vaultory {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Longer text passes unchanged, and an empty string becomes "00".
std::string Pad2(const std::string& s) { return s.size() >= 2 ? s : std::string(2 - s.size(), '0') + s; }

const JobDetail& EmptyDetail() {
  static const JobDetail empty;
  return empty;
}

// Sub-folder names of a Windows-form folder, in the order the file system lists them.
std::vector<std::string> SubFolders(const std::string& windowsFolder) {
  std::vector<std::string> out;
  auto host = plat::winpath::ToHost(windowsFolder);
  if (!host) return out;
  std::error_code ec;
  // The error_code overloads keep an unreadable folder from throwing: the loop stops and returns
  // the names found so far. An error on one entry skips just that entry, since increment sets ec
  // anew.
  for (std::filesystem::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) out.push_back(it->path().filename().string());
  }
  return out;
}

bool IsFolder(const std::string& windowsPath) {
  auto host = plat::winpath::ToHost(windowsPath);
  std::error_code ec;
  return host && std::filesystem::is_directory(*host, ec);
}

// A folder this user can list: one it cannot would be backed up as empty.
bool CanListFolder(const std::string& windowsPath) {
  auto host = plat::winpath::ToHost(windowsPath);
  std::error_code ec;
  // Opening the iterator is the test itself, because is_directory can succeed on a folder whose
  // contents cannot be read.
  std::filesystem::directory_iterator it(host.value_or(""), ec);
  return host && !ec;
}

bool IsFile(const std::string& windowsPath) {
  auto host = plat::winpath::ToHost(windowsPath);
  std::error_code ec;
  return host && std::filesystem::is_regular_file(*host, ec);
}

}  // namespace

// Type 1 cuts before its marker, types 0 and 4 after theirs: "C:\RUX_DB\DATA\0001\" gives
// "C:\RUX_DB" for type 1, and "D:\Tallyx\DB\shop\" gives "D:\Tallyx\DB" for type 4. Upper changes
// bytes one for one, so the offset found in its copy fits dir. Other types, or a path without the
// marker, come back unchanged.
std::string CutRootPath(int type, const std::string& dir) {
  const char* marker = type == 0 ? "\\LEDGERA" : type == 1 ? "\\DATA" : type == 4 ? "\\DB" : nullptr;
  if (marker == nullptr) return dir;
  size_t at = Upper(dir).find(marker);
  if (at == std::string::npos) return dir;
  return type == 1 ? dir.substr(0, at) : dir.substr(0, at + std::char_traits<char>::length(marker));
}

std::string CompanyCountText(const std::vector<JobDetail>& details) {
  int all = 0, used = 0;
  for (const JobDetail& d : details) {
    // Master records stand for no company and are left out of both counts.
    if (d.Master != 0) continue;
    ++all;
    if (d.UseYN != 0) ++used;
  }
  return plat::Format("총 %d개의 회사 중 %d개를 백업하고 있습니다.", all, used);
}

// Empty text passes, so a field can be cleared while typing. The range is not checked here: "99"
// passes too.
bool AcceptTimePart(const std::string& text) {
  return text.size() <= 2 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "9" and "5" give "0905"; empty parts become "00".
std::string JoinSchTime(const std::string& hour, const std::string& minute) { return Pad2(hour) + Pad2(minute); }

std::string StoredSchTime(const std::string& schTime) {
  // Midnight entered as hour 24 is stored as hour 00: "2430" becomes "0030".
  if (schTime.rfind("24", 0) == 0) return "00" + schTime.substr(2);
  return schTime;
}

std::string ScheduleLogText(bool on, const std::string& compName) {
  return plat::Format(on ? "[%s] 스케줄백업 체크" : "[%s] 스케줄백업 해제", compName);
}

// ---------------------------------------------------------------- the page

void JobManagerModel::Load(VaultorySync::CVaultorySync& db) {
  db.LoadJobInfoFromDB();
  RebuildEdits(db);
}

// Discards all unsaved edits. The first detail stands for the whole job, since Save gives all
// details of a job the same schedule; a job without details gets no record.
void JobManagerModel::RebuildEdits(VaultorySync::CVaultorySync& db) {
  db.LoadJobAndJobDetail(jobs_, details_);
  edits_.clear();
  for (const Job& job : jobs_) {
    auto d = details_.find(job.Seq);
    if (d == details_.end() || d->second.empty()) continue;
    JobDetail edit = d->second.front();
    edit.Dir = CutRootPath(job.Type, edit.Dir);
    edits_[job.Seq] = edit;
  }
  dirty_ = false;
}

const std::vector<JobDetail>& JobManagerModel::DetailsOf(int row) const {
  // The static empty vector keeps the returned reference valid for a job without details. row
  // itself must be valid, as it is not checked.
  static const std::vector<JobDetail> none;
  auto it = details_.find(jobs_[row].Seq);
  return it == details_.end() ? none : it->second;
}

const JobDetail& JobManagerModel::EditOf(int row) const {
  auto it = edits_.find(jobs_[row].Seq);
  return it == edits_.end() ? EmptyDetail() : it->second;
}

JobEditorView JobManagerModel::View(int row) const {
  JobEditorView v;
  const Job& job = jobs_[row];
  const JobDetail& edit = EditOf(row);
  v.name = job.JobName;
  if (job.Type >= 0 && job.Type <= 3) v.kindEntry = job.Type;
  v.companies = job.Type != 2;
  if (v.companies) v.companyText = CompanyCountText(DetailsOf(row));
  v.root = edit.Dir;
  v.masks = job.Src_Ext;
  v.masksEnabled = job.Type != 0;
  v.scheduleOn = edit.SchType > 0;
  // SchType 0 means off and n > 0 means list entry n - 1, so -1 leaves no entry chosen.
  v.scheduleEntry = v.scheduleOn ? edit.SchType - 1 : -1;
  // SchTime is hour then minute: "0930" shows as "09" and "30". Short text gives short or empty
  // parts.
  v.hour = edit.SchTime.substr(0, std::min<size_t>(2, edit.SchTime.size()));
  v.minute = edit.SchTime.size() > 2 ? edit.SchTime.substr(2, 2) : std::string();
  v.forever = edit.ForeverYN != 0;
  return v;
}

// Like the other setters, returns true only for a real change, so writing the shown text back into
// a field does not raise dirty_.
bool JobManagerModel::SetName(int row, const std::string& text) {
  if (row < 0 || row >= Count() || jobs_[row].JobName == text) return false;
  jobs_[row].JobName = text;
  return dirty_ = true;
}

bool JobManagerModel::SetMasks(int row, const std::string& text) {
  if (row < 0 || row >= Count() || jobs_[row].Src_Ext == text) return false;
  jobs_[row].Src_Ext = text;
  return dirty_ = true;
}

bool JobManagerModel::SetHour(int row, const std::string& text) {
  if (row < 0 || row >= Count() || !AcceptTimePart(text)) return false;
  // operator[] creates a blank record when the job has none, so the edit is kept.
  JobDetail& edit = edits_[jobs_[row].Seq];
  std::string minute = edit.SchTime.size() > 2 ? edit.SchTime.substr(2, 2) : std::string();
  // Only the hour is replaced: "0930" with "7" becomes "0730".
  std::string time = JoinSchTime(text, minute);
  if (time == edit.SchTime) return false;
  edit.SchTime = time;
  return dirty_ = true;
}

bool JobManagerModel::SetMinute(int row, const std::string& text) {
  if (row < 0 || row >= Count() || !AcceptTimePart(text)) return false;
  JobDetail& edit = edits_[jobs_[row].Seq];
  std::string time = JoinSchTime(edit.SchTime.substr(0, std::min<size_t>(2, edit.SchTime.size())), text);
  if (time == edit.SchTime) return false;
  edit.SchTime = time;
  return dirty_ = true;
}

bool JobManagerModel::SetScheduleEntry(int row, int entry) {
  if (row < 0 || row >= Count() || entry < 0) return false;
  JobDetail& edit = edits_[jobs_[row].Seq];
  if (edit.SchType == entry + 1) return false;
  edit.SchType = entry + 1;
  return dirty_ = true;
}

bool JobManagerModel::SetForever(int row, bool on) {
  if (row < 0 || row >= Count()) return false;
  JobDetail& edit = edits_[jobs_[row].Seq];
  if ((edit.ForeverYN != 0) == on) return false;
  edit.ForeverYN = on ? 1 : 0;
  return dirty_ = true;
}

// Switching on always picks SchType 2, the second entry, whatever was set before; the time is
// kept. Unlike the setters it does not check row, which must be valid.
ScheduleLog JobManagerModel::SwitchSchedule(int row, bool on) {
  JobDetail& edit = edits_[jobs_[row].Seq];
  edit.SchType = on ? 2 : 0;
  dirty_ = true;
  return {ScheduleLogText(on, edit.CompName)};
}

std::optional<std::string> JobManagerModel::DeleteRefusal(int row) const {
  if (jobs_[row].Type == 0) return std::string("Ledgera 작업은 삭제할 수 없습니다.");
  return std::nullopt;
}

std::string JobManagerModel::DeleteQuestion(int row) const {
  return plat::Format("선택하신 작업('%s')을 삭제하시겠습니까?", jobs_[row].JobName);
}

// Returns the row to select next. Deleting the last of three jobs (row 2) gives min(2, 1) = 1, an
// emptied list gives -1, and a refused deletion gives row back.
int JobManagerModel::Delete(int row) {
  if (row < 0 || row >= Count() || DeleteRefusal(row)) return row;
  // Seq is copied before the erase, because the details and the edit record are found by it
  // afterwards.
  int seq = jobs_[row].Seq;
  jobs_.erase(jobs_.begin() + row);
  details_.erase(seq);
  edits_.erase(seq);
  dirty_ = true;
  if (jobs_.empty()) return -1;
  return std::min(row, Count() - 1);
}

int JobManagerModel::Add(VaultorySync::CVaultorySync& db, Job job, const JobDetail& detail) {
  // The number comes first: the details and both maps are keyed by it.
  job.Seq = db.GetNewJobSeq();
  job.State = VaultorySync::JOBSTATE_NEW;
  std::vector<JobDetail> details = AddJobDetails(job.Type, job.Seq, detail);
  // AddJobDetails can return nothing, for example for a type 4 folder without matching databases;
  // the entered detail then serves as the edit record.
  JobDetail edit = details.empty() ? detail : details.front();
  edit.JobSeq = job.Seq;
  // The first detail of type 1 already ends in "\DATA\", so the shown root is taken from the
  // entered folder instead.
  edit.Dir = job.Type == 1 ? CutRootPath(1, detail.Dir) : detail.Dir;
  edit.SchType = detail.SchType;
  edit.SchTime = detail.SchTime;
  edit.ForeverYN = detail.ForeverYN;
  details_[job.Seq] = std::move(details);
  edits_[job.Seq] = edit;
  // The move comes last because job.Seq is still read above.
  jobs_.push_back(std::move(job));
  dirty_ = true;
  return Count() - 1;
}

// The edit record stays as it is; Save puts its schedule and permanent flag on the new details
// too.
void JobManagerModel::SetDetails(int row, std::vector<JobDetail> details) {
  details_[jobs_[row].Seq] = std::move(details);
  dirty_ = true;
}

bool JobManagerModel::Save(VaultorySync::CVaultorySync& db) {
  for (const auto& [seq, edit] : edits_) {
    auto d = details_.find(seq);
    if (d == details_.end()) continue;
    for (JobDetail& jd : d->second) {
      // Only the schedule and the permanent flag are copied. Dir must not be: the edit record
      // holds the shortened root, which would overwrite each company's own folder.
      jd.SchType = edit.SchType;
      jd.SchTime = StoredSchTime(edit.SchTime);
      jd.ForeverYN = edit.ForeverYN;
    }
  }
  // On failure the edits and dirty_ remain, so Save can be called again; copying the same values
  // twice changes nothing.
  if (!db.SaveJobAndJobDetail(jobs_, details_)) return false;
  // New jobs have their stored numbers now: the edit records follow the stored details.
  RebuildEdits(db);
  return true;
}

// Expands one entered folder into the records to back up. Types 1 and 3 start with a master record
// for the folder and add one per sub-folder, type 4 adds only database folders, and other types
// keep the single entered record. Add uses the first record as the basis of the job's edit record,
// so the order matters.
std::vector<JobDetail> AddJobDetails(int type, int jobSeq, const JobDetail& detail) {
  // Takes the schedule and other settings from the entered detail, but with Seq -1 and no company
  // name.
  auto make = [&](std::string dir, std::string code, int master) {
    JobDetail d = detail;
    d.Seq = -1;
    d.JobSeq = jobSeq;
    d.Dir = std::move(dir);
    d.CompCode = std::move(code);
    d.CompName.clear();
    d.Master = master;
    return d;
  };
  const std::string& f = detail.Dir;
  std::vector<JobDetail> out;
  switch (type) {
    case 1: {
      out.push_back(make(plat::Format("%s\\DATA\\", f), "DATA", 1));
      for (const std::string& name : SubFolders(f + "\\DATA")) {
        // AcceptTimePart serves here as a check for two digits. With the length fixed at 4, all
        // four characters are digits and stoi cannot throw.
        if (name.size() != 4 || !AcceptTimePart(name.substr(0, 2)) || !AcceptTimePart(name.substr(2))) continue;
        std::string code = plat::Format("%04d", std::stoi(name));
        out.push_back(make(plat::Format("%s\\DATA\\%s\\", f, code), code, 0));
      }
      break;
    }
    case 3:
      out.push_back(make(f, "", 1));
      for (const std::string& name : SubFolders(f)) out.push_back(make(plat::Format("%s\\%s\\", f, name), name, 0));
      break;
    case 4: {
      static const char* skipped[] = {"log", "mysql", "performance_schema", "test", "tmp"};
      for (const std::string& name : SubFolders(f)) {
        // The comparison is case-sensitive and comes before the name rule, so these folders are
        // left out whatever that rule says.
        if (std::find(std::begin(skipped), std::end(skipped), name) != std::end(skipped)) continue;
        if (!VaultorySync::IsTallyxDatabaseName(name)) continue;  // the synchronisation's rule
        out.push_back(make(plat::Format("%s\\%s\\", f, name), name, 0));
      }
      break;
    }
    default: {
      JobDetail d = detail;
      d.JobSeq = jobSeq;
      out.push_back(d);
    }
  }
  return out;
}

// ---------------------------------------------------------------- the job editor

std::optional<std::string> CheckNewJob(const NewJobEntries& e) {
  if (e.name.empty()) return std::string("작업명이 없습니다.");
  if (e.path.empty()) return std::string("경로가 지정되지 않았습니다.");
  // A missing folder is reported before an unreadable one, so the user gets the message that fits.
  if (!IsFolder(e.path)) return std::string("경로가 올바르지 않습니다.");
  if (!CanListFolder(e.path)) return std::string("폴더를 읽을 수 없습니다. 접근 권한을 확인하세요.");
  if (e.hour.size() > 2 || e.minute.size() > 2) return std::string("스케쥴 시간이 올바르지 않습니다.");
  return std::nullopt;
}

void BuildNewJob(const NewJobEntries& e, Job& job, JobDetail& detail) {
  // The list's entry 0 is type 1: type 0 cannot be chosen for a new job.
  job = Job(-1, e.name, e.kindEntry + 1, e.masks, 1, 0, VaultorySync::JOBSTATE_NEW);
  detail = JobDetail();
  detail.Dir = e.path;
  detail.SchType = e.scheduleOn ? e.scheduleEntry + 1 : 0;
  detail.SchTime = JoinSchTime(e.hour, e.minute);
  detail.ForeverYN = 0;
}

// "D0230" gives entry 1, hour "02" and minute "30". The size checks keep substr from starting past
// the end, and another first letter leaves entry at its default.
DefaultSchedule ParseDefaultSchedule(const std::string& value) {
  DefaultSchedule s;
  if (!value.empty() && value[0] == 'H') s.entry = 0;
  else if (!value.empty() && value[0] == 'D') s.entry = 1;
  s.hour = value.size() > 1 ? value.substr(1, 2) : std::string();
  s.minute = value.size() > 3 ? value.substr(3, 2) : std::string();
  return s;
}

FolderChoice CheckChosenFolder(int kindEntry, const std::string& windowsPath) {
  FolderChoice c;
  if (kindEntry != 0) {
    // For other kinds this is only a hint: the message is set but take is left alone, whereas a
    // failed check for entry 0 below also sets take to false.
    if (Upper(windowsPath).find("RUX_DB") != std::string::npos)
      c.message = "Quillbook 폴더는 종류를 'Quillbook'로 선택해야 합니다.";
    return c;
  }
  std::string base = plat::winpath::AddBackslash(windowsPath);
  // Either file is enough; the folder is refused only when both are missing.
  if (!IsFile(base + "DATA\\Brindle.DB") && !IsFile(base + "DATA\\Brindle.DDF")) {
    c.message = "Quillbook 폴더가 아닙니다. ex) c:\\RUX_DB";
    c.take = false;
  }
  return c;
}

std::string TallyxPath() {
  std::string path;
  VaultorySync::CVaultorySync::ReadStringFromRegistry(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Tallyx", "DBPath",
                                                      path);
  return path + "\\DB";
}

// ---------------------------------------------------------------- the company selection

CompanySelection::CompanySelection(const std::vector<JobDetail>& details) {
  // Masters are set aside so that ticking and counting never touch them; Result puts them back.
  for (const JobDetail& d : details) (d.Master == 0 ? listed_ : masters_).push_back(d);
}

void CompanySelection::Toggle(int i) {
  if (i < 0 || i >= Count()) return;
  listed_[i].UseYN = listed_[i].UseYN != 0 ? 0 : 1;
}

bool CompanySelection::TickAll() {
  // The flag follows the button's presses, not the ticks: changing single rows does not alter what
  // the next press does.
  allTicked_ = !allTicked_;
  for (JobDetail& d : listed_) d.UseYN = allTicked_ ? 1 : 0;
  return allTicked_;
}

std::string CompanySelection::CountText() const {
  int ticked = static_cast<int>(std::count_if(listed_.begin(), listed_.end(), [](const JobDetail& d) { return d.UseYN != 0; }));
  return plat::Format("( %d / %d )", ticked, Count());
}

std::vector<JobDetail> CompanySelection::Result() const {
  // Masters come first, then the companies in their listed order, unticked ones included with
  // UseYN 0.
  std::vector<JobDetail> out = masters_;
  out.insert(out.end(), listed_.begin(), listed_.end());
  return out;
}

}  // namespace vaultory
