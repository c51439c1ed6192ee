#pragma once
// CBridgeway: the console's calls of the agent. Commands go to the agent's window "Steward" as
// copy-data commands on the bus; the two queries read the progress block "VoZipArchive".
// Nothing here reports failure: with no agent window the commands do nothing, and with no block
// the queries answer negative. Calls block only for the agent's reply (bounded by a time-out),
// so the console makes them off its loop thread where the agent may take long.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/CopyDataCommands.h"
#include "common/ProgressBlock.h"

class CBridgeway {
 public:
  static constexpr const char* kAgentTitle = "Steward";

  CBridgeway() = default;
  // Names for tests: another agent title or block name.
  CBridgeway(std::string agentTitle, std::string blockName);

  // mode: 0 all, 1 Ledgera rows, 2 the user's choice. Every console mode is a backup the user
  // starts at this desk, so each sends command 1 (an immediate run); command 8 belongs to backups
  // chosen on the web site, which never come from the console.
  void StartBackUp(std::vector<VoBackUp::BackUpList> list, int mode);
  void StopBackUp();
  // Negative when no backup runs; otherwise the run's Seq (0 while it is being prepared).
  int IsBackUping();
  // Copies the block into *info (all zero when there is none). Returns 1 read, 0 not.
  int GetProgressInfo(VoBackUp::MapInfo* info);
  void StartRestore(std::vector<uint32_t> seqs);
  void StopRestore();
  // Negative when no restore runs; 0 while one runs.
  int IsRestoreing();
  // Tells the agent the settings were saved: the agent reads them from the table when it uses
  // them, and re-checks its remote-control setting on this command.
  void ChangeConfig();
  // Returns once the agent has rebuilt BACKUP_SCH_LOG (or at once without an agent).
  void GetSchDBLog();
  // Whether the agent's window is there to take commands (a console may outlive its agent).
  bool AgentRunning() const;

  // Payload encodings, little-endian (exposed for the agent side and tests).
  static std::vector<uint8_t> EncodeBackupList(const std::vector<VoBackUp::BackUpList>& list);
  static std::vector<uint8_t> EncodeRestoreList(const std::vector<uint32_t>& seqs);

  // How long a command waits for the agent's reply.
  std::chrono::milliseconds timeout{15000};

 private:
  bool Command(uint32_t command, const std::vector<uint8_t>& payload);
  std::string agentTitle_ = kAgentTitle;
  std::string blockName_ = VoBackUp::kProgressBlockName;
};
