/*
 * Turns a client's calls into requests of the CXmlComponent it owns and hands back the results as
 * text. Login has to come first: with product code "D" and log code "1" it can set m_loggedIn,
 * without which the backup, restore and record requests answer "#001" unsent. Most replies pass
 * through CheckResultCode, which puts the text behind a code into m_errInfo. Refusals and identity
 * are shared by the whole process, while the login state belongs to one object. Record cells are
 * written and read by a type number that both directions must agree on.
 */
#include "DataBackup/Relaycall/Relaycall.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>

#include "DataBackup/Relaycall/XmlComponent.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace relaycall {
namespace {

// A text shorter than the prefix simply compares unequal; nothing is read past its end.
bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Refused logins are answered from this cache for a while without asking the server again. The
// key carries a keyed digest of the password (the key is random per process), never the password.
// Not for the process's life: an account put right on the server must not stay refused until the agent restarts.
constexpr uint64_t kRefusalTtlMs = 5 * 60 * 1000;

// expiresTick is a point on the clock's millisecond tick, not a time of day. It is compared with
// the clock of whichever client logs in next, so clients sharing the cache should share a clock.
struct LoginCacheEntry {
  std::string result;
  uint64_t expiresTick;
};
// Created on first use and shared by all clients. It has no lock, which is one reason why two
// logins must not run at once.
std::map<std::string, LoginCacheEntry>& LoginCache() {
  static std::map<std::string, LoginCacheEntry> cache;
  return cache;
}

// HMAC-SHA-256 of the password as 64 hex digits. The key is made once per process, so equal
// passwords give equal digests within one run, which the cache lookup needs, but not across runs.
std::string PasswordDigest(const std::string& password) {
  static unsigned char key[32];
  static bool init = [] { return RAND_bytes(key, sizeof key) == 1; }();
  (void)init;
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(password.data()), password.size(), out,
       &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af".
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

}  // namespace

// The digest key stays the same; with the entries gone, the next login asks the server again.
void ResetProcessCachesForTest() {
  LoginCache().clear();
  ResetIdentityForTest();
}

// Only the first four characters are compared, and a known code keeps its tail in result too:
// "#210disk full" stays as it is while m_errInfo becomes "disk full". Text that starts with no
// listed code, such as plain data, passes unchanged. A second run over the same result changes
// nothing more, which matters because Login repeats the check its helpers have made.
void CheckResultCode(::CRelaycall* client, std::string& result) {
  if (result.empty()) {
    result = "#000";
    return;
  }
  static const char* const codes[] = {"#000", "#001", "#002", "#003", "#100", "#110", "#120",
                                      "#130", "#210", "#220", "#230", "#240", "#250"};
  std::string code = result.substr(0, 4);
  for (const char* c : codes) {
    if (code == c) {
      // A bare code leaves m_errInfo alone, so an earlier text can still be there.
      if (result.size() > 4) client->m_errInfo = result.substr(4);
      return;
    }
  }
  if (code == "#999") {
    if (result.size() > 4) client->m_errInfo = result.substr(4);
    result = "#000";
  }
}

}  // namespace relaycall

using relaycall::CheckResultCode;

CRelaycall::CRelaycall() : CRelaycall(relaycall::Options{}) {}

// The transport is made in the body because m_xml is declared before m_options and would otherwise
// be built from options not yet initialised.
CRelaycall::CRelaycall(const relaycall::Options& options) : m_options(options) {
  relaycall::ZeroRecord(m_userInfo);
  m_xml = std::make_unique<relaycall::CXmlComponent>(this, m_options);
}

// The copy gets a transport of its own, since a transport is tied to the client passed to it.
// Login state and user data carry over, but the last reply does not.
CRelaycall::CRelaycall(const CRelaycall& other)
    : m_errInfo(other.m_errInfo),
      m_errCode(other.m_errCode),
      m_loggedIn(other.m_loggedIn),
      m_userInfo(other.m_userInfo),
      m_userList(other.m_userList),
      m_options(other.m_options) {
  m_xml = std::make_unique<relaycall::CXmlComponent>(this, m_options);
}

// Takes over the login state and texts only. The target keeps its own transport and options, so
// its clock, resolver and time-outs do not change.
CRelaycall& CRelaycall::operator=(const CRelaycall& other) {
  if (this != &other) {
    m_errInfo = other.m_errInfo;
    m_errCode = other.m_errCode;
    m_loggedIn = other.m_loggedIn;
    m_userInfo = other.m_userInfo;
    m_userList = other.m_userList;
  }
  return *this;
}

