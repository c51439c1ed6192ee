/*
 * Builds the session and serves its identity, last error, clock and progress flags. A date answer
 * from the server must pass ServerStamp before it is used; SyncLocalClock turns it into
 * m_offsetMs, and the clock object adds that offset to each reading, so later time stamps follow
 * the server. Two locks divide the shared state: the recursive m_lock covers the client and the
 * last error, m_identityLock the user ID and password. The identity methods take no other lock
 * while holding theirs, so they may be called with m_lock held.
 */
#include "DataBackup/Steward/session/AgentSession.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace steward {
namespace {

// Local clock plus the server offset.
class OffsetClock final : public plat::Clock {
 public:
  // Keeps references only, so the base clock and the offset must outlive this object; AgentSession
  // declares m_offsetMs before m_clock, which destroys the clock first.
  OffsetClock(const plat::Clock& base, const std::atomic<int64_t>& offsetMs) : base_(base), offsetMs_(offsetMs) {}
  std::chrono::system_clock::time_point Now() const override {
    return base_.Now() + std::chrono::milliseconds(offsetMs_.load());
  }
  // Ticks pass through without the offset, so a new offset cannot distort a duration measured with
  // them.
  uint64_t TickMs() const override { return base_.TickMs(); }

 private:
  const plat::Clock& base_;
  const std::atomic<int64_t>& offsetMs_;
};

// The server's time when it is a stamp of a real date: 17 digits yyyyMMddHHmmssfff or 14
// without the milliseconds; anything else (month 13 too) gives "".
std::string ServerStamp(const std::string& answer) {
  // Parsing only judges the text; the answer goes back as it came, so a 14-digit stamp stays 14
  // digits long.
  if (!plat::ParseStamp(answer)) return {};
  return answer;
}

}  // namespace

namespace {
SessionOptions WithSilenceBound(SessionOptions o) {
  // Must run before m_Relaycall is built from these options. ArmSilenceBound and ServerWentSilent
  // dereference the pointer without a null test and rely on this.
  if (!o.client.silence) o.client.silence = std::make_shared<relaycall::Options::SilenceBound>();
  return o;
}
}  // namespace

AgentSession::AgentSession(SessionOptions options)
    : m_options(WithSilenceBound(std::move(options))), m_Relaycall(m_options.client) {
  const plat::Clock& base = m_options.clock ? *m_options.clock : plat::DefaultClock();
  // The clock has to exist before the start-up sequence, whose GetServerTime call reads it when
  // the server gives no time.
  m_clock = std::make_unique<OffsetClock>(base, m_offsetMs);
  if (m_options.runStartupSequence) {
    m_startup = RunStartupSchemaSequence([this] { return GetServerTime(); });
    // A failed upgrade does not stop construction; the caller learns of it through StartupResult.
    if (!m_startup.ok) LogLine("UpgradeDbSchema: " + m_startup.error);
    for (const auto& c : m_startup.changes) LogLine("UpgradeDbSchema: " + c);
  }
}

AgentSession::~AgentSession() = default;

std::string AgentSession::GetUserId() const {
  std::lock_guard<std::mutex> lock(m_identityLock);
  return m_strUserId;
}

void AgentSession::SetUserId(std::string_view userId) {
  std::lock_guard<std::mutex> lock(m_identityLock);
  m_strUserId = plat::ToLowerAscii(userId);
}

std::string AgentSession::GetPassword() const {
  std::lock_guard<std::mutex> lock(m_identityLock);
  return m_strPassword;
}

void AgentSession::SetPassword(std::string_view password) {
  std::lock_guard<std::mutex> lock(m_identityLock);
  m_strPassword.assign(password);
}

std::string AgentSession::GetLastError() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_strLastError;
}

void AgentSession::SetLastError(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_strLastError.assign(text);
}

std::string AgentSession::Login(const std::string& userId, const std::string& password, const std::string& logCode) {
  std::string reply;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    reply = m_Relaycall.Login(userId, password, m_strProductCode, logCode);
  }
  // An empty reply counts as a failure too. The log gets at most four characters of the reply, the
  // caller gets all of it.
  if (reply.empty() || reply[0] == '#') ServerCallFailed("Login", reply.substr(0, std::min<size_t>(reply.size(), 4)));
  return reply;
}

void AgentSession::ArmSilenceBound(bool armed) {
  // Cleared before arming, so that an old trip is not taken for one of the new bound. Disarming
  // clears it as well: ask ServerWentSilent before calling ArmSilenceBound(false).
  m_options.client.silence->tripped = false;
  m_options.client.silence->armed = armed;
}

bool AgentSession::ServerWentSilent() const {
  return m_options.client.silence->armed.load() && m_options.client.silence->tripped.load();
}

bool AgentSession::IsLoggedIn() {
  bool accepted;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    accepted = m_Relaycall.IsLoggedIn();
  }
  return accepted && !GetUserId().empty() && !GetPassword().empty();
}

// ------------------------------------------------------------------ time

