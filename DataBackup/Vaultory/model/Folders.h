#pragma once
// Folders are stored, sent and compared in Windows form (other PCs and the servers rely on it);
// the pages show them as this system names them, through the drive map.
#include <string>

namespace vaultory {

// The host path of a stored folder; the text as it stands when no mapped drive reaches it.
std::string ShownFolder(const std::string& stored);
// The stored form of a folder as the user typed or was shown it: a drive path as it stands, a host
// path through the drive map (as it stands when no drive reaches it).
std::string StoredFolder(const std::string& shown);

}  // namespace vaultory