// Defined here because the header only forward-declares CXmlComponent, and unique_ptr needs the
// full type to delete it.
CRelaycall::~CRelaycall() = default;

std::string CRelaycall::LastReply() const { return m_xml->m_lastReply; }

// Both values are empty until a login in this process has refreshed the identity.
std::string CRelaycall::GetIP() const { return relaycall::CachedIdentity(); }
std::string CRelaycall::GetMacAddress() const { return relaycall::CachedMac(); }

std::string CRelaycall::GetUsingSpace(const std::string& userId, int gb, int pi) {
  if (userId.empty()) return "#001";
  return m_xml->GetUsingSpace(userId, gb, pi);
}

std::string CRelaycall::GetVersion() { return m_xml->GetVersion(); }

// Copies the held list over whatever the caller had and returns the number of entries as text; a
// null out gives "0".
std::string CRelaycall::GetUserInfoList(const std::string&, const std::string&, const std::string&,
                                        std::vector<STR_USER_INFO>* out) {
  if (out != nullptr) *out = m_userList;
  return plat::Format("%d", out ? int(out->size()) : 0);
}

std::string CRelaycall::GetDateTime() { return m_xml->GetDateTime(); }

std::string CRelaycall::GetCycleDays(const std::string& userId, const std::string& productCode) {
  return m_xml->GetCycleDays(userId, productCode);
}

// The checks run in this order: an empty product code gives "#000" before the user id is looked
// at, then an empty user id gives "#100". Neither reaches the server. The emptiness test comes
// before trimming, so an id of blanks passes it.
std::string CRelaycall::Login(const std::string& userIdIn, const std::string& userPwIn, const std::string& productCode,
                              const std::string& logCode, const std::string&) {
  if (productCode.empty()) return "#000";
  if (userIdIn.empty()) return "#100";
  bool cert = productCode == "D" && logCode == "1";
  bool check = productCode == "D" && logCode == "0";
  // The "D"/"1" login always reads the identity afresh; others do so only while no MAC is known.
  if (cert || relaycall::CachedMac().empty()) relaycall::RefreshIdentity();
  std::string userId = plat::Trim(userIdIn);
  std::string userPw = plat::Trim(userPwIn);
  // The key covers every input that shapes the answer, so a corrected password or another product
  // code is a new question for the server.
  std::string key = plat::Format("%s^%s^%s^%s", userId, relaycall::PasswordDigest(userPw), productCode, logCode);
  plat::Clock& clock = m_options.clock ? *m_options.clock : plat::DefaultClock();
  plat::Sleeper& sleeper = m_options.sleeper ? *m_options.sleeper : plat::DefaultSleeper();
  auto& cache = relaycall::LoginCache();
  uint64_t now = clock.TickMs();
  // Expired entries are dropped before the lookup, whatever key they have. An entry stored at tick
  // 1000 ends at 301000 and is already gone when now equals 301000. erase returns the next
  // element, which keeps the iterator valid.
  for (auto it = cache.begin(); it != cache.end();) it = it->second.expiresTick <= now ? cache.erase(it) : ++it;
  // A remembered refusal is returned after a 3 second pause taken through the sleeper, so tests
  // can replace the wait. m_errInfo is not cleared on this path and keeps its earlier text.
  if (auto it = cache.find(key); it != cache.end()) {
    sleeper.SleepMs(3000);
    return it->second.result;
  }
  m_errInfo.clear();
  // "D"/"1" and "D"/"0" send the same request, but only the first may change the login state; all
  // other combinations use the common login.
  std::string result = cert    ? CertFunc(userId, userPw, productCode, logCode)
                       : check ? CheckFunc(userId, userPw, productCode, logCode)
                               : CommonFunc(userId, userPw, productCode, logCode);
  CheckResultCode(this, result);
  // The whole result is compared, so a code followed by text is not stored. The clock is read
  // again here so that the five minutes start after the reply, not before a slow request.
  if (result == "#100" || result == "#110" || result == "#120" || result == "0")
    cache[key] = {result, clock.TickMs() + relaycall::kRefusalTtlMs};
  return result;
}

std::string CRelaycall::CommonFunc(const std::string& userId, const std::string& userPw,
                                   const std::string& productCode, const std::string& logCode, const std::string&) {
  std::string r = m_xml->LoginCommon(userId, userPw, productCode, logCode);
  CheckResultCode(this, r);
  return r;
}

