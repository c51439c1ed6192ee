#pragma once
// Value records of the job database and the statement builders that bring a table row in
// line with a record. Statements carry bound values; no value is ever pasted into SQL text.
#include <string>
#include <vector>

#include "libs/Dbshim/Dbshim.h"

namespace VaultorySync {

// Change state of a Job or JobDetail: what a save has to do with its row.
// A fixed underlying type: states outside the list are held (and refused) without undefined behaviour.
enum tagJOBSTATE : int {
  JOBSTATE_NONE = 0,    // unchanged
  JOBSTATE_NEW = 1,     // insert
  JOBSTATE_UPDATE = 2,  // update
  JOBSTATE_DELETE = 3,  // soft delete (Del := 2)
};

enum tagHISTORYTYPE { HISTORY_ALL = 0 };

// Job kinds (BACKUP_JOB.Type).
enum JobType {
  JOBTYPE_LEDGERA = 0,
  JOBTYPE_ABACOR = 1,
  JOBTYPE_FOLDER = 2,
  JOBTYPE_SUBFOLDER = 3,
  JOBTYPE_TALLYX = 4,
};

// The one rule, for the job editor and the synchronisation, whether a Tallyx database folder name
// can be a database name. The name reaches the dump program as one argument, never through a shell,
// so only what cannot name a database (empty, over 64 characters, not UTF-8, control characters,
// "/", "\\", ".", a trailing space) or would read as an option (a leading "-") is refused.
bool IsTallyxDatabaseName(const std::string& name);

// One SQL statement with its bound values. An empty statement means "nothing to do".
struct SqlStatement {
  std::string sql;
  SQLite::Params params;
  bool empty() const { return sql.empty(); }
};

struct Job {
  int Seq = 0;
  std::string JobName;
  int Type = 0;
  std::string Src_Ext;
  int UseYN = 1;
  int Del = 0;
  tagJOBSTATE State = JOBSTATE_NONE;

  Job() = default;
  Job(int seq, std::string jobName, int type, std::string srcExt, int useYN, int del, tagJOBSTATE state)
      : Seq(seq), JobName(std::move(jobName)), Type(type), Src_Ext(std::move(srcExt)), UseYN(useYN), Del(del),
        State(state) {}

  // The statement for State with the write stamp lastDt; empty for state 0 or an unknown state.
  SqlStatement MakeSQL(const std::string& lastDt) const;
};

struct JobDetail {
  int Seq = -1;
  int JobSeq = -1;
  std::string Dir;
  std::string CompCode;
  std::string CompName;
  int UseYN = 1;
  int SchType = 0;
  std::string SchTime;
  int Master = 0;
  int ForeverYN = 0;
  int Del = 0;
  tagJOBSTATE State = JOBSTATE_NEW;

  // The console's blank detail: Seq -1, JobSeq -1, UseYN 1, state new; the caller sets the schedule.
  JobDetail() = default;
  JobDetail(int seq, int jobSeq, std::string dir, std::string compCode, std::string compName, int useYN,
            int schType, std::string schTime, int master, int foreverYN, int del, tagJOBSTATE state)
      : Seq(seq), JobSeq(jobSeq), Dir(std::move(dir)), CompCode(std::move(compCode)),
        CompName(std::move(compName)), UseYN(useYN), SchType(schType), SchTime(std::move(schTime)),
        Master(master), ForeverYN(foreverYN), Del(del), State(state) {}

  // jobSeq is written by an insert only (a new detail of a new job takes its job's fresh Seq);
  // updates and soft deletes address the row by the detail's own JobSeq and Seq.
  SqlStatement MakeSQL(int jobSeq, const std::string& lastDt) const;
};

struct JobHistory {
  int JobSeq = 0;
  int Seq = 0;
  int StartSeq = 0;
  int Checked = 0;
  int Master = 0;
  std::string Time;
  std::string JobName;
  std::string CompCode;
  std::string CompName;
  double ZipSize = 0.0;
  std::string StatusText;
  double Progress = 0.0;
  int RowGroup = 0;

  JobHistory() = default;
  JobHistory(int jobSeq, int seq, int startSeq, int master, std::string time, std::string jobName,
             std::string compCode, std::string compName, double zipSize, std::string statusText, double progress,
             int rowGroup)
      : JobSeq(jobSeq), Seq(seq), StartSeq(startSeq), Master(master), Time(std::move(time)),
        JobName(std::move(jobName)), CompCode(std::move(compCode)), CompName(std::move(compName)),
        ZipSize(zipSize), StatusText(std::move(statusText)), Progress(progress), RowGroup(rowGroup) {}
};

struct ScheduleInfo {
  int SchType = 0;
  std::string SchTime;

  ScheduleInfo() = default;
  ScheduleInfo(int schType, std::string schTime) : SchType(schType), SchTime(std::move(schTime)) {}
};

// One entry of the Ledgera product's server list.
struct ServerInfo {
  std::string name;
  std::string computer_name;
  std::string type;
  std::string ip;
  int port = 0;
  std::string drive;  // one upper-case drive letter without colon
};

// Default schedule text ("D1800", "H0930") into a schedule: "D" daily (2), "H" timer (1),
// anything else 0; the time is the text after the first character. Case-sensitive.
ScheduleInfo ParseSchedule(const std::string& text);

}  // namespace VaultorySync
