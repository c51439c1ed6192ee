/*
 * Turns the console's calls into copy-data sends and reads of the shared progress block. A command
 * looks the agent's window up by title at each call, so an agent that was restarted is found
 * without a new object, then sends a packed payload and waits for the reply up to the time-out.
 * The outcome of a send stops at Command's result, which the public calls drop. The queries keep
 * no state either: each copies the block afresh and judges by that copy.
 */
#include "libs/Bridgeway/Bridgeway.h"

#include "platform/bus.h"

namespace {

// Lowest byte first on any machine: 0x80000001 goes out as 01 00 00 80. Negative values arrive
// here as two's complement, so -7 becomes f9 ff ff ff.
void PutInt32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

CBridgeway::CBridgeway(std::string agentTitle, std::string blockName)
    : agentTitle_(std::move(agentTitle)), blockName_(std::move(blockName)) {}

std::vector<uint8_t> CBridgeway::EncodeBackupList(const std::vector<VoBackUp::BackUpList>& list) {
  std::vector<uint8_t> out;
  out.reserve(8 + 8 * list.size());
  PutInt32(out, static_cast<uint32_t>(list.size()));
  // This zero word puts the first item at offset 8; the restore list has no such word and its
  // items start at offset 4.
  PutInt32(out, 0);
  for (const auto& item : list) {
    PutInt32(out, static_cast<uint32_t>(item.JobDetailSeq));
    PutInt32(out, static_cast<uint32_t>(item.permanent));
  }
  return out;
}

std::vector<uint8_t> CBridgeway::EncodeRestoreList(const std::vector<uint32_t>& seqs) {
  std::vector<uint8_t> out;
  out.reserve(4 + 4 * seqs.size());
  PutInt32(out, static_cast<uint32_t>(seqs.size()));
  for (uint32_t seq : seqs) PutInt32(out, seq);
  return out;
}

bool CBridgeway::Command(uint32_t command, const std::vector<uint8_t>& payload) {
  auto agent = plat::bus::FindByTitle(agentTitle_);
  if (!agent) return false;
  return plat::bus::CopyData(*agent, command, payload, timeout).ok();
}

void CBridgeway::StartBackUp(std::vector<VoBackUp::BackUpList> list, int /*mode*/) {
  Command(COPYDATA_START_BACKUP, EncodeBackupList(list));
}

void CBridgeway::StopBackUp() { Command(COPYDATA_STOP_BACKUP, {}); }

int CBridgeway::IsBackUping() {
  VoBackUp::MapInfo info;
  if (VoBackUp::ReadProgressBlock(blockName_, &info) == 0 || info.backupState == 0) return -1;
  // A negative runSeq during a backup must not pass through, since callers read a negative answer
  // as no backup running.
  return info.runSeq >= 0 ? info.runSeq : 0;
}

int CBridgeway::GetProgressInfo(VoBackUp::MapInfo* info) {
  return VoBackUp::ReadProgressBlock(blockName_, info);
}

void CBridgeway::StartRestore(std::vector<uint32_t> seqs) { Command(COPYDATA_START_RESTORE, EncodeRestoreList(seqs)); }

void CBridgeway::StopRestore() { Command(COPYDATA_STOP_RESTORE, {}); }

int CBridgeway::IsRestoreing() {
  VoBackUp::MapInfo info;
  if (VoBackUp::ReadProgressBlock(blockName_, &info) == 0 || info.restoreState == 0) return -1;
  return 0;
}

void CBridgeway::ChangeConfig() { Command(COPYDATA_CHECK_REMOTE_SOCK, {}); }

void CBridgeway::GetSchDBLog() { Command(COPYDATA_SCH_DB_LOG, {}); }

bool CBridgeway::AgentRunning() const { return plat::bus::FindByTitle(agentTitle_).has_value(); }
