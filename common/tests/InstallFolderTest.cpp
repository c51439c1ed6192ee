/*
 * Tests how the install folder is read, written and moved between the two registry keys, each test
 * on a fresh scratch root. Most of the cases concern what happens when a key, its value or the
 * drive mapping is missing. A reader must then give an empty result and never a path at the root.
 */
#include <gtest/gtest.h>

#include "common/InstallFolder.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using plat::Hive;
using plat::RegKey;

void SetValue(const char* key, const std::string& v) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(RegKey::Create(Hive::LocalMachine, key)->SetString(vo::kInstallValue, v));
}

bool KeyExists(const char* key) { return RegKey::Open(Hive::LocalMachine, key) != nullptr; }

TEST(InstallFolder, StartUpCasesOfTheTwoKeys) {
  const std::string folder = "C:\\Program Files\\Vaultory";
  const std::string other = "D:\\Old\\백업";
  // The three characters of "C:\" and 251 more make 254.
  const std::string long254 = "C:\\" + std::string(251, 'x');
  ASSERT_EQ(long254.size(), 254u);

  struct Case {
    const char* name;
    std::optional<std::string> older, newer;  // nullopt: the key is not there
    std::string wantNewer;                    // the value after the start ("" when missing)
    bool olderGone;
  } cases[] = {
      {"older key only", folder, std::nullopt, folder, true},
      {"both keys: older wins", other, folder, other, true},
      {"older value empty", std::string(), folder, folder, false},
      {"older value empty, no newer", std::string(), std::nullopt, "", false},
      {"newer only", std::nullopt, folder, folder, false},
      {"neither", std::nullopt, std::nullopt, "", false},
      {"254 characters", long254, std::nullopt, long254, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedMachineRoot root;
    if (c.older) SetValue(vo::kOlderInstallKey, *c.older);
    if (c.newer) SetValue(vo::kInstallKey, *c.newer);

    // The updater finds the folder before the agent has moved the key.
    std::string beforeMove = c.newer && !c.newer->empty() ? *c.newer : c.older.value_or("");
    EXPECT_EQ(vo::ReadInstallValueOrOlder(), beforeMove);

    vo::MigrateInstallKey();
    EXPECT_EQ(vo::ReadInstallValue(), c.wantNewer);
    EXPECT_EQ(vo::GetInstallPath(), c.wantNewer.empty() ? "" : c.wantNewer + "\\");
    // An older key with an empty value stays, since there was nothing to move; only a key whose
    // value was carried over is deleted.
    EXPECT_EQ(KeyExists(vo::kOlderInstallKey), c.older.has_value() && !c.olderGone);
    if (c.olderGone) {
      EXPECT_TRUE(KeyExists("SOFTWARE\\Hollin")) << "only the BackupMgr key goes";
    }

    // A second start changes nothing.
    vo::MigrateInstallKey();
    EXPECT_EQ(vo::ReadInstallValue(), c.wantNewer);
  }
}

TEST(InstallFolder, EmptyOrMissingValueNeverBecomesTheRoot) {
  testing_support::ScopedMachineRoot root;
  EXPECT_EQ(vo::GetInstallPath(), "");
  EXPECT_FALSE(vo::InstallHostFolder());
  SetValue(vo::kInstallKey, "");
  EXPECT_EQ(vo::GetInstallPath(), "") << "not \"\\\", which would put files at the root";
  EXPECT_FALSE(vo::InstallHostFolder());
  // The value is not empty but names no drive, so there is no host folder for it.
  SetValue(vo::kInstallKey, "relative\\folder");
  EXPECT_FALSE(vo::InstallHostFolder());
}

TEST(InstallFolder, WriteReadAndHostFolder) {
  testing_support::ScopedMachineRoot root;
  auto c = root.Folder("C");
  plat::winpath::SetDrive('C', c);
  std::filesystem::create_directories(c / "Program Files" / "Vaultory");
  // Written in another letter case than the folders on disk. The registry value keeps its
  // spelling, while the host path below comes back with the names as they are on disk.
  EXPECT_EQ(vo::WriteInstallPath("C:\\PROGRAM FILES\\vaultory"), 1);
  EXPECT_EQ(vo::GetInstallPath(), "C:\\PROGRAM FILES\\vaultory\\");
  EXPECT_EQ(vo::ReadInstallValue(), "C:\\PROGRAM FILES\\vaultory");
  EXPECT_EQ(vo::InstallHostFolder(), c / "Program Files" / "Vaultory");
  // This value already ends in a backslash, so none may be added.
  EXPECT_EQ(vo::WriteInstallPath("C:\\Other\\"), 1);
  EXPECT_EQ(vo::GetInstallPath(), "C:\\Other\\") << "one backslash, not two";

  // A value longer than the reader buffers of 254 characters is still read whole, never cut.
  std::string longer = "C:\\" + std::string(300, 'y');
  EXPECT_EQ(vo::WriteInstallPath(longer), 1);
  EXPECT_EQ(vo::ReadInstallValue(), longer);
  plat::winpath::RemoveDrive('C');
  // D is mapped to a folder that exists, so the result for E: shows that no other drive is used in
  // its place.
  plat::winpath::SetDrive('D', c);
  EXPECT_EQ(vo::WriteInstallPath("E:\\Vaultory"), 1);
  EXPECT_FALSE(vo::InstallHostFolder()) << "drive not mapped";
}

}  // namespace
