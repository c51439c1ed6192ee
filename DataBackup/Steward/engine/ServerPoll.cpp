// The server command poll: session check, the server's commands, and remote support.
#include "DataBackup/Steward/engine/ServerPoll.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstring>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunControl.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "common/RemoteControl.h"
#include "platform/bus.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace steward {

inline constexpr uint32_t kMsgWatchUploadLogs = 8039;    // to "Warden"
inline constexpr uint32_t kMsgWatchRestartAgent = 8041;  // to "Warden"

// ------------------------------------------------------------------ remote support

const char* RemoteControlServerSetting(bool is64, int major, int minor) {
  // The remote-support launcher's rule (6.2 or later), so that both start the same server.
  const bool newer = vo::IsVersion62OrLater(major, minor);
  if (is64) return newer ? kVncServer64NewSetting : kVncServer64Setting;
  return newer ? kVncServer32NewSetting : kVncServer32Setting;
}

std::string RemoteControlDefault(const char* setting) {
  std::string s(setting);
  if (s == kVncServer64NewSetting) return "winvnc8_64.exe";
  if (s == kVncServer64Setting) return "winvnc64.exe";
  if (s == kVncServer32NewSetting) return "winvnc8.exe";
  return "winvnc.exe";  // the 32-bit server of older systems, also the stopper
}

std::optional<std::filesystem::path> RemoteControlProgram(const char* setting) {
  std::filesystem::path p = plat::Setting(setting, RemoteControlDefault(setting));
  if (p.is_absolute()) return p;
  auto folder = vo::InstallHostFolder();
  if (!folder) return std::nullopt;
  return *folder / p;
}

std::vector<std::string> RemoteControlStopArgs() { return {"-sc_prompt", "-sc_exit", "-kill", "-run"}; }

std::vector<std::string> RemoteControlServerArgs(uint32_t id, const std::string& relayAddress) {
  return {"-sc_prompt", "-sc_exit", "-id:" + std::to_string(id), "-connect",
          relayAddress + ":" + std::to_string(kRelayPort), "-run"};
}

std::string GetRelayAddress(const std::string& host) {
  std::string fallback = plat::Setting(kRelayFallbackSetting, kRelayFallbackDefault);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return fallback;
  char buf[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  std::string out = ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : fallback;
  ::freeaddrinfo(res);
  return out;
}

namespace {

// Stops a running remote-control server, then starts the one for this system towards the relay.
// The programs run as the user (no elevation) in the install folder.
void StartRemoteSupport(uint32_t id) {
  auto folder = vo::InstallHostFolder();
  if (!folder) {
    LogLine("원격제어: the install folder is unknown");
    return;
  }
  plat::SpawnOptions o;
  o.workDir = *folder;
  o.nullStdio = true;
  if (auto stopper = RemoteControlProgram(kVncStopProgramSetting)) {
    if (auto child = plat::Spawn(*stopper, RemoteControlStopArgs(), o)) {
      if (!child->Wait(std::chrono::milliseconds(60000))) LogLine("원격제어: the stopper still runs after 60 s");
    } else {
      LogLine("원격제어: cannot start " + stopper->string());
    }
  }
  // The system the server is chosen for comes from the settings, as for the launcher.
  const vo::WindowsFacts facts = vo::ReadWindowsFacts();
  auto server = RemoteControlProgram(RemoteControlServerSetting(facts.wow64, facts.major, facts.minor));
  if (!server) return;
  std::string relay = GetRelayAddress(plat::Setting(kRelayHostSetting, kRelayHostDefault));
  if (!plat::SpawnDetached(*server, RemoteControlServerArgs(id, relay), o))
    LogLine("원격제어: cannot start " + server->string());
}

}  // namespace

// ------------------------------------------------------------------ the poll

int32_t BackupEngine::CheckWebBackUp(int32_t rePoll) {
  AgentSession& s = *m_pSession;
  std::vector<STR_JOB_INFO> list;
  std::string status = s.GetJobInfoList(list).substr(0, 4);
  m_strLastServerStatus.Set(status);
  if (status == "#100" || status == "#120" || status == "#130") {
    m_strLostSession.Set(status);
    return 0;
  }
  if (status == "#000" || status == "#230" || rePoll != 0) return 1;
  if (list.empty()) return 1;
  const int32_t a = list.front().JobSeq;
  const uint32_t b = static_cast<uint32_t>(list.front().JobDetailSeq);
  if (a != 0) return 1;
  auto logged = [&](const std::string& text) { BackupLogAndSend(s, kLogSystem, text, 0); };
  switch (b) {
    case 0:
      WriteStatusLog(*this);
      break;
    case 1:
      logged("백업다시 실행 합니다.");
      // The agent is about to be restarted: a running run ends as cancelled, not left open.
      if (OpenRun() != 0 || s.IsBackUping()) StopBackUp();
      m_bStop = 1;
      plat::bus::PostToTitle("Warden", kMsgWatchUploadLogs);
      break;
    case 2:
      logged("백업 재실행 합니다.");
      plat::bus::PostToTitle("Warden", kMsgWatchRestartAgent);
      break;
    case 3:
      logged("Vacuum");
      VacuumDb(*this);
      break;
    case 4:
      logged("Web Log Out");
      if (m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgWebLogout, 0, 0);
      break;
    case 6:
      logged("관제 웹사이트 전체백업 시작 합니다.");
      StartFullBackup();
      break;
    default:
      if (b > 1000) {
        logged(plat::Format("원격제어 프로그램 실행 ID:%d", static_cast<int>(b)));
        StartRemoteSupport(b);
      }
      break;
  }
  return 1;
}

}  // namespace steward
