#pragma once
// A package made with libzip and offered alone by the fixture update server.
#include <filesystem>
#include <string>
#include <vector>

#include "DataBackup/Uplift/tests/ZipFixtures.h"
#include "testing/azurite/TestFiles.h"
#include "testing/updateserver/UpdateServer.h"

namespace updateserver {

// Writes <folder>/<version>.zip from the entries and makes it the one package of the list; false
// when the archive cannot be made.
inline bool OfferPackage(UpdateServer& server, const std::filesystem::path& folder, const std::string& version,
                         const std::vector<ziptest::LibzipEntry>& entries) {
  const std::filesystem::path zip = folder / (version + ".zip");
  std::filesystem::create_directories(folder);
  if (!ziptest::MakeWithLibzip(zip, entries)) return false;
  const std::string bytes = testing_support::ReadFile(zip);
  server.SetPackage(version + ".zip", bytes);
  server.SetList(server.ListFor({{version + ".zip", bytes.size()}}));
  return true;
}

}  // namespace updateserver
