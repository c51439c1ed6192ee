#pragma once
// The job management page, the job editor and the company selection without a display: the
// jobs, their details and edit records, the edit rules, deleting, adding and saving.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"

namespace vaultory {

using VaultorySync::Job;
using VaultorySync::JobDetail;

// The root path shown for a job: kind 0 up to and including "\LEDGERA", kind 1 before "\DATA",
// kind 4 up to and including "\DB" (first occurrence, any case); other kinds and paths whole.
std::string CutRootPath(int type, const std::string& dir);
// "총 %d개의 회사 중 %d개를 백업하고 있습니다." over the non-master details.
std::string CompanyCountText(const std::vector<JobDetail>& details);
// Whether an hour or minute text is taken: at most two characters, all digits (empty counts).
bool AcceptTimePart(const std::string& text);
// "%02s%02s" of two parts, each left-padded with "0" to two characters.
std::string JoinSchTime(const std::string& hour, const std::string& minute);
// "24xx" is stored as "00xx".
std::string StoredSchTime(const std::string& schTime);
// The schedule log line's text.
std::string ScheduleLogText(bool on, const std::string& compName);

// What the editor shows for a job.
struct JobEditorView {
  std::string name;
  std::optional<int> kindEntry;  // nullopt: the combo is left as it is (kind 4)
  bool companies = false;        // group box, text and button shown
  std::string companyText;
  std::string root;
  std::string masks;
  bool masksEnabled = true;
  bool scheduleOn = false;
  int scheduleEntry = -1;  // selection of the kind combo when on
  std::string hour, minute;
  bool forever = false;
};

// The schedule switch's log record.
struct ScheduleLog {
  std::string context;
};

class JobManagerModel {
 public:
  void Load(VaultorySync::CVaultorySync& db);
  int Count() const { return static_cast<int>(jobs_.size()); }
  const Job& JobAt(int row) const { return jobs_[row]; }
  const std::vector<JobDetail>& DetailsOf(int row) const;
  const JobDetail& EditOf(int row) const;
  bool Dirty() const { return dirty_; }
  JobEditorView View(int row) const;

  // Edits of a row; each returns whether anything changed (the unsaved flag is then set).
  bool SetName(int row, const std::string& text);
  bool SetMasks(int row, const std::string& text);
  bool SetHour(int row, const std::string& text);
  bool SetMinute(int row, const std::string& text);
  bool SetScheduleEntry(int row, int entry);
  bool SetForever(int row, bool on);
  // The schedule switch: daily when on, 0 when off; the unsaved flag is set.
  ScheduleLog SwitchSchedule(int row, bool on);

  // Deleting: the refusal text for a Ledgera job, else the question; Delete removes the row and
  // returns the row to select then (-1 when none is left).
  std::optional<std::string> DeleteRefusal(int row) const;
  std::string DeleteQuestion(int row) const;
  int Delete(int row);

  // A job from the editor, expanded by kind; returns its row.
  int Add(VaultorySync::CVaultorySync& db, Job job, const JobDetail& detail);
  // The company selection's result for a row.
  void SetDetails(int row, std::vector<JobDetail> details);

  bool Save(VaultorySync::CVaultorySync& db);

 private:
  // Jobs and details from the job-database object's lists; each edit record a copy of its job's
  // first detail, the root path cut.
  void RebuildEdits(VaultorySync::CVaultorySync& db);
  std::vector<Job> jobs_;
  VaultorySync::CVaultorySync::DetailMap details_;
  std::map<int, JobDetail> edits_;
  bool dirty_ = false;
};

// The details of a new job by kind, from the editor's one detail (Dir in Windows form; folders
// are listed through the drive map). A Tallyx job takes only folders that can name a database.
std::vector<JobDetail> AddJobDetails(int type, int jobSeq, const JobDetail& detail);

// ---- the job editor ----
inline constexpr const char* kJobKinds[] = {"Quillbook", "Folder", "Folder(Sub)", "Tallyx"};

struct NewJobEntries {
  std::string name;
  int kindEntry = 1;
  std::string path;  // Windows form
  std::string masks = "*.*;";
  bool scheduleOn = true;  // off: the job has no schedule (SchType 0), as on the job page
  int scheduleEntry = -1;
  std::string hour, minute;
};
// The first failing check's message, or nullopt when the entries make a job.
std::optional<std::string> CheckNewJob(const NewJobEntries& e);
// The job and its one detail from checked entries.
void BuildNewJob(const NewJobEntries& e, Job& job, JobDetail& detail);
// The editor's schedule from "DEFSCHEDULE": the combo entry (-1 none), hour and minute.
struct DefaultSchedule {
  int entry = -1;
  std::string hour, minute;
};
DefaultSchedule ParseDefaultSchedule(const std::string& value);
// A folder chosen in the picker: the message to show (if any) and whether the path is taken.
struct FolderChoice {
  std::optional<std::string> message;
  bool take = true;
};
FolderChoice CheckChosenFolder(int kindEntry, const std::string& windowsPath);
// The Tallyx database folder from the registry, "\DB" appended.
std::string TallyxPath();

// ---- the company selection ----
class CompanySelection {
 public:
  explicit CompanySelection(const std::vector<JobDetail>& details);
  int Count() const { return static_cast<int>(listed_.size()); }
  const JobDetail& At(int i) const { return listed_[i]; }
  void Toggle(int i);
  // Button 3: true when it then reads "전체취소".
  bool TickAll();
  bool AllTicked() const { return allTicked_; }
  std::string CountText() const;
  std::vector<JobDetail> Result() const;

 private:
  std::vector<JobDetail> listed_, masters_;
  bool allTicked_ = false;
};

}  // namespace vaultory
