#pragma once
// Messages of the stand-in agent (vaultory-stub-agent) beyond the agent's own.
#include <cstdint>

namespace testing_support {

// Resets the heartbeat counter to 0 (the agent's tick); answers 1 when the stub holds the block.
inline constexpr uint32_t kStubAgentResetHeartbeat = 0x0400 + 0x7A0;

}  // namespace testing_support
