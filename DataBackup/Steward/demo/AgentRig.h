#pragma once
// A machine of its own for the agent as a process: a fresh machine root, the fixture backup
// server and Azurite on loopback with their settings, the install step, the program Steward
// started without a display, and what it leaves to read (Backup.log, its UI record, the
// databases). Used by the demo and by the program's tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/azurite/Azurite.h"
#include "testing/backupserver/BackupServer.h"

namespace steward_rig {

namespace fs = std::filesystem;

// Polls ok() every 20 ms until it holds (true) or the time is up (false).
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout);

// What must hold of the agent's local databases (of VAULTORY_ROOT) whatever happened to it:
// "ok", or what PRAGMA integrity_check found in each database of the install folder.
std::string IntegrityOfAll(const fs::path& installDir);
// Runs still open: Result -1 without the end's step row (a failed run keeps -1 after its end).
int OpenRuns();

struct RigOptions {
  bool azurite = true;
  std::string user = "demo01";
  std::string password = "demo-pass";
  fs::path root;     // empty: a new temporary folder, removed at the end unless kept
  bool keep = false;  // keep the machine root
  // Whether the agent starts the watchdog of the install folder ([WATCH] Type of Update.ini);
  // a test that wants one puts a stub there.
  bool watchdog = false;
  // Another machine of the same account: this rig uses that rig's backup server and Azurite
  // (it must outlive this one) instead of its own.
  class AgentRig* peersOf = nullptr;
  // The folder of the programs the install step installs; empty: BinDir() (another build's bin
  // folder lets a bench compare two builds on the same machine).
  fs::path programs;
};

class AgentRig {
 public:
  explicit AgentRig(RigOptions options = {});
  ~AgentRig();
  AgentRig(const AgentRig&) = delete;
  AgentRig& operator=(const AgentRig&) = delete;

  // The folder of the built programs (beside this one).
  static fs::path BinDir();
  // Makes this rig's machine root the one of this process (settings, databases, the bus): the
  // constructor does it; a test with two rigs does it before it turns to either.
  void Use() const;
  // Runs the install step (of options.programs) into <root>/install; false (why on stderr) when it fails.
  bool Install();
  // Login dialog entries for the next start ("ID\tpassword" lines).
  void SetLoginAnswers(const std::vector<std::string>& lines);
  // Saves the account's login as a successful dialog login does (for automatic login).
  void SaveLogin();
  // Sends the machine's power-off and restart requests to a script that appends a line "poweroff"
  // or "reboot" to the rig's power record (and, with refuse, fails as a refused request does);
  // false when the settings cannot be written.
  bool RecordPowerRequests(bool refuse = false);
  // The power requests recorded so far ("" for none).
  std::string PowerRequests() const;
  // Puts the local job and run tables into the account's container as a snapshot, as another PC's
  // agent does at the end of a run; false when the upload failed.
  bool UploadSnapshot();

  // Starts the installed Steward headless (extraEnv "NAME=value"), or with its windows on the
  // display of this process when onDisplay; false when it did not start.
  bool StartAgent(const std::vector<std::string>& extraEnv = {}, bool onDisplay = false);
  // Waits for the agent to end; its exit code, nullopt on time-out.
  std::optional<int> WaitAgentExit(std::chrono::milliseconds timeout);
  // Moves the clock of an agent started with VAULTORY_CLOCK=manual (message 8061) and waits until
  // the agent has taken it; false when no agent answers.
  bool AdvanceAgentClock(uint64_t ms);
  // The process behind the agent's window: also an agent that another program started.
  std::optional<pid_t> AgentWindowPid();
  // Ends it as the watchdog does (WM_CLOSE), then by signal if it does not go.
  void StopAgent();
  void KillAgent();  // SIGKILL, for an agent held on purpose
  // Freezes the agent where it is (SIGSTOP) and lets it go on (SIGCONT): what it shows, in its
  // progress block and records, stays as it is meanwhile (a screenshot in the middle of a run).
  bool HoldAgent();
  bool ReleaseAgent();
  bool AgentRunning();
  pid_t AgentPid() const;
  // The files the running agent has mapped (its /proc/<pid>/maps), "" when none runs.
  std::string AgentMappings() const;

  // Waits until Backup.log / the UI record holds the text.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitUi(const std::string& text, std::chrono::milliseconds timeout);
  std::string BackupLog() const;
  std::string UiRecord() const;

  // Every blob of the account's container on Azurite itself (past any proxy) with its size.
  std::map<std::string, int64_t> ContainerBlobs();

  // A folder job as the console saves it; returns the new detail's Seq (0 on failure).
  int AddFolderJob(const std::string& name, const fs::path& folder);
  // A job of the given type (2 folder, 4 Tallyx: windowsDir names the database's folder) with one
  // detail on the interval schedule "0900" (due at the first tick), as the console saves it;
  // returns the new detail's Seq (0 on failure).
  int AddJob(const std::string& name, int type, const std::string& windowsDir);

  const fs::path& Root() const { return root_; }
  const fs::path& InstallDir() const { return install_; }
  fs::path UiRecordPath() const { return root_ / "ui-record.txt"; }
  backupserver::BackupServer& Server() { return *server_; }
  testing_support::Azurite* Azurite() { return azurite_; }
  const RigOptions& Options() const { return options_; }

 private:
  RigOptions options_;
  fs::path root_, install_;
  std::string previousRoot_;
  bool hadPreviousRoot_ = false;
  std::unique_ptr<backupserver::BackupServer> ownServer_;
  std::unique_ptr<testing_support::Azurite> ownAzurite_;
  backupserver::BackupServer* server_ = nullptr;
  testing_support::Azurite* azurite_ = nullptr;
  std::optional<plat::ChildProcess> agent_;
};

}  // namespace steward_rig
