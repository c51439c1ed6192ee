/*
 * Turns job records into bound SQL statements according to their State, and checks or parses two
 * kinds of text. Nothing here touches the database: the caller runs the statement and skips an
 * empty one. In each statement the parameters must stand in the order of the question marks.
 */
#include "DataBackup/Vaultory/Syncwright/Job.h"

#include "platform/text.h"

namespace VaultorySync {

SqlStatement Job::MakeSQL(const std::string& lastDt) const {
  switch (State) {
    case JOBSTATE_NEW:
      return {"insert into BACKUP_JOB (Seq, JobName, Type, Src_Ext, UseYN, Del, LastDt) "
              "values (?, ?, ?, ?, ?, ?, ?)",
              {int64_t{Seq}, JobName, int64_t{Type}, Src_Ext, int64_t{UseYN}, int64_t{Del}, lastDt}};
    case JOBSTATE_UPDATE:
      // Type, UseYN and Del are left as stored, so changing them in the record has no effect here.
      return {"update BACKUP_JOB set JobName = ?, Src_Ext = ?, LastDt = ? where Seq = ?",
              {JobName, Src_Ext, lastDt, int64_t{Seq}}};
    case JOBSTATE_DELETE:
      return {"update BACKUP_JOB set Del = 2, LastDt = ? where Seq = ?", {lastDt, int64_t{Seq}}};
    default:
      return {};
  }
}

SqlStatement JobDetail::MakeSQL(int jobSeq, const std::string& lastDt) const {
  switch (State) {
    case JOBSTATE_NEW:
      return {"insert into BACKUP_JOB_DETAIL (Seq, JobSeq, Dir, CompCode, CompName, UseYN, SchTime, SchType, "
              "Master, ForeverYN, Del, LastDt) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {int64_t{Seq}, int64_t{jobSeq}, Dir, CompCode, CompName, int64_t{UseYN}, SchTime, int64_t{SchType},
               int64_t{Master}, int64_t{ForeverYN}, int64_t{Del}, lastDt}};
    case JOBSTATE_UPDATE:
      return {"update BACKUP_JOB_DETAIL set CompName = ?, Dir = ?, UseYN = ?, SchType = ?, SchTime = ?, "
              "ForeverYN = ?, LastDt = ? where JobSeq = ? and Seq = ?",
              {CompName, Dir, int64_t{UseYN}, int64_t{SchType}, SchTime, int64_t{ForeverYN}, lastDt,
               int64_t{JobSeq}, int64_t{Seq}}};
    case JOBSTATE_DELETE:
      // The row stays in place, so LoadDayCompanies, which joins without testing Del, can still
      // show its names.
      return {"update BACKUP_JOB_DETAIL set Del = 2, LastDt = ? where JobSeq = ? and Seq = ?",
              {lastDt, int64_t{JobSeq}, int64_t{Seq}}};
    default:
      return {};
  }
}

bool IsTallyxDatabaseName(const std::string& name) {
  // The empty test must come first, since front() and back() need at least one character.
  if (name.empty() || name.front() == '-' || name.back() == ' ' || !plat::IsValidUtf8(name)) return false;
  size_t characters = 0;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would compare as negative and every non-ASCII name
    // would be refused.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == '.') return false;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes: C3 A9 counts once.
    if ((u & 0xC0) != 0x80) ++characters;
  }
  return characters <= 64;
}

ScheduleInfo ParseSchedule(const std::string& text) {
  ScheduleInfo s;
  // Without this return, substr(1) would throw on empty text.
  if (text.empty()) return s;
  if (text[0] == 'D') {
    s.SchType = 2;
  } else if (text[0] == 'H') {
    s.SchType = 1;
  }
  s.SchTime = text.substr(1);
  return s;
}

}  // namespace VaultorySync
