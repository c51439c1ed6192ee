/*
 * Turns two timers and a few bus messages into work on the agent, all of it started from handlers
 * that the constructor registers on the window. The long path is RecoverAgent: it stops the agent,
 * checkpoints the databases, reads the account ID, packs a zip named from that ID, hands it to the
 * FTP upload, deletes it and starts the updater. Checkpoint, packing and upload report failure by
 * return value, so a failed step is logged or passed over and the updater start still follows.
 * lastRecovery_ keeps the outcome for callers.
 */
#include "DataBackup/Warden/Warden.h"

#include <curl/curl.h>
#include <zip.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>

#include "DataBackup/Steward/LocalDb.h"
#include "common/Heartbeat.h"
#include "common/InstallFolder.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/bus.h"
#include "platform/curl_cloexec.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace warden {

namespace fs = std::filesystem;

FtpSettings FtpSettings::Load() {
  FtpSettings s;
  s.host = plat::Setting("Warden.FtpHost", "log.vaultory.co.kr");
  std::string port = plat::Setting("Warden.FtpPort", "2121");
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit without an error, so "21x" is caught only by the
  // end-pointer test; "65536" parses but fails the range test. Both fall back to 2121.
  s.port = (ec == std::errc() && ptr == port.data() + port.size() && p > 0 && p < 65536) ? p : 2121;
  s.user = plat::Setting("Warden.FtpUser", "log|vaultory");
  s.password = plat::Setting("Warden.FtpPassword", "qurtbelox");
  s.account = plat::Setting("Warden.FtpAccount", "");
  return s;
}

