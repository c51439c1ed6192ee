/*
 * Converts folders between their stored Windows form and the host form shown to the user,
 * returning the text itself when the drive map has no match.
 */
#include "DataBackup/Vaultory/model/Folders.h"

#include "platform/text.h"
#include "platform/winpath.h"

namespace vaultory {

std::string ShownFolder(const std::string& stored) {
  auto host = plat::winpath::ToHost(stored);
  return host ? host->string() : stored;
}

std::string StoredFolder(const std::string& shown) {
  std::string text = plat::Trim(shown);
  // Only text starting with "/" goes through the drive map.
  if (text.empty() || plat::winpath::IsDrivePath(text) || text.front() != '/') return text;
  auto windows = plat::winpath::ToWindows(text);
  return windows ? *windows : text;
}

}  // namespace vaultory
