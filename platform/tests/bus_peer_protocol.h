#pragma once
// Message numbers shared by the bus tests and their peer program.
#include <cstdint>

#include "platform/bus.h"

namespace peer {
inline constexpr uint32_t kReady = plat::kMsgUser + 1;  // peer -> test: window is up (wParam = pid)
inline constexpr uint32_t kEcho = plat::kMsgUser + 2;   // test -> peer: post back (wParam, lParam)
inline constexpr uint32_t kAdd = plat::kMsgUser + 3;    // send: reply wParam + lParam
inline constexpr uint32_t kHang = plat::kMsgUser + 4;   // send: sleep wParam ms, reply 99
inline constexpr uint32_t kPid = plat::kMsgUser + 5;    // send: reply the peer's pid
}  // namespace peer
