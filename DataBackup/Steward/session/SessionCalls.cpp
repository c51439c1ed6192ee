// The session's server calls, record lists, restore report, cloud transfers, saved-password
// cipher, product synchronisation and power-off.
#include <curl/curl.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "DataBackup/Relaycall/ServiceSettings.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionText.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "libs/Sealkit/Sealkit.h"
#include "platform/bus.h"
#include "platform/curl_cloexec.h"
#include "platform/clock.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {
namespace {

// An empty reply is not an error code by this test; callers that treat silence as a failure check
// for it themselves.
bool StartsWithHash(const std::string& s) { return !s.empty() && s[0] == '#'; }

// _wtoi: leading blanks, sign, digits; 0 otherwise.
int ToInt(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }

void Start(std::vector<STR_RECORD_INFO>& v, CRelaycall& c) { c.SetVecRecData(&v, "#START", "", 0); }

void Cell(std::vector<STR_RECORD_INFO>& v, CRelaycall& c, const char* table, const char* col, const std::string& s) {
  c.SetVecRecData(&v, table, col, s);
}
void Cell(std::vector<STR_RECORD_INFO>& v, CRelaycall& c, const char* table, const char* col, int32_t n) {
  c.SetVecRecData(&v, table, col, static_cast<int>(n));
}
// Sizes take the client's 64-bit form; the int32_t overload above would cut them.
void Cell(std::vector<STR_RECORD_INFO>& v, CRelaycall& c, const char* table, const char* col, int64_t n) {
  c.SetVecRecData(&v, table, col, static_cast<uint64_t>(n));
}

constexpr const char* kInstallKeyPath = "SOFTWARE\\Vaultory\\Steward";
constexpr const char* kInstallKeyValue = "PassKey";
constexpr const char* kCipherPrefix = "K1:";  // enciphered under the install's own key
// 4096 bytes make 2048 UTF-16 units, the output room for both directions of the cipher.
constexpr size_t kCipherOutUnits = 4096 / sizeof(char16_t);

// The install's random key, created on first use.
std::string InstallPasswordKey() {
  // Without the lock, two threads on first use could each create a key, and a password enciphered
  // under the overwritten one could not be read again.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Read without writing: on a full disk the key that is there must still be found.
  if (auto existing = plat::RegKey::Open(plat::Hive::CurrentUser, kInstallKeyPath)) {
    // A value shorter than 32 characters counts as absent and is replaced further down.
    if (auto v = existing->GetString(kInstallKeyValue); v && v->size() >= 32) return *v;
  }
  auto key = plat::RegKey::Create(plat::Hive::CurrentUser, kInstallKeyPath);
  if (!key) return {};
  // Looks again before generating, so that a usable key is never replaced just because the first
  // open failed.
  if (auto v = key->GetString(kInstallKeyValue); v && v->size() >= 32) return *v;
  unsigned char raw[24];
  size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may deliver fewer bytes than asked for, so each round continues behind those
    // already received. An error gives up with an empty key instead of a weaker one.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string k;
  for (unsigned char b : raw) {
    // High half first: the byte 0xA3 becomes "a3", and 24 bytes become 48 characters, which passes
    // the length test of 32 on the next read.
    k += hex[b >> 4];
    k += hex[b & 15];
  }
  // A key that could not be stored is not handed out: what it enciphers would be unreadable after
  // the next start.
  if (!key->SetString(kInstallKeyValue, k)) return {};
  return k;
}

std::string Encipher(const std::string& key, std::string_view text) {
  std::u16string k = plat::Utf8ToUtf16(key), t = plat::Utf8ToUtf16(text);
  // The zero fill keeps the text terminated and makes an untouched buffer read as "", which
  // EncryptPassword passes on as nothing to save.
  std::vector<char16_t> out(kCipherOutUnits, 0);
  sealkit::Encipher(k.c_str(), t.c_str(), out.data(), out.size());
  return plat::Utf16ToUtf8(out.data());
}

std::optional<std::string> Decipher(const std::string& key, std::string_view text) {
  std::u16string k = plat::Utf8ToUtf16(key), t = plat::Utf8ToUtf16(text);
  std::vector<char16_t> out(kCipherOutUnits, 0);
  // A refusal gives nullopt and not "", so that DecryptPassword can tell it from an empty
  // password.
  if (sealkit::Decipher(k.c_str(), t.c_str(), out.data(), out.size()) != sealkit::kOk) return std::nullopt;
  return plat::Utf16ToUtf8(out.data());
}

// Claims the whole block as consumed; a smaller count would make curl abort the transfer. Without
// a write callback curl would print the body to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }
// Non-zero ends a transfer once the agent's calls are cancelled.
int CancelTransfer(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The pointer is the one set as CURLOPT_XFERINFODATA and must be a std::atomic<bool>.
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// ------------------------------------------------------------------ record lists

std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& c, const std::vector<SyncJobRow>& rows) {
  // The result is one flat list. Each row gives its marker and nine columns, so two rows make 20
  // records, and no rows make an empty list.
  std::vector<STR_RECORD_INFO> v;
  const char* t = "BACKUP_JOB";
  for (const auto& r : rows) {
    Start(v, c);
    Cell(v, c, t, "Seq", r.Seq);
    Cell(v, c, t, "userId", r.userId);
    Cell(v, c, t, "JobName", r.JobName);
    Cell(v, c, t, "Type", r.Type);
    Cell(v, c, t, "Src_Ext", r.Src_Ext);
    Cell(v, c, t, "Src_No_Ext", r.Src_No_Ext);
    Cell(v, c, t, "UseYN", r.UseYN);
    Cell(v, c, t, "Del", r.Del);
    Cell(v, c, t, "LastDt", r.LastDt);
  }
  return v;
}

// Same layout with 13 columns, so 14 records a row. The columns go out in the order of these
// calls, so a new field needs its place here as well as in the struct.
std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& c, const std::vector<SyncJobDetailRow>& rows) {
  std::vector<STR_RECORD_INFO> v;
  const char* t = "BACKUP_JOB_DETAIL";
  for (const auto& r : rows) {
    Start(v, c);
    Cell(v, c, t, "Seq", r.Seq);
    Cell(v, c, t, "userId", r.userId);
    Cell(v, c, t, "JobSeq", r.JobSeq);
    Cell(v, c, t, "Dir", r.Dir);
    Cell(v, c, t, "CompCode", r.CompCode);
    Cell(v, c, t, "CompName", r.CompName);
    Cell(v, c, t, "UseYN", r.UseYN);
    Cell(v, c, t, "SchTime", r.SchTime);
    Cell(v, c, t, "SchType", r.SchType);
    Cell(v, c, t, "Master", r.Master);
    Cell(v, c, t, "ForeverYN", r.ForeverYN);
    Cell(v, c, t, "Del", r.Del);
    Cell(v, c, t, "LastDt", r.LastDt);
  }
  return v;
}