const plat::Clock& AgentSession::Clock() const { return *m_clock; }

plat::Sleeper& AgentSession::Sleeper() const {
  return m_options.sleeper ? *m_options.sleeper : plat::DefaultSleeper();
}

std::string AgentSession::GetTimeStamp() const { return m_clock->Stamp14(); }
std::string AgentSession::GetTimeStampMs() const { return m_clock->Stamp17(); }

std::string AgentSession::GetServerTime() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The answer becomes run folders, records and restore-folder names: only a stamp is taken.
  std::string t = ServerStamp(m_Relaycall.GetDateTime());
  if (t.empty()) t = ServerStamp(m_Relaycall.GetDateTime());
  if (t.empty()) {
    LogLine("GetServerTime: no server time, the local clock stands in");
    // This form has 17 digits while a server stamp may have 14, so callers must not count on the
    // milliseconds being there.
    return GetTimeStampMs();
  }
  return t;
}

std::string AgentSession::GetServerTimeStamp() { return GetServerTime().substr(0, 14); }

std::string AgentSession::GetServerTimeLabel() {
  std::string t = GetServerTimeStamp();
  if (t.size() < 14) t.resize(14, '0');
  return t.substr(0, 4) + "년" + t.substr(4, 2) + "월" + t.substr(6, 2) + "일_" + t.substr(8, 2) + "시" +
         t.substr(10, 2) + "분" + t.substr(12, 2) + "초";
}

bool AgentSession::SyncLocalClock() {
  std::string t;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    t = m_Relaycall.GetDateTime();
  }
  const std::string answer = t;
  t = ServerStamp(t);
  if (t.empty()) {
    LogLine("SyncLocalClock: no server time (" + answer.substr(0, 32) + ")");
    return false;
  }
  // The offset is measured from the uncorrected clock; measured from m_clock, it would already
  // contain the old offset.
  const plat::Clock& base = m_options.clock ? *m_options.clock : plat::DefaultClock();
  auto now = base.Now();
  // Starts from the local time so that the seconds survive. With 10:00:20 here and 10:03:50 on the
  // server, the target is 10:03:20 and the offset 180000 ms.
  plat::LocalTime server = plat::ToLocal(now);
  // Safe to dereference: ServerStamp returned this text only because it parsed.
  const plat::LocalTime given = *plat::ParseStamp(t);
  server.year = given.year;
  server.month = given.month;
  server.day = given.day;
  server.hour = given.hour;
  server.minute = given.minute;
  auto target = plat::FromLocal(server);
  m_offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(target - now).count();
  return true;
}

// ------------------------------------------------------------------ archives

std::string AgentSession::MakeArchivePath(int32_t JobSeq, int32_t JobDetailSeq, std::string_view time,
                                          int32_t counter) const {
  // Job 3, detail 7 and counter 12 give a name that starts with "3_7_" and ends in "_000012.7z".
  return plat::Format("%sbackup\\%d_%d_%s_%06d.7z", vo::GetInstallPath(), JobSeq, JobDetailSeq, std::string(time),
                      counter);
}

std::string AgentSession::GetArchivePassword(int lower) const {
  std::string id = GetUserId();
  id = lower ? plat::ToLowerAscii(id) : plat::ToUpperAscii(id);
  return id + plat::Setting(kArchivePasswordSuffixSetting, kArchivePasswordSuffixDefault);
}

// ------------------------------------------------------------------ progress block

void AgentSession::SetBackupState(int32_t state, int32_t runSeq) {
  ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
    // A backup starting (from none): nothing of it is uploaded yet.
    if (m.backupState == 0 && state != 0) ClearUploadSlot(m);
    m.backupState = state;
    m.runSeq = runSeq;
  });
}

int32_t AgentSession::SetRestoreState(int32_t state, int32_t value) {
  return ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
           m.restoreState = state;
           m.restoreKey = value;
         })
             ? 1
             : 0;
}

int AgentSession::IsBackUping() const {
  VoBackUp::MapInfo m;
  // A block that cannot be read counts as no backup running.
  return ReadProgressBlock(kProgressBlockName, m) && m.backupState != 0 ? 1 : 0;
}

int AgentSession::IsRestoreing() const {
  VoBackUp::MapInfo m;
  return ReadProgressBlock(kProgressBlockName, m) && m.restoreState != 0 ? 1 : 0;
}

// ------------------------------------------------------------------ other

int GetOsVersion(int* minor, int* platform, int* major) {
  struct utsname u;
  if (uname(&u) != 0) return 0;
  int ma = 0, mi = 0;
  // One number is enough: "6.8.0" gives 6 and 8, a bare "6" gives minor 0. On failure the outputs
  // stay untouched, and a null pointer skips its output. Mind the parameter order, with major
  // last.
  if (std::sscanf(u.release, "%d.%d", &ma, &mi) < 1) return 0;
  if (major) *major = ma;
  if (minor) *minor = mi;
  if (platform) *platform = 2;
  return 1;
}

}  // namespace steward
