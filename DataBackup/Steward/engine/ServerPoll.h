#pragma once
// The server command poll's remote support: which remote-control server program runs on this
// computer, where the relay is, and the argument lists the programs get.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace steward {

// Settings: the remote-control programs (a name is taken inside the install folder, an absolute
// host path as it stands), the relay host and the address used when it does not resolve.
inline constexpr const char* kVncStopProgramSetting = "RemoteControl.StopProgram";
inline constexpr const char* kVncServer32Setting = "RemoteControl.Server32";
inline constexpr const char* kVncServer32NewSetting = "RemoteControl.Server32New";
inline constexpr const char* kVncServer64Setting = "RemoteControl.Server64";
inline constexpr const char* kVncServer64NewSetting = "RemoteControl.Server64New";
inline constexpr const char* kRelayHostSetting = "RemoteControl.RelayHost";
inline constexpr const char* kRelayHostDefault = "relay.vaultory.co.kr";
inline constexpr const char* kRelayFallbackSetting = "RemoteControl.RelayFallback";
inline constexpr const char* kRelayFallbackDefault = "127.0.0.1";
inline constexpr int kRelayPort = 5507;

// The setting that names the server program for a 64-bit or 32-bit system of that version
// (a version of 6.2 and later takes the newer program).
const char* RemoteControlServerSetting(bool is64, int major, int minor);
// The default program name of each of the settings above.
std::string RemoteControlDefault(const char* setting);
// A program setting as a host path (inside the install folder unless absolute); nullopt when
// the install folder is unknown.
std::optional<std::filesystem::path> RemoteControlProgram(const char* setting);

// The stopper's and the server's arguments.
std::vector<std::string> RemoteControlStopArgs();
std::vector<std::string> RemoteControlServerArgs(uint32_t id, const std::string& relayAddress);

// The first IPv4 address of the relay host in dotted form; the fallback setting when the name
// does not resolve.
std::string GetRelayAddress(const std::string& host);

}  // namespace steward