std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& c, const std::vector<SyncDailyLogRow>& rows) {
  std::vector<STR_RECORD_INFO> v;
  const char* t = "BACKUP_DAILY_LOG";
  for (const auto& r : rows) {
    Start(v, c);
    Cell(v, c, t, "userId", r.userId);
    Cell(v, c, t, "JobSeq", r.JobSeq);
    Cell(v, c, t, "Time", r.Time);
    Cell(v, c, t, "Type", r.Type);
    Cell(v, c, t, "Result", r.Result);
    // The column name has three c's, here and in SyncDailyLogRowFrom; correcting the spelling in
    // one place would change the name that is sent or looked up.
    Cell(v, c, t, "Succcess", r.Succcess);
    Cell(v, c, t, "Fail", r.Fail);
    Cell(v, c, t, "ZipSize", r.ZipSize);
    Cell(v, c, t, "LastDt", r.LastDt);
    Cell(v, c, t, "StartSeq", r.StartSeq);
  }
  return v;
}

std::vector<STR_RECORD_INFO> BuildSyncRecords(CRelaycall& c, const std::vector<SyncDailySumRow>& rows) {
  std::vector<STR_RECORD_INFO> v;
  const char* t = "BACKUP_DAILY_SUM";
  for (const auto& r : rows) {
    Start(v, c);
    Cell(v, c, t, "userId", r.userId);
    Cell(v, c, t, "Time", r.Time);
    Cell(v, c, t, "RestoreDt", r.RestoreDt);
    // The four sizes are int64_t and so pick the 64-bit Cell overload by their type; narrowing a
    // field in the struct would silently change how it is sent.
    Cell(v, c, t, "TotUseSize", r.TotUseSize);
    Cell(v, c, t, "TotFixSize", r.TotFixSize);
    Cell(v, c, t, "DayUseSize", r.DayUseSize);
    Cell(v, c, t, "DayFixSize", r.DayFixSize);
    Cell(v, c, t, "GubunNm", r.GubunNm);
  }
  return v;
}

