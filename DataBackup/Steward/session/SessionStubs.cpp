// Placeholders replaced by the session's server, cloud and power calls.
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "DataBackup/Steward/session/SessionText.h"

namespace steward {
// With this body SaveLogin stores an empty PASS, which AutoLogin reads as no saved password.
std::string AgentSession::EncryptPassword(std::string_view) const { return {}; }
// Leaves the bool untouched, so older stays false in AutoLogin and the rewrite of PASS is skipped;
// the empty result makes it return -1.
std::string AgentSession::DecryptPassword(std::string_view, bool*) const { return {}; }
std::string AgentSession::GetProType() { return {}; }
int32_t AgentSession::GetCycleDays() { return 30; }
int32_t AgentSession::GetScheduleHour() { return 6; }
std::string AgentSession::GetJobInfoList(std::vector<STR_JOB_INFO>&) { return "#000"; }
int AgentSession::SetLogInfoList(std::vector<STR_LOG_INFO>&) { return 0; }
std::string AgentSession::GetUsingSpace() { return "#000"; }
std::string AgentSession::GetSyncLastData(const std::string&) { return "-1"; }
int AgentSession::SetSyncJob(const std::vector<SyncJobRow>&) { return 0; }
int AgentSession::SetSyncJobDetail(const std::vector<SyncJobDetailRow>&) { return 0; }
int AgentSession::SetSyncDailyLog(const std::vector<SyncDailyLogRow>&) { return 0; }
int AgentSession::SetSyncDailySum(const std::vector<SyncDailySumRow>&) { return 0; }
int AgentSession::FinishRestore(const std::vector<RestoreItem>&) { return 0; }
bool AgentSession::GetSyncTable() { return false; }
int AgentSession::UploadFile(const std::string&, const std::string&, int64_t, MessagePoster*) { return 0; }
int AgentSession::UploadLog(const std::string&, const std::string&) { return 0; }
int AgentSession::DownloadFile(const std::string&, const std::string&, int64_t, MessagePoster*) { return 0; }
std::vector<std::string> AgentSession::GetFileList() { return {}; }
int AgentSession::DeleteBlob(const std::string&) { return 0; }
void AgentSession::SyncProductDatabases() {}
void AgentSession::ShutDownWindows() {}
void AgentSession::RestartWindows() {}
// From here on the free functions have the same signatures as those in SessionText.cpp and
// SessionPaths.cpp. A program may link only one definition of each, so this file cannot be linked
// together with those two. This body does not double quotes.
std::string EscapeSqlText(std::string_view t) { return std::string(t); }
std::string UrlEncodeUtf8(std::string_view t) { return std::string(t); }
std::string ReplaceAll(std::string_view t, std::string_view, std::string_view) { return std::string(t); }
// Ignores the length, so text longer than the limit comes back whole.
std::string SplitAtLength(std::string_view t, size_t) { return std::string(t); }
// The path getters return "" without asking for the install folder.
std::string GetServiceDbPath() { return {}; }
std::string GetTransDbPath() { return {}; }
std::string GetFileHistoryDbPath() { return {}; }
std::string GetFileDbPath() { return {}; }
std::string GetLogDbPath() { return {}; }
std::string GetSyncFolder() { return {}; }
// The name is dropped, so all names give the same empty path.
std::string GetSyncFilePath(std::string_view) { return {}; }
std::string GetLedgeraPath() { return {}; }
std::string GetTallyxDbPath() { return {}; }
// Zero is also the failure result of the version in SessionPaths.cpp, so callers see a folder that
// could not be created.
int CreateDirectoryChain(std::string_view) { return 0; }
int FolderExists(std::string_view) { return 0; }
// Returns 0 even for a folder that does not exist, where the version in SessionPaths.cpp returns
// 1.
int RemoveFolder(std::string_view, bool) { return 0; }
}  // namespace steward
