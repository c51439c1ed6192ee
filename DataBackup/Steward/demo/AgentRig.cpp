/*
 * Gives each rig a machine root of its own and runs the agent there as a real child process. The
 * constructor switches VAULTORY_ROOT to that root, then starts or borrows the backup server and
 * Azurite; Install fills the install folder, and StartAgent spawns Steward from it. After that,
 * this process and the agent meet through files under the root, the databases and the bus. The
 * variable and the bus connections belong to the whole process, so calls that use settings,
 * databases or windows act on whichever rig last called Use(). The destructor takes everything
 * down in reverse.
 */
#include "DataBackup/Steward/demo/AgentRig.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/VoSyncManager.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "libs/CloudBlob/CloudBlob.h"
#include "platform/bus.h"
#include "platform/lock.h"
#include "platform/power.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward_rig {

namespace {

// A missing or unreadable file gives "", because the iterator over a failed stream is at its end
// at once. Callers can therefore poll a log before the agent has created it.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

fs::path AgentRig::BinDir() {
  std::error_code ec;
  // With the error code a failed lookup gives an empty path instead of an exception.
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

AgentRig::AgentRig(RigOptions options) : options_(std::move(options)) {
  // Copied before Use() overwrites the variable. The flag tells a variable that was set but empty
  // from one that was not set, so the destructor can restore either state.
  if (const char* prev = std::getenv("VAULTORY_ROOT")) {
    previousRoot_ = prev;
    hadPreviousRoot_ = true;
  }
  root_ = options_.root;
  if (root_.empty()) {
    // mkdtemp replaces the six X in place, so afterwards tmpl holds the name of the folder it
    // created.
    std::string tmpl = (fs::temp_directory_path() / "vaultory-agent-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  fs::create_directories(root_);
  // Has to come before the SetSetting calls below, which would otherwise write into the previous
  // root's settings.
  Use();
  install_ = root_ / "install";
  // Borrowed peers are held only as plain pointers. ownServer_ and ownAzurite_ stay null, so the
  // end of this rig does not stop what the other one still uses.
  if (options_.peersOf != nullptr) {
    server_ = options_.peersOf->server_;
    azurite_ = options_.peersOf->azurite_;
  } else {
    ownServer_ = std::make_unique<backupserver::BackupServer>();
    server_ = ownServer_.get();
    server_->Start();
    server_->AddAccount({options_.user, options_.password});
    if (options_.azurite) {
      ownAzurite_ = std::make_unique<testing_support::Azurite>();
      azurite_ = ownAzurite_.get();
    }
  }
  server_->InstallHostMap();
  // Borrowed or owned, the cloud settings are written again here, since each root keeps its own.
  if (azurite_ != nullptr) {
    plat::SetSetting(kCloudAccountNameSetting, azurite_->Account());
    plat::SetSetting(kCloudAccountKeySetting, azurite_->Key());
    plat::SetSetting(kCloudEndpointSetting, azurite_->Endpoint());
  }
}

void AgentRig::Use() const {
  ::setenv("VAULTORY_ROOT", root_.c_str(), 1);
  // The bus goes with the root, so connections made under the former root must not be reused after
  // the switch.
  plat::bus::DropConnections();
}

AgentRig::~AgentRig() {
  // Another rig may have been in use since; without this the window searches below would look on
  // that rig's bus.
  Use();
  StopAgent();
  // What the agent started from the install folder (the watchdog, the updater) goes with it:
  // the watchdog's window is closed on this root's bus, then what is left is ended.
  if (auto w = plat::bus::FindByTitle("Warden")) {
    plat::bus::PostClose(*w);
    WaitFor([] { return !plat::bus::FindByTitle("Warden").has_value(); }, std::chrono::seconds(5));
  }
  for (const char* program : {"Warden", "Uplift", "Kickoff", "Vaultory", "Steward"})
    plat::KillOwnPrograms(program, install_);
  // The peers go after the programs that talk to them. With peersOf both pointers are null and
  // nothing happens here.
  ownAzurite_.reset();
  ownServer_.reset();
  plat::bus::DropConnections();
  if (hadPreviousRoot_) ::setenv("VAULTORY_ROOT", previousRoot_.c_str(), 1);
  else ::unsetenv("VAULTORY_ROOT");
  // A folder the caller named is left in place, and VAULTORY_KEEP_TEST_ROOT keeps a temporary one
  // whatever its value, even empty. The error code keeps a failed removal from throwing out of the
  // destructor.
  if (!options_.keep && options_.root.empty() && std::getenv("VAULTORY_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

bool AgentRig::Install() {
  const fs::path from = options_.programs.empty() ? BinDir() : options_.programs;
  auto child = plat::Spawn(from / "vaultory-install", {"--from", from.string(), "--to", install_.string()});
  if (!child || child->Wait() != 0) return false;
  // Written after the installer has finished, so that its files cannot replace the value. With
  // options.watchdog the file stays as installed.
  if (!options_.watchdog) plat::profile::WriteString(install_ / "Update.ini", "WATCH", "Type", "1");
  return true;
}

void AgentRig::SetLoginAnswers(const std::vector<std::string>& lines) {
  std::ofstream f(root_ / "login-answers.txt", std::ios::trunc);
  for (const auto& l : lines) f << l << "\n";
  // The file holds passwords in plain text.
  fs::permissions(root_ / "login-answers.txt", fs::perms::owner_read | fs::perms::owner_write);
}

// Works in this process, not through the agent: the session saves into the current root, without
// running its startup sequence.
void AgentRig::SaveLogin() {
  steward::SessionOptions o;
  o.runStartupSequence = false;
  steward::AgentSession s(o);
  s.SaveLogin(options_.user, options_.password, true, true);
}

bool AgentRig::RecordPowerRequests(bool refuse) {
  const fs::path script = root_ / "power.sh";
  // The script's $1 is the word appended to the command in the settings below. With refuse the
  // line is recorded before the exit with 1, so a refused request still shows in PowerRequests().
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << (root_ / "power.txt").string() << "'\n"
                        << (refuse ? "echo 'not authorized' >&2\nexit 1\n" : "");
  std::error_code ec;
  fs::permissions(script, fs::perms::owner_all, ec);
  return !ec && plat::SetSetting(plat::kPowerOffCommandSetting, script.string() + " poweroff") &&
         plat::SetSetting(plat::kRebootCommandSetting, script.string() + " reboot");
}

std::string AgentRig::PowerRequests() const { return ReadFile(root_ / "power.txt"); }

bool AgentRig::UploadSnapshot() {
  steward::SessionOptions o;
  o.runStartupSequence = false;
  steward::AgentSession s(o);
  s.LoginUser(options_.user, options_.password);
  steward::VoSyncManager m(s);
  return m.UploadSyncTable() == 1;
}

bool AgentRig::StartAgent(const std::vector<std::string>& extraEnv, bool onDisplay) {
  plat::SpawnOptions opt;
  opt.workDir = install_;
  // The root is passed explicitly, so the agent gets this rig's root even when another rig is in
  // use.
  opt.extraEnv = {"VAULTORY_ROOT=" + root_.string(), "VAULTORY_UI_RECORD=" + UiRecordPath().string(),
                  "VAULTORY_LOGIN_ANSWERS=" + (root_ / "login-answers.txt").string()};
  if (!onDisplay) {
    // Empty values override the inherited ones, so the agent finds no display to open windows on.
    opt.extraEnv.push_back("DISPLAY=");
    opt.extraEnv.push_back("WAYLAND_DISPLAY=");
  }
  for (const auto& e : extraEnv) opt.extraEnv.push_back(e);
  agent_ = plat::Spawn(install_ / "Steward", onDisplay ? std::vector<std::string>{} : std::vector<std::string>{"--headless"},
                       opt);
  return agent_.has_value();
}

std::optional<int> AgentRig::WaitAgentExit(std::chrono::milliseconds timeout) {
  // No agent and a time-out both give nullopt. The handle is kept, so StopAgent() can still
  // follow.
  if (!agent_) return std::nullopt;
  return agent_->Wait(timeout);
}

void AgentRig::KillAgent() {
  if (!agent_) return;
  agent_->Kill();
  // Collects the ended child before the handle is dropped. SIGKILL also ends a frozen process, so
  // no ReleaseAgent() is needed first.
  agent_->Wait();
  agent_.reset();
}

bool AgentRig::HoldAgent() { return agent_ && ::kill(agent_->Pid(), SIGSTOP) == 0; }
bool AgentRig::ReleaseAgent() { return agent_ && ::kill(agent_->Pid(), SIGCONT) == 0; }

bool AgentRig::AgentRunning() { return agent_ && agent_->Running(); }
pid_t AgentRig::AgentPid() const { return agent_ ? agent_->Pid() : -1; }

std::string AgentRig::AgentMappings() const {
  return agent_ ? ReadFile("/proc/" + std::to_string(agent_->Pid()) + "/maps") : "";
}

// Escalates in steps: a close message with 20 s to leave, SIGTERM with 5 s more, then SIGKILL. If
// the window is not found, for example early in startup, the waits and signals still apply.
void AgentRig::StopAgent() {
  // A frozen agent could handle neither the close message nor SIGTERM.
  ReleaseAgent();
  if (!agent_ || !agent_->Running()) {
    // The child has already ended; a wait of zero collects its exit status without blocking.
    if (agent_) agent_->Wait(std::chrono::milliseconds(0));
    agent_.reset();
    return;
  }
  if (auto w = plat::bus::FindByTitle(steward::kAgentTitle)) plat::bus::PostClose(*w);
  if (!agent_->Wait(std::chrono::seconds(20))) {
    ::kill(agent_->Pid(), SIGTERM);
    if (!agent_->Wait(std::chrono::seconds(5))) {
      agent_->Kill();
      agent_->Wait();
    }
  }
  agent_.reset();
}

std::string AgentRig::BackupLog() const {
  std::string bytes = ReadFile(install_ / "Backup.log");
  // Converted so that callers can search for Korean text with their UTF-8 literals. If the
  // conversion fails the raw bytes are returned, in which plain ASCII text can still be found.
  return plat::AnsiToUtf8(bytes).value_or(bytes);
}

std::string AgentRig::UiRecord() const { return ReadFile(UiRecordPath()); }

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so even a timeout of 0 gets one try. The time ok() itself takes is
    // not cut short.
    if (ok()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool AgentRig::WaitLog(const std::string& text, std::chrono::milliseconds timeout) {
  // Searches the whole log on each poll, so a line written before the call, even by an earlier
  // start of the agent, satisfies it at once.
  return WaitFor([&] { return BackupLog().find(text) != std::string::npos; }, timeout);
}

bool AgentRig::WaitUi(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return UiRecord().find(text) != std::string::npos; }, timeout);
}

namespace {
class BlobLister : public Blob {
 public:
  std::map<std::string, int64_t> names;
  int FireBlobList(const InAzureEvent& ev) override {
    // Keyed by name, so a name reported twice keeps its last size.
    names[ev.name] = ev.size;
    return 0;
  }
};
}  // namespace

std::map<std::string, int64_t> AgentRig::ContainerBlobs() {
  // Without Azurite the answer is the same as for an empty container.
  if (!azurite_) return {};
  BlobLister lister;
  lister.Set(kAzPropAccount, azurite_->Account());
  lister.Set(kAzPropAccessKey, azurite_->Key());
  lister.Set(kAzPropEndpoint, azurite_->Endpoint());
  // For the default user this is "d-demo01".
  lister.Set(kAzPropContainer, "d-" + options_.user);
  lister.Do(kAzDoListBlobs);
  return lister.names;
}

int AgentRig::AddFolderJob(const std::string& name, const fs::path& folder) {
  auto windows = plat::winpath::ToWindows(folder);
  // A folder that has no Windows form gives 0, the same as a failed save.
  return windows ? AddJob(name, 2, *windows) : 0;
}

int AgentRig::AddJob(const std::string& name, int type, const std::string& windowsDir) {
  VaultorySync::CVaultorySync sync;
  // The key is fetched first because the job and its detail must both carry it. The detail goes in
  // with -1; its real Seq is read back after the save.
  int key = sync.GetNewJobSeq();
  std::vector<VaultorySync::Job> jobs{VaultorySync::Job(key, name, type, "*.*", 1, 0, VaultorySync::JOBSTATE_NEW)};
  VaultorySync::CVaultorySync::DetailMap details;
  details[key].push_back(VaultorySync::JobDetail(-1, key, windowsDir, "", name, 1, 1, "0900", 0, 0, 0,
                                                 VaultorySync::JOBSTATE_NEW));
  if (!sync.InsertUpdate(jobs, details)) return 0;
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  // The newest row for this folder is the one just saved. The leading "0" turns an empty answer
  // into 0 and leaves a number as it is: "012" is read as decimal 12.
  return static_cast<int>(
      std::stoll("0" + db.QueryScalar("select max(Seq) from BACKUP_JOB_DETAIL where Dir=?", {windowsDir})));
}

bool AgentRig::AdvanceAgentClock(uint64_t ms) {
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  return w && plat::bus::Send(*w, steward::kMsgAdvanceClock, ms).ok();
}

std::optional<pid_t> AgentRig::AgentWindowPid() {
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  if (!w) return std::nullopt;
  return plat::bus::WindowProcess(*w);
}

std::string IntegrityOfAll(const fs::path& installDir) {
  std::string bad;
  std::vector<fs::path> files;
  for (auto which : {steward::LocalDb::Service, steward::LocalDb::Trans, steward::LocalDb::FileHistory,
                     steward::LocalDb::File, steward::LocalDb::Log})
    if (auto p = steward::LocalDbHostPath(which)) files.push_back(*p);
  // The only database located through installDir; the others are found through the current root.
  files.push_back(installDir / steward::kSnapshotDbName);
  for (const auto& p : files) {
    // A database that does not exist yet is no error, so a root without any gives "ok".
    if (!fs::exists(p)) continue;
    try {
      SQLite::Database db = steward::OpenDbAt(p, SQLite::OpenMode::ReadWrite, 5000);
      std::string r = db.QueryScalar("PRAGMA integrity_check");
      if (r != "ok") bad += p.filename().string() + ": " + r + "\n";
    } catch (const std::exception& e) {
      // A database that cannot be opened or queried becomes a line of the result, and the
      // remaining ones are still checked.
      bad += p.filename().string() + ": " + e.what() + "\n";
    }
  }
  return bad.empty() ? "ok" : bad;
}

// The runs and their steps lie in two databases, so each run is looked up singly instead of by a
// join. If runs 5 and 6 both have Result -1 and only 5 has a step row of type 8, the answer is 1.
int OpenRuns() {
  SQLite::Database service = steward::OpenAgentDb(steward::LocalDb::Service);
  SQLite::Database trans = steward::OpenAgentDb(steward::LocalDb::Trans);
  auto t = service.Query("select Seq from BACKUP_START_LOG where Result = -1");
  int open = 0;
  if (t.GoFirst()) do {
      if (trans.QueryScalar("select count(*) from BACKUP_TRANSACTION_LOG where BackUpSeq=? and nType=8",
                            {t.GetInt64(0)}) == "0")
        ++open;
    } while (t.GoNext());
  return open;
}

}  // namespace steward_rig