namespace {
int32_t Int(const SQLite::Table& t, std::string_view col) {
  // Empty text reads as 0, and parsing stops at the first character that is not a digit: "12abc"
  // gives 12. Only for columns that fit 32 bits.
  return static_cast<int32_t>(std::strtoll(t.Get(col).c_str(), nullptr, 10));
}
}  // namespace

SyncJobRow SyncJobRowFrom(const SQLite::Table& t, std::string_view userId) {
  SyncJobRow r;
  r.Seq = Int(t, "Seq");
  r.userId = userId;
  r.JobName = t.Get("JobName");
  r.Type = Int(t, "Type");
  r.Src_Ext = t.Get("Src_Ext");
  r.Src_No_Ext = t.Get("Src_No_Ext");
  r.UseYN = Int(t, "UseYN");
  r.Del = Int(t, "Del");
  r.LastDt = t.Get("LastDt");
  return r;
}

SyncJobDetailRow SyncJobDetailRowFrom(const SQLite::Table& t, std::string_view userId) {
  SyncJobDetailRow r;
  r.Seq = Int(t, "Seq");
  r.userId = userId;
  r.JobSeq = Int(t, "JobSeq");
  r.Dir = t.Get("Dir");
  // The code passes through SplitAtLength with 20 before it is sent; the other text columns go as
  // they were read.
  r.CompCode = SplitAtLength(t.Get("CompCode"), 20);
  r.CompName = t.Get("CompName");
  r.UseYN = Int(t, "UseYN");
  r.SchTime = t.Get("SchTime");
  r.SchType = Int(t, "SchType");
  r.Master = Int(t, "Master");
  r.ForeverYN = Int(t, "ForeverYN");
  r.Del = Int(t, "Del");
  r.LastDt = t.Get("LastDt");
  return r;
}

SyncDailyLogRow SyncDailyLogRowFrom(const SQLite::Table& t, std::string_view userId) {
  SyncDailyLogRow r;
  r.userId = userId;
  r.JobSeq = Int(t, "JobSeq");
  r.Time = t.Get("Time");
  r.Type = Int(t, "Type");
  r.Result = Int(t, "Result");
  r.Succcess = Int(t, "Succcess");
  r.Fail = Int(t, "Fail");
  // Not read through Int, which would cut it to 32 bits: an archive of 5368709120 bytes would be
  // reported as 1073741824.
  r.ZipSize = std::strtoll(t.Get("ZipSize").c_str(), nullptr, 10);
  r.LastDt = t.Get("LastDt");
  r.StartSeq = Int(t, "StartSeq");
  return r;
}

// ------------------------------------------------------------------ saved password

