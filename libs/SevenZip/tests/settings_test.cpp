// The library path comes from the settings, with the installed library as default.
#include <gtest/gtest.h>

#include "libs/SevenZip/Library.h"
#include "platform/registry.h"
#include "testing/sandbox/Sandbox.h"

namespace {

// Checks that the library path follows the machine setting: within a scoped root the default path
// applies and loads, and after the setting names a missing file, both the configured path and the
// load error name that file.
TEST(SevenZipSettings, LibraryPathComesFromTheSettings) {
  testing_support::ScopedMachineRoot root;
  EXPECT_EQ(sz::Library::ConfiguredPath(), sz::kDefaultLibraryPath);
  std::string error;
  auto lib = sz::Library::LoadConfigured(&error);
  ASSERT_TRUE(lib) << error;
  EXPECT_TRUE(lib->CreateInArchive7z());

  const std::string missing = (root.Path() / "nowhere" / "7z.so").string();
  // Both calls below must see the new value, so the path cannot be cached from the earlier ones.
  ASSERT_TRUE(plat::SetSetting(sz::kLibraryPathSetting, missing));
  EXPECT_EQ(sz::Library::ConfiguredPath(), missing);
  error.clear();
  EXPECT_FALSE(sz::Library::LoadConfigured(&error));
  EXPECT_NE(error.find("not found"), std::string::npos) << error;
  EXPECT_NE(error.find(missing), std::string::npos) << error;
}

}  // namespace