// Same request as CertFunc, but it leaves m_userInfo and m_loggedIn untouched.
std::string CRelaycall::CheckFunc(const std::string& userId, const std::string& userPw, const std::string& productCode,
                                  const std::string& logCode, const std::string&) {
  std::string r = m_xml->LoginCert(userId, userPw, productCode, logCode);
  CheckResultCode(this, r);
  return r;
}

std::string CRelaycall::CertFunc(const std::string& userId, const std::string& userPw, const std::string& productCode,
                                 const std::string& logCode, const std::string&) {
  std::string r = m_xml->LoginCert(userId, userPw, productCode, logCode);
  CheckResultCode(this, r);
  // CheckResultCode has already turned an empty reply and "#999" into "#000", so neither of them
  // counts as a login.
  if (!relaycall::StartsWith(r, "#000") && !relaycall::StartsWith(r, "#100") && !relaycall::StartsWith(r, "#110")) {
    // The fields are fixed in size: SetText keeps at most 20 UTF-16 units of the id and 30 of the
    // password.
    relaycall::SetText(m_userInfo.userId, userId);
    relaycall::SetText(m_userInfo.userPw, userPw);
    m_loggedIn = 1;
  }
  return r;
}

// Without a login nothing is sent and "#001" comes back; m_errInfo then still holds its earlier
// text.
std::string CRelaycall::StartBackup(const std::string& userId, const std::string& productCode, const std::string&,
                                    const std::string&) {
  if (!m_loggedIn) return "#001";
  std::string r = m_xml->StartBackup(userId, productCode);
  CheckResultCode(this, r);
  return r;
}

std::string CRelaycall::FinishBackup(const std::string& userId, const std::string& productCode, const std::string&,
                                     const std::string&) {
  if (!m_loggedIn) return "#001";
  std::string r = m_xml->FinishBackup(userId, productCode);
  CheckResultCode(this, r);
  return r;
}

// A null list gives "#003" without a request. An empty list is still handed to the transport.
std::string CRelaycall::FinishRestore(std::vector<STR_FILE_LIST>* files, const std::string&, const std::string&) {
  if (!m_loggedIn) return "#001";
  std::string r = files ? m_xml->SendFileList("FinishRestore.aspx", "", 999, *files) : "#003";
  CheckResultCode(this, r);
  return r;
}

// The user id and product code are ignored; only the file list goes to the transport.
std::string CRelaycall::SetForeverList(const std::string&, const std::string&, std::vector<STR_FILE_LIST>* files,
                                       const std::string&, const std::string&) {
  if (!m_loggedIn) return "#001";
  std::string r = files ? m_xml->SendFileList("ForeverListSet.aspx", "", 0, *files) : "#003";
  CheckResultCode(this, r);
  return r;
}

std::string CRelaycall::GetDelDataList(const std::string& userId, const std::string& productCode,
                                       std::vector<STR_BK_ST_LOG_DETAIL>* list, int stdt, int enddt,
                                       const std::string& mode, const std::string&) {
  if (!m_loggedIn) return "#001";
  if (list == nullptr) return "#003";
  std::string r;
  // In this mode the list is input and must not be cleared, and the two dates are not used. In
  // every other mode it is output, emptied first so that old entries do not mix with the reply.
  if (mode == "ServerDelList") {
    r = m_xml->SetDelDataList(*list, userId, productCode);
  } else {
    list->clear();
    r = m_xml->GetDelDataList(userId, productCode, *list, stdt, enddt);
  }
  CheckResultCode(this, r);
  return r;
}

// Needs no login on this object. The list is emptied before the request, so a failed call does not
// leave old jobs in it.
std::string CRelaycall::GetJobInfoList(const std::string& userId, const std::string& productCode,
                                       std::vector<STR_JOB_INFO>* out, const std::string&, const std::string&) {
  if (out == nullptr) return "#003";
  out->clear();
  std::string r = m_xml->GetJobInfoList(userId, productCode, *out);
  CheckResultCode(this, r);
  return r;
}

// Works without a login, so log entries can be sent before one or after a refused one.
std::string CRelaycall::SetLogInfoList(const std::string& userId, std::vector<STR_LOG_INFO>* logs, const std::string&,
                                       const std::string&) {
  std::string r = logs ? m_xml->SendLogList(userId, *logs) : "#003";
  CheckResultCode(this, r);
  return r;
}