std::string AgentSession::EncryptPassword(std::string_view password) const {
  std::string key = InstallPasswordKey();
  // There is no falling back to the older fixed key: without an install key the caller gets "" and
  // the user has to type the password again.
  if (key.empty()) {
    LogLine("EncryptPassword: the install key cannot be kept; the password is not saved");
    return {};
  }
  std::string c = Encipher(key, password);
  // The prefix tells DecryptPassword which key to use. An empty result stays without it, so that
  // the stored value still means nothing saved.
  return c.empty() ? c : kCipherPrefix + c;
}

std::string AgentSession::DecryptPassword(std::string_view stored, bool* olderForm) const {
  // Set first, so that each return below leaves the flag defined.
  if (olderForm) *olderForm = false;
  if (stored.empty()) return {};
  // A value with the prefix is tried under the install key alone. If that fails the result is "",
  // the same as for nothing saved.
  if (stored.substr(0, std::strlen(kCipherPrefix)) == kCipherPrefix) {
    std::string key = InstallPasswordKey();
    auto p = Decipher(key, stored.substr(std::strlen(kCipherPrefix)));
    return p.value_or("");
  }
  auto p = Decipher(plat::Setting(kSavedPasswordKeySetting, kSavedPasswordKeyDefault), stored);
  // Raised only when the value could be read; otherwise the caller would write an empty password
  // over the stored one.
  if (p && olderForm) *olderForm = true;
  return p.value_or("");
}

// ------------------------------------------------------------------ configuration

std::string AgentSession::GetProType() {
  SQLite::Database db = OpenAgentDb(LocalDb::Service);
  return db.QueryScalar("select  value  from BACKUP_CONFIG where Key=?", {std::string("PRO_TYPE")});
}

// ------------------------------------------------------------------ server calls

// Every failed call to the backup server leaves a line in Backup.log (the server's own log names
// the transport's side). A call the agent's own cancel ended (its end) did not fail: no line.
void AgentSession::ServerCallFailed(std::string_view call, std::string_view reply) const {
  if (CallsCancelled()) return;
  // The Korean text says "server request failed", then the call and the reply, or "(no response)"
  // when the reply is empty.
  LogLine(plat::Format("서버 요청 실패 %s: %s", std::string(call), reply.empty() ? std::string("(응답 없음)")
                                                                             : std::string(reply)));
}

// Without a cancel flag in the options the calls count as never cancelled.
bool AgentSession::CallsCancelled() const { return m_options.client.cancel && m_options.client.cancel->load(); }

namespace {
// The cached-number rule of cycle days and schedule hour. An empty or non-numeric reply keeps
// the default (it never becomes 0).
int32_t CachedNumber(std::atomic<int32_t>& cache, const std::string& reply, int32_t fallback) {
  // A fallback is returned but not cached, so the next call asks the server again. "12" is cached
  // and returned; "#100", "" and "0" all give the fallback, the last two through the test for n <=
  // 0.
  if (reply.size() >= 4 && reply[0] == '#') return fallback;
  int n = ToInt(reply);
  if (n <= 0) return fallback;
  cache = n;
  return n;
}
}  // namespace

int32_t AgentSession::GetCycleDays() {
  // 0 means not asked yet, which is why CachedNumber stores positive numbers only.
  if (int32_t c = m_nCycleDays.load()) return c;
  std::string reply;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    reply = m_Relaycall.GetCycleDays(GetUserId(), m_strProductCode);
    // The reply is kept even when it is a good number, so text in the last error does not by
    // itself mean that this call failed.
    m_strLastError = reply;
  }
  if (reply.empty() || reply[0] == '#') ServerCallFailed("GetCycleDays", reply);
  return CachedNumber(m_nCycleDays, reply, 30);
}

int32_t AgentSession::GetScheduleHour() {
  if (int32_t c = m_nScheduleHour.load()) return c;
  std::string reply;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The hour comes from the same client call as the cycle days; only the product code "D1" tells
    // the two requests apart.
    reply = m_Relaycall.GetCycleDays(GetUserId(), "D1");
    m_strLastError = reply;
  }
  if (reply.empty() || reply[0] == '#') ServerCallFailed("GetScheduleHour", reply);
  return CachedNumber(m_nScheduleHour, reply, 6);
}

