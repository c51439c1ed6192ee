#pragma once
// The 68-byte heartbeat block "VoHeartbeat" shared by the agent and the watchdog.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/shm.h"

namespace vo {

inline constexpr const char* kHeartbeatName = "VoHeartbeat";

struct HeartbeatRecord {
  int32_t counter = 0;       // 0 after an agent tick, +1 per watchdog check
  uint8_t reserved[64] = {};
};
static_assert(sizeof(HeartbeatRecord) == 68, "heartbeat block is 68 bytes");

// Creates the block (zero-filled). nullptr when a live holder already has it or on failure
// (`error` then gets the errno, EEXIST for a live holder). The agent keeps the returned block for
// its whole life.
std::unique_ptr<plat::SharedBlock> CreateHeartbeat(std::string_view name = kHeartbeatName, int* error = nullptr);
// 1 on success; 0 when the block is absent (the record is left zeroed).
int ReadHeartbeat(std::string_view name, HeartbeatRecord* out);
int WriteHeartbeat(std::string_view name, const HeartbeatRecord& record);

}  // namespace vo