namespace relaycall {
namespace {
// A zeroed cell of the given value type with its table and column names.
STR_RECORD_INFO NewCell(int valueType, const std::string& tblName, const std::string& colName) {
  // Zeroing first keeps stray stack bytes out of the value fields this cell does not use.
  STR_RECORD_INFO r;
  ZeroRecord(r);
  r.valueType = valueType;
  SetText(r.tblName, tblName);
  SetText(r.colName, colName);
  return r;
}
}  // namespace
}  // namespace relaycall

// The overload picked by the argument's type decides valueType: 0 text, 1 int, 2 double, 3
// uint64_t. GetRecData switches on the same numbers, so both must change together. Text is cut to
// 255 UTF-16 units, and vec must not be null.
void CRelaycall::SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName,
                               const std::string& colName, const std::string& value) {
  STR_RECORD_INFO r = relaycall::NewCell(0, tblName, colName);
  relaycall::SetText(r.strValue, value);
  vec->push_back(r);
}

void CRelaycall::SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName,
                               const std::string& colName, int value) {
  STR_RECORD_INFO r = relaycall::NewCell(1, tblName, colName);
  r.nValue = value;
  vec->push_back(r);
}

void CRelaycall::SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName,
                               const std::string& colName, double value) {
  STR_RECORD_INFO r = relaycall::NewCell(2, tblName, colName);
  r.dValue = value;
  vec->push_back(r);
}

// A signed 64-bit argument matches none of the number overloads exactly and is ambiguous, so
// callers have to cast it.
void CRelaycall::SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName,
                               const std::string& colName, uint64_t value) {
  STR_RECORD_INFO r = relaycall::NewCell(3, tblName, colName);
  r.ulValue = value;
  vec->push_back(r);
}

// Returns 0 and leaves both outputs alone when the column name is blank. An unknown type still
// returns 1, with an empty value.
int CRelaycall::GetRecData(const STR_RECORD_INFO& rec, std::string& colName, std::string& value) {
  std::string name = plat::Trim(relaycall::GetText(rec.colName));
  if (name.empty()) return 0;
  switch (rec.valueType) {
    case 0: value = relaycall::GetText(rec.strValue); break;
    // Copies: the record is packed, and a reference to a misaligned member is undefined.
    case 1: value = plat::Format("%d", static_cast<int>(rec.nValue)); break;
    // Printed without decimals: 1234.6 becomes "1235".
    case 2: value = plat::Format("%.f", static_cast<double>(rec.dValue)); break;
    case 3: value = plat::Format("%llu", static_cast<unsigned long long>(rec.ulValue)); break;
    default: value.clear(); break;
  }
  colName = name;
  return 1;
}

// The login and null checks come before the clear, so a call refused for lack of a login leaves
// the caller's old records in place.
std::string CRelaycall::GetRecords(const char* page, const std::string& userId, const std::string& productCode,
                                   std::vector<STR_RECORD_INFO>* out, const std::string& data,
                                   const std::string& stdt, const std::string& enddt) {
  if (!m_loggedIn) return "#001";
  if (out == nullptr) return "#003";
  out->clear();
  std::string r = m_xml->GetRecordData(page, userId, productCode, *out, data, stdt, enddt);
  CheckResultCode(this, r);
  return r;
}

std::string CRelaycall::GetSyncLastData(const std::string& userId, const std::string& productCode,
                                        std::vector<STR_RECORD_INFO>* out, const std::string& data,
                                        const std::string& stdt, const std::string& enddt, int, const std::string&,
                                        const std::string&) {
  return GetRecords("SyncLastDataGet.aspx", userId, productCode, out, data, stdt, enddt);
}

std::string CRelaycall::GetSyncRecData(const std::string& userId, const std::string& productCode,
                                       std::vector<STR_RECORD_INFO>* out, const std::string& data,
                                       const std::string& stdt, const std::string& enddt, int, const std::string&,
                                       const std::string&) {
  return GetRecords("SyncDataGet.aspx", userId, productCode, out, data, stdt, enddt);
}

std::string CRelaycall::SetSyncRecData(const std::string& userId, const std::string& productCode,
                                       std::vector<STR_RECORD_INFO>* records, int gubun, const std::string&,
                                       const std::string&) {
  if (!m_loggedIn) return "#001";
  // Emptied first so that a null list, which sends nothing, cannot put an earlier call's reply
  // into m_errInfo below.
  m_xml->m_lastReply.clear();
  std::string r = records ? m_xml->SetRecordData(userId, productCode, *records, gubun) : "#003";
  CheckResultCode(this, r);
  // The caller keeps this text as its last error, which reaches its logs: the token is masked.
  m_errInfo = relaycall::MaskReply(m_xml->m_lastReply);
  return r;
}