std::string AgentSession::GetJobInfoList(std::vector<STR_JOB_INFO>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::string r = m_Relaycall.GetJobInfoList(GetUserId(), m_strProductCode, &out, {}, {});
  // Logs only silence and "#000". Other codes reach the caller in the four characters returned,
  // without a line in the log.
  if (r.empty() || r.rfind("#000", 0) == 0) ServerCallFailed("GetJobInfoList", r);
  return r.substr(0, 4);
}

int AgentSession::SetLogInfoList(std::vector<STR_LOG_INFO>& records) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::string r = m_Relaycall.SetLogInfoList(GetUserId(), &records, {}, {});
  if (r == "#230" || !StartsWithHash(r)) return 1;
  ServerCallFailed("SetLogInfoList", r);
  return 0;
}

std::string AgentSession::GetUsingSpace() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::string r = m_Relaycall.GetUsingSpace(GetUserId(), 3, 2);
  if (r.empty() || r[0] == '#') ServerCallFailed("GetUsingSpace", r);
  return r;
}

std::string AgentSession::GetSyncLastData(const std::string& table) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<STR_RECORD_INFO> out;
  std::string r =
      m_Relaycall.GetSyncLastData(GetUserId(), m_strProductCode, &out, table, "0", "99999999999999999");
  // Three outcomes to keep apart: "-1" when the server refused, "" when it sent no records,
  // otherwise the value of the last record.
  if (StartsWithHash(r)) {
    ServerCallFailed("GetSyncLastData(" + table + ")", r);
    return "-1";
  }
  if (out.empty()) return {};
  std::string col, value;
  m_Relaycall.GetRecData(out.back(), col, value);
  return value;
}

// Shared by the four uploads; the row type selects the BuildSyncRecords overload. The lock is held
// from building to GetErrInfo, so that no other thread's call can come between the request and its
// error text.
template <typename Row>
int AgentSession::SendRows(const std::vector<Row>& rows, const char* label) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<STR_RECORD_INFO> records = BuildSyncRecords(m_Relaycall, rows);
  std::string r = m_Relaycall.SetSyncRecData(GetUserId(), m_strProductCode, &records, 0);
  // Success takes at least two characters and no leading '#'. A shorter reply fails as well, but
  // leaves the last error as it was, since there is no code to keep.
  if (r.size() >= 2 && !StartsWithHash(r)) return 1;
  if (StartsWithHash(r)) m_strLastError = r + label + m_Relaycall.GetErrInfo();
  ServerCallFailed(std::string("SetSyncRecData") + label, r);
  return 0;
}

int AgentSession::SetSyncJob(const std::vector<SyncJobRow>& rows) { return SendRows(rows, "(BACKUP_JOB) GetErrInfo:"); }

int AgentSession::SetSyncJobDetail(const std::vector<SyncJobDetailRow>& rows) {
  LogLine("SetSyncRecData(BACKUP_JOB_DETAIL): Start");
  return SendRows(rows, "(BACKUP_JOB_DETAIL) GetErrInfo:");
}

int AgentSession::SetSyncDailyLog(const std::vector<SyncDailyLogRow>& rows) {
  return SendRows(rows, " (SetSyncDailyLog)GetErrInfo:");
}

int AgentSession::SetSyncDailySum(const std::vector<SyncDailySumRow>& rows) {
  LogLine("SetSyncDailySum: Start");
  int r = SendRows(rows, " (SetSyncDailySum)GetErrInfo:");
  LogLine("SetSyncDailySum: end");
  return r;
}

// ------------------------------------------------------------------ restore report

