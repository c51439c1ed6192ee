#pragma once
// The Ledgera product's server list (Setting\ServerIP.cfg): XML in any encoding the text reader
// accepts; every child element of a "server" element is one entry.
#include <filesystem>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/Job.h"

namespace VaultorySync {

class CVoXmlElement;

// Reads and parses the file. True only when the file was read and parsed without error
// (an empty list may then be a real answer); false tells a read or parse failure.
bool LoadServerList(const std::filesystem::path& hostPath, std::vector<ServerInfo>& list);

// Parses the text into the list (emptied first). Returns true when at least one "server"
// element gave at least one entry. `complete` (optional) tells whether the text parsed without error;
// after an error the entries read before it are kept.
bool ParseServerList(std::vector<ServerInfo>& list, const std::string& text, bool* complete = nullptr);

// Appends the entries of one "server" element; true when the list is not empty afterwards.
// An entry whose "drive" is not exactly one letter is dropped; the letter is kept in upper case.
bool ReadServerEntries(std::vector<ServerInfo>& list, const CVoXmlElement& server);

}  // namespace VaultorySync