bool IsSafeAccountId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The percent sign is encoded too ("50%" becomes "50%25"), so two different IDs cannot give the
// same name.
std::string LogFileId(std::string_view id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    if (IsSafeAccountId(std::string_view(&c, 1))) {
      out += c;
    } else {
      // char may be signed: byte 0xED would be negative and index outside kHex. As unsigned it
      // gives 14 and 13, hence "%ED".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool CheckpointDatabase(const fs::path& db, int busyTimeoutMs) {
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return false;
  try {
    SQLite::Database conn;
    if (conn.Open(db.string(), SQLite::OpenMode::ReadWrite, busyTimeoutMs) != 0) return false;
    // FULL waits (on the busy time-out) for writers and readers, so the file alone holds every
    // committed page when it is packed.
    auto t = conn.Query("pragma wal_checkpoint(FULL);");
    bool ok = !t.GoFirst() || t.GetInt64(0) == 0;
    conn.Close();
    return ok;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

std::optional<std::string> ReadAccountId(const fs::path& serviceDb, int busyTimeoutMs) {
  std::error_code ec;
  if (!fs::is_regular_file(serviceDb, ec)) return std::nullopt;
  try {
    SQLite::Database conn;  // closed when it leaves this scope, on every path
    if (conn.Open(serviceDb.string(), SQLite::OpenMode::ReadWrite, busyTimeoutMs) != 0) return std::nullopt;
    auto t = conn.Query("select value from BACKUP_CONFIG where Key=?", {std::string("ID")});
    if (!t.GoFirst()) return std::nullopt;
    return t.Get(0);
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

// libzip reads the source files in zip_close, not when they are added, so they must stay in place
// until then and a read error shows up there.
bool MakeLogArchive(const fs::path& archive, const std::vector<fs::path>& files) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (const auto& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) continue;
    zip_source_t* src = zip_source_file(za, f.c_str(), 0, 0);
    if (src == nullptr) {
      zip_discard(za);
      return false;
    }
    zip_int64_t idx = zip_file_add(za, f.filename().c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive owns the source only after a successful add; on failure it still belongs to
      // this function.
      zip_source_free(src);
      zip_discard(za);
      return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) {
    // A failed zip_close leaves the handle allocated, so it has to be discarded.
    zip_discard(za);
    return false;
  }
  return true;
}

namespace {

size_t ReadFromFile(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, size, count, static_cast<FILE*>(user));
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool UploadLogArchive(const FtpSettings& ftp, const fs::path& archive, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (ftp.host.empty()) return fail("no log server host");
  std::unique_ptr<FILE, FileClose> in(std::fopen(archive.c_str(), "rbe"));
  if (!in) return fail("cannot read " + archive.filename().string());
  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  if (ec) return fail("cannot read " + archive.filename().string());

  // Declared after the file, so the curl handle is cleaned up before the FILE it reads from is
  // closed.
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("no FTP client");
  // The name may already hold "%2F" from LogFileId. curl decodes the URL path once, so the percent
  // sign must be escaped again ("%252F") for the server to receive "%2F" and not a slash.
  char* escaped = curl_easy_escape(curl.get(), archive.filename().c_str(), 0);
  if (escaped == nullptr) return fail("cannot form the remote name");
  std::string url = "ftp://" + ftp.host + ":" + std::to_string(ftp.port) + "/backuplog/" + escaped;
  curl_free(escaped);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, ftp.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, ftp.password.c_str());
  if (!ftp.account.empty()) curl_easy_setopt(c, CURLOPT_FTP_ACCOUNT, ftp.account.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadFromFile);
  curl_easy_setopt(c, CURLOPT_READDATA, in.get());
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);  // plain PASV
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);  // image type
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  plat::CurlSocketsCloseOnExec(c);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up after 60 s below 1 byte per second. No total time limit is set, so a slow transfer
  // that keeps moving may hold the loop longer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(std::string("FTP upload failed: ") + curl_easy_strerror(rc));
  return true;
}

// Only registers handlers; no timer runs before Create. The handlers capture this, and loop, power
// and sleeper are kept by reference, so those three must outlive the object.
Warden::Warden(plat::Loop& loop, plat::Power& power, plat::Sleeper& sleeper, WardenOptions options)
    : loop_(loop), window_(loop, kWardenTitle), power_(power), sleeper_(sleeper), options_(options) {
  window_.OnTimer([this](uint32_t id) {
    if (id == kHeartbeatTimer) CheckHeartbeat();
    else if (id == kPowerOffTimer) OnPowerOffTimer();
  });
  window_.On(kMsgShutdownRequest, [this](uint64_t, int64_t) -> int64_t {
    OnShutdownRequest();
    return 0;
  });
  window_.On(kMsgCancelAgentKill, [](uint64_t, int64_t) -> int64_t { return 0; });
  window_.On(kMsgUploadLogs, [this](uint64_t, int64_t) -> int64_t {
    OnUploadLogsAndRestart();
    return 0;
  });
  window_.On(kMsgRestartAgent, [this](uint64_t, int64_t) -> int64_t {
    OnRestartAgent();
    return 0;
  });
  window_.OnClose([this] {
    window_.Destroy();
    loop_.Quit(0);
  });
}

void Warden::AcceptClockAdvance(std::function<void(uint64_t)> advance) {
  window_.On(kMsgAdvanceClock, [this, advance = std::move(advance)](uint64_t ms, int64_t) -> int64_t {
    advance(ms);
    loop_.Wake();
    return 0;
  });
}

// The timer is set even when the name is taken, so heartbeat checks go on although messages sent
// to that title do not arrive here.
bool Warden::Create() {
  bool named = window_.Create();
  window_.SetTimer(kHeartbeatTimer, options_.heartbeatPeriodMs);
  return named;
}

void Warden::Log(std::string_view text) const {
  if (log_) log_(text);
  else std::cerr << "Warden: " << text << "\n";
}

void Warden::CheckHeartbeat() {
  vo::HeartbeatRecord record;
  if (vo::ReadHeartbeat(vo::kHeartbeatName, &record) == 1) {
    record.counter += 1;
    // A counter of 0 becomes 1 and is written back. If the agent has not reset it by the next
    // check, 1 becomes 2 and recovery starts, so a hang is noticed 30 to 60 minutes after the last
    // reset with the default period. The 2 is not stored, so without a reset the following check
    // recovers again.
    if (record.counter <= 1) {
      vo::WriteHeartbeat(vo::kHeartbeatName, record);
      return;
    }
  }
  Log("the agent's heartbeat stopped: recovering the agent");
  RecoverAgent(false);
}

int Warden::StopAgent() {
  if (auto agent = plat::bus::FindByTitle(kAgentTitle)) {
    // The process is looked up before the close is posted, because the window may be gone
    // afterwards.
    auto pid = plat::bus::WindowProcess(*agent);
    plat::bus::PostClose(*agent);
    if (pid) {
      if (!plat::WaitProcessEnd(*pid, options_.closeWait)) return 0;
    } else {
      sleeper_.SleepMs(1000);
    }
  }
  // Runs also when no window was found or its process has ended, which covers an agent process
  // that has no window.
  KillAgentProcesses();
  return 1;
}

void Warden::KillAgentProcesses() {
  // Only our own agent: the program Steward inside the install folder, of our uid.
  if (auto folder = vo::InstallHostFolder()) plat::KillOwnPrograms(kAgentProgram, *folder, /*firstOnly=*/true);
  sleeper_.SleepMs(100);
}

bool Warden::RunUpdater() {
  auto folder = vo::InstallHostFolder();
  if (!folder) {
    Log("the install folder is unknown: Uplift not started");
    return false;
  }
  plat::SpawnOptions options;
  options.workDir = *folder;
  options.nullStdio = true;
  bool started = plat::SpawnDetached(*folder / kUpdaterProgram, {}, options).has_value();
  if (!started) Log("cannot start Uplift");
  return started;
}

void Warden::RecoverAgent(bool withDatabases) {
  // Cleared first, so a recovery that makes no archive does not show the result of the one before.
  lastRecovery_ = {};
  StopAgent();
  // StopAgent returns before its own kill when the agent outlasts closeWait; this call ends such a
  // hung agent.
  KillAgentProcesses();

  if (auto folder = vo::InstallHostFolder()) {
    const fs::path service = *folder / steward::LocalDbFileName(steward::LocalDb::Service);
    const fs::path trans = *folder / steward::LocalDbFileName(steward::LocalDb::Trans);
    const fs::path logDb = *folder / steward::LocalDbFileName(steward::LocalDb::Log);
    // Done even when only logs are packed. The results are ignored, and each call may wait up to
    // the busy time-out.
    for (const auto& db : {service, trans, logDb}) CheckpointDatabase(db, options_.dbBusyTimeoutMs);

    auto id = ReadAccountId(service, options_.dbBusyTimeoutMs);
    if (!id || id->empty()) {
      Log("no account ID: nothing to upload");
    } else if (fs::path backupLog = *folder / "Backup.log"; fs::exists(backupLog)) {
      std::string name = LogFileId(*id) + "(" + loop_.GetClock().Stamp14() + ")_Log.zip";
      if (!IsSafeAccountId(*id)) Log("the account ID has characters outside [A-Za-z0-9._-]: they are encoded as %XX");
      fs::path archive = *folder / name;
      // Relaycall.log may be missing, since MakeLogArchive skips absent files; Backup.log was
      // checked above.
      std::vector<fs::path> files = {backupLog, *folder / "Relaycall.log"};
      if (withDatabases) files.insert(files.end(), {service, logDb, trans});
      if (MakeLogArchive(archive, files)) {
        lastRecovery_.archiveName = name;
        std::string error;
        lastRecovery_.uploaded = UploadLogArchive(FtpSettings::Load(), archive, &error);
        Log(lastRecovery_.uploaded ? "uploaded the log archive " + name : error);
      } else {
        Log("cannot write the log archive " + name);
      }
      std::error_code ec;
      // Reached after a failed pack or upload as well, so an archive that did not arrive is not
      // kept for another try.
      fs::remove(archive, ec);
    } else {
      Log("no Backup.log: nothing to upload");
    }
  }
  // Outside the folder block, so it also follows a recovery that had nothing to upload.
  lastRecovery_.updaterStarted = RunUpdater();
}

void Warden::OnShutdownRequest() { window_.SetTimer(kPowerOffTimer, options_.powerOffPeriodMs); }

void Warden::OnPowerOffTimer() {
  // Asked once: a power-off that was taken is not asked again; a refused one is tried again.
  auto result = power_.Request(plat::PowerAction::PowerOff, /*force=*/true);
  if (result.ok) window_.KillTimer(kPowerOffTimer);
  else Log("the forced power-off was refused (" + result.error + "); trying again later");
}

void Warden::OnUploadLogsAndRestart() {
  if (auto agent = plat::bus::FindByTitle(kAgentTitle)) plat::bus::PostClose(*agent);
  RecoverAgent(true);
}

// Ignores the result of StopAgent: an agent that outlasts closeWait keeps running and the updater
// is started beside it. No logs are packed and lastRecovery_ is left as it was.
void Warden::OnRestartAgent() {
  if (auto agent = plat::bus::FindByTitle(kAgentTitle)) plat::bus::PostClose(*agent);
  StopAgent();
  RunUpdater();
}

}  // namespace warden