int AgentSession::FinishRestore(const std::vector<RestoreItem>& items) {
  std::string t = GetServerTime();
  int counter = 1;
  int64_t total = 0;
  std::vector<std::vector<STR_FILE_LIST>> chunks;
  for (const auto& item : items) {
    // Counted before the filter, so the restore log gets the size of all items, including those
    // not reported one by one.
    total += item.ZipSize;
    if (item.Type != "A" && item.Type != "M") continue;
    // The first 14 digits stay and the counter takes the place of the milliseconds: the first
    // reported item ends in 001, the second in 002. Each record thus gets its own download time
    // from a single server request.
    t = plat::Format("%s%03d", t.substr(0, 14), counter);
    STR_FILE_LIST rec;
    // Clears the record first, so that fields not set below go out as zero.
    relaycall::ZeroRecord(rec);
    rec.Seq = item.Seq;
    rec.jobSeq = item.JobSeq;
    rec.jobDetailSeq = item.JobDetailSeq;
    rec.gubun = item.StartSeq;
    relaycall::SetText(rec.fileName, item.ZipFileName);
    relaycall::SetText(rec.upLoadDT, item.Dir_PK);
    rec.fileSize = static_cast<uint64_t>(item.ZipSize);
    relaycall::SetText(rec.dnLoadDT, t);
    // 250 reported items make chunks of 100, 100 and 50. With none to report there is no chunk,
    // yet the restore log is still posted.
    if (chunks.empty() || chunks.back().size() == 100) chunks.emplace_back();
    chunks.back().push_back(rec);
    ++counter;
  }
  for (auto& chunk : chunks) {
    std::string r;
    {
      // Locked for each chunk and not for the whole loop, so other server calls can run in
      // between.
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      r = m_Relaycall.FinishRestore(&chunk);
    }
    if (r.size() > 3 && r[0] == '#') {
      SetLastError(r);
      ServerCallFailed("FinishRestore", r);
      // Stops at the first refused chunk: the earlier ones are already reported, the later ones
      // are not sent, and no restore log is posted.
      return 0;
    }
  }
  // Here t is the stamp of the last reported item, or the plain server time when there was none.
  // The post cannot change the result: its failures are only logged.
  PostRestoreLog(t, total);
  return 1;
}

// Uses its own curl handle and not the client, so m_lock is not held while the request runs, for
// up to 60 seconds.
void AgentSession::PostRestoreLog(const std::string& time, int64_t totalSize) {
  std::string host = plat::Setting(kRestoreLogHostSetting, "");
  if (host.empty()) host = relaycall::ServiceSettings::Load().primaryHost;
  std::string base = host.find("://") == std::string::npos ? "http://" + host : host;
  // Host and port of the address, to route the connection through the service's resolver.
  std::string rest = base.substr(base.find("://") + 3);
  std::string authority = rest.substr(0, rest.find('/'));
  // For "name:8080/x" the authority is "name:8080", which splits into the name and port 8080.
  std::string name = authority;
  uint16_t port = 80;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    name = authority.substr(0, colon);
    port = static_cast<uint16_t>(ToInt(authority.substr(colon + 1)));
  }
  // Drops a closing slash so that the path added next does not start with two.
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/CertifyService/RestoreDailyLog.aspx";
  std::string body = "userId=" + UrlEncodeUtf8(GetUserId()) + "&Time=" + UrlEncodeUtf8(time) +
                     "&ZipSize=" + UrlEncodeUtf8(std::to_string(totalSize));

  CURL* curl = curl_easy_init();
  // Nothing has been allocated by this point, so there is nothing to free.
  if (!curl) return;
  struct curl_slist* connectTo = nullptr;
  auto resolver = m_options.client.resolver ? m_options.client.resolver : relaycall::DefaultResolver();
  // The entry has the form name:port:address:port. It redirects only the connection, while the URL
  // and the Host header keep the name. When the resolver finds nothing, curl looks the name up
  // itself.
  if (auto ep = resolver->Resolve(name, port))
    connectTo = curl_slist_append(connectTo, (name + ":" + std::to_string(port) + ":" + ep->address + ":" +
                                              std::to_string(ep->port)).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // curl keeps the pointer and does not copy the text, so body must live until the transfer is
  // over. This option also makes the request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps curl from using signals for its time-outs, which is not safe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  plat::CurlSocketsCloseOnExec(curl);
  // The host setting may bring its own scheme, so other protocols are shut out here.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  if (m_options.client.cancel) {
    // curl calls the progress function only when NOPROGRESS is 0; without this line a cancel would
    // have to wait for the time-out.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CancelTransfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_options.client.cancel.get());
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    LogLine(std::string("RestoreDailyLog ERROR: ") + curl_easy_strerror(rc));
    ServerCallFailed("RestoreDailyLog", curl_easy_strerror(rc));
  } else if (status != 200) {
    ServerCallFailed("RestoreDailyLog", "HTTP " + std::to_string(status));
  }
  // The list must stay until the transfer has ended, as curl only refers to it. Freeing a null
  // list does nothing.
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(curl);
}

