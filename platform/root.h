#pragma once
// The machine root: everything a Windows machine holds outside the install folder
// (registry store, drive map, runtime folder, shared block names) hangs off it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// VAULTORY_ROOT when set (read on every call), else empty.
std::filesystem::path MachineRoot();

// Where the registry store and the drive map live: <root>/config or $XDG_CONFIG_HOME/vaultory.
std::filesystem::path ConfigDir();

// Per-user runtime folder (locks, bus sockets), created with mode 0700: <root>/run, or
// $XDG_RUNTIME_DIR/vaultory when that is this user's own 0700 folder, else
// ~/.cache/vaultory/run. A folder of this user found open to others is made 0700 and emptied; one
// that cannot be (or that holds an entry of another user) is moved aside and a new one made.
// Throws std::runtime_error (the reason) when the folder is not a folder of this user, or cannot
// be made private nor moved aside.
std::filesystem::path RuntimeDir();
// What RuntimeDir had to do to a folder it found unusable (moved it aside), each said once.
std::vector<std::string> TakeRuntimeDirNotes();

// Prefix for names in the system-wide POSIX shared memory folder, unique per user and per machine
// root. Such names can be taken first by another user: shared blocks live in RuntimeDir() instead.
std::string ShmPrefix();

// A name made safe as one file or object name: characters outside [A-Za-z0-9._-] become %XX
// (so "Global\\X" and "Global/X" stay apart); a result longer than maxLen is cut and ends with
// a hash of the whole name.
std::string EncodeObjectName(std::string_view name, size_t maxLen);

// Default install folder for a fresh machine: <root>/install or ~/.local/share/Vaultory.
std::filesystem::path DefaultInstallDir();

}  // namespace plat
