// update.xml from the update server: the newer packages the updater takes from it must be
// well-formed names, sorted, unique and newer than the installed version. The agent's own check
// reads the same list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DataBackup/Steward/host/UpdateCheck.h"
#include "DataBackup/Uplift/UpdateList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* login : {"", "Hollin"}) {
    auto list = uplift::NewerPackages(text, "2026010100", login);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!uplift::IsPackageName(list[i].name)) abort();
      if (uplift::VersionNumber(list[i].version) <= uplift::VersionNumber("2026010100")) abort();
      if (i > 0 && !(list[i - 1].name < list[i].name)) abort();
    }
  }
  int offered = steward::ParseUpdateXml(text, "2026010100");
  // The agent and the updater read the list alike.
  if (offered != (uplift::NewerPackages(text, "2026010100", "").empty() ? 0 : 1)) abort();
  uplift::ParseFileSize(text);
  uplift::VersionNumber(text);
  return 0;
}