bool AgentSession::GetSyncTable() {
  LogLine("GetSyncTable");
  std::string stamp;
  {
    // The inner block closes the database before the snapshot check runs, since that check may
    // rebuild the job tables.
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    stamp = ReadSyncStamp(db, GetUserId());
  }
  LogLine("VoSyncManager call");
  // Reset up front, so that a failed check does not leave the flag of an earlier rebuild standing.
  m_bDbRebuilt = 0;
  if (!m_options.snapshotCheck) {
    LogLine("GetSyncTable: no snapshot check");
    return false;
  }
  bool rebuilt = false;
  if (!m_options.snapshotCheck(*this, stamp, rebuilt)) return false;
  m_bDbRebuilt = rebuilt ? 1 : 0;
  LogLine("VoSyncManager end");
  return true;
}

// ------------------------------------------------------------------ cloud

namespace {
QVAzureWindow ToWindow(MessagePoster* window) {
  // No window gives an empty callback. Otherwise the callback holds the bare pointer, so the
  // window object must outlive the transfer.
  if (!window) return {};
  return [window](uint32_t m, uint64_t w, int64_t l) { window->Post(m, w, l); };
}
}  // namespace

int AgentSession::UploadFile(const std::string& localFile, const std::string& blobName, int64_t key,
                             MessagePoster* window) {
  // The cloud object is local and m_lock is taken only inside SetLastError, so a long transfer
  // does not hold up the server calls.
  QVAzure cloud;
  int ok = cloud.UploadFile(GetUserId(), localFile, blobName, key, ToWindow(window));
  if (!ok) SetLastError(cloud.GetLastError());
  return ok;
}

int AgentSession::UploadLog(const std::string& blobName, const std::string& localFile) {
  LogLine("UploadLog");
  QVAzure cloud;
  // "log" stands where the user ID goes in UploadFile, so logs of all users share one container.
  // Note that this method takes the blob name first, the other upload the local file first.
  int ok = cloud.UploadFile("log", localFile, blobName, 0, {});
  if (!ok) {
    SetLastError(cloud.GetLastError());
    LogLine("UploadLog 실패: " + cloud.GetLastError());
  }
  return ok;
}

int AgentSession::DownloadFile(const std::string& blobName, const std::string& localFile, int64_t key,
                               MessagePoster* window) {
  QVAzure cloud;
  int ok = cloud.DownloadFile(GetUserId(), blobName, localFile, key, ToWindow(window));
  if (!ok) {
    std::string e = cloud.GetLastError();
    SetLastError(e);
    LogLine("Error" + e);
  }
  return ok;
}

std::vector<std::string> AgentSession::GetFileList() {
  LogLine("GetFileList");
  QVAzure cloud;
  return cloud.ListBlobs(GetUserId());
}

int AgentSession::DeleteBlob(const std::string& blobName) {
  QVAzure cloud;
  if (cloud.DeleteBlob(GetUserId(), blobName)) return 1;
  std::string e = cloud.GetLastError();
  // Some errors still mean that the blob is gone; they count as success and leave the last error
  // alone.
  if (BlobDeleteDone(e)) return 1;
  SetLastError(e);
  return 0;
}

std::vector<std::vector<bool>> AgentSession::DeleteBlobChains(const std::vector<std::vector<std::string>>& chains) {
  std::vector<std::vector<std::string>> errors = QVAzure::DeleteBlobChains(GetUserId(), chains);
  // Has the shape of the input errors: one list for each chain, one flag for each name, in the
  // same order.
  std::vector<std::vector<bool>> gone(errors.size());
  for (size_t c = 0; c < errors.size(); ++c) {
    bool told = false;  // the chain's first kept blob says why; the rest were not tried
    for (const std::string& e : errors[c]) {
      gone[c].push_back(BlobDeleteDone(e));
      if (!gone[c].back() && !told) {
        // Each chain with a kept blob overwrites the last error, so after several failures the
        // reason of the last such chain remains.
        SetLastError(e);
        told = true;
      }
    }
  }
  return gone;
}

// ------------------------------------------------------------------ products and power

void AgentSession::SyncProductDatabases() {
  LogLine("SyncLedgeraDB");
  // The constructor wants a non-const clock while Clock() returns a const one. Passing the
  // session's clock makes the synchronisation run on server-corrected time.
  VaultorySync::CVaultorySync sync(const_cast<plat::Clock&>(Clock()));
  sync.SyncLedgeraDB();
  SQLite::Database db = OpenAgentDb(LocalDb::Service);
  auto firstSeq = [&](int kind) {
    // Gives 0 when no job of this type has a Del other than 2. The first synchronisation above
    // runs regardless; the three below run only if such a job exists.
    std::string s = db.QueryScalar("select Seq from   BACKUP_JOB where Type =? and Del<>2", {int64_t{kind}});
    return ToInt(s);
  };
  if (firstSeq(1) != 0) sync.SyncAbacorDB();
  if (firstSeq(3) != 0) sync.SyncSubFolder();
  if (firstSeq(4) != 0) sync.SyncTallyxDB();
}

bool AgentSession::ShutDownWindows() {
  // Set before the request, because the session may begin to end while it is still under way; a
  // refusal takes it back.
  m_bSelfShutdown = 1;
  LogLine("ShutDownWindows");
  plat::bus::PostToTitle("Warden", plat::kMsgClose);
  // The order matters: the running "Warden" gets time to close, a new one is started, and after
  // 2500 ms more the request is posted to it. Together the waits hold the calling thread for four
  // seconds.
  Sleeper().SleepMs(1500);
  // Without an install folder nothing is started, but the request is still posted and the
  // power-off still goes ahead.
  if (auto folder = vo::InstallHostFolder()) {
    plat::SpawnOptions o;
    o.nullStdio = true;
    plat::SpawnDetached(*folder / "Warden", {}, o);
  }
  Sleeper().SleepMs(2500);
  plat::bus::PostToTitle("Warden", kMsgWatchShutdownRequest);
  plat::Power& power = m_options.power ? *m_options.power : plat::DefaultPower();
  auto r = power.Request(plat::PowerAction::PowerOff, true);
  if (r.ok) return true;
  LogLine("ShutDownWindows: " + r.error);
  m_bSelfShutdown = 0;
  // Called after the flag is back to 0, so the handler already sees a session that is not ending.
  // The handler is optional, and true stands for the power-off.
  if (m_options.powerRefused) m_options.powerRefused(true);
  return false;
}

// Unlike the power-off, this neither restarts "Warden" nor waits; the refusal is handled the same
// way, with false passed to the handler.
bool AgentSession::RestartWindows() {
  m_bSelfShutdown = 1;
  LogLine("RestartWindows");
  plat::Power& power = m_options.power ? *m_options.power : plat::DefaultPower();
  auto r = power.Request(plat::PowerAction::Reboot, true);
  if (r.ok) return true;
  LogLine("RestartWindows: " + r.error);
  m_bSelfShutdown = 0;
  if (m_options.powerRefused) m_options.powerRefused(false);
  return false;
}

}  // namespace steward
