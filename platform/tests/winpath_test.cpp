/*
 * Checks the translation between Windows paths and host paths, using drive letters mapped to
 * folders in a temporary tree, and the helpers that work on path text alone. The fixture maps C to
 * a folder with real entries, because matching names regardless of case depends on what is on
 * disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace wp = plat::winpath;

class Winpath : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = root_.Folder("C");
    fs::create_directories(c_ / "Program Files" / "Vaultory" / "백업");
    std::ofstream(c_ / "Program Files" / "Vaultory" / "BackupService.db3") << "db";
    // The letter is given in lower case on purpose; the drive list reports it as C.
    wp::SetDrive('c', c_);
  }
  testing_support::ScopedMachineRoot root_;
  fs::path c_;
};

TEST_F(Winpath, MapsAndFallsBackCaseInsensitively) {
  struct Case {
    const char* win;
    fs::path want;  // relative to the C folder
  } cases[] = {
      {"C:\\Program Files\\Vaultory\\BackupService.db3", "Program Files/Vaultory/BackupService.db3"},
      {"c:\\PROGRAM FILES\\vaultory\\backupservice.DB3", "Program Files/Vaultory/BackupService.db3"},
      {"C:/program files/VAULTORY/백업/", "Program Files/Vaultory/백업"},
      {"C:\\program files\\vaultory\\New\\Sub\\a.db", "Program Files/Vaultory/New/Sub/a.db"},  // not there yet
      {"C:\\..\\..\\program files\\.\\x", "Program Files/x"},  // ".." stops at the drive folder
      {"C:\\", ""},
      {"C:", ""},
  };
  // Parts that exist take their spelling from disk, while missing ones such as New\Sub\a.db keep
  // the spelling given.
  for (const auto& c : cases) {
    auto host = wp::ToHost(c.win);
    ASSERT_TRUE(host) << c.win;
    // Appending an empty path would add a trailing separator and make the comparison fail, so the
    // drive folder itself is compared directly.
    EXPECT_EQ(host->lexically_normal(), c.want.empty() ? c_ : (c_ / c.want).lexically_normal()) << c.win;
  }
}

TEST_F(Winpath, RefusesUnmappedDrivesAndRelativePaths) {
  // C:Program Files has no separator after the colon, so it is relative to a current directory and
  // is refused like the other relative forms.
  for (const char* bad : {"D:\\data", "Program Files\\x", "\\Program Files", "C:Program Files", "\\\\server\\share\\x",
                          "", "1:\\x"}) {
    EXPECT_FALSE(wp::ToHost(bad)) << bad;
  }
  wp::SetDrive('D', root_.Folder("D"));
  EXPECT_EQ(wp::ToHost("d:\\data"), root_.Path() / "D" / "data");
  EXPECT_EQ(wp::Drives(), (std::vector<char>{'C', 'D'}));
  wp::RemoveDrive('d');
  EXPECT_FALSE(wp::ToHost("D:\\data"));
}

TEST(WinpathDefault, CIsTheRootWhenNotMapped) {
  testing_support::ScopedMachineRoot root;
  EXPECT_EQ(wp::DriveFolder('c'), fs::path("/"));
  EXPECT_EQ(wp::Drives(), std::vector<char>{'C'});
  // This goes to the real file system: the lower-case result depends on /etc/hostname existing on
  // the machine.
  EXPECT_EQ(wp::ToHost("C:\\ETC\\Hostname"), fs::path("/etc/hostname"));
  EXPECT_EQ(wp::ToWindows("/etc/hostname").value_or(""), "C:\\etc\\hostname");
}

TEST_F(Winpath, HostPathsGoBackThroughTheLongestDriveFolder) {
  // E lies inside C, so both could name the Vaultory folder. The deeper mapping wins and gives
  // E:\Vaultory, not C:\Program Files\Vaultory.
  wp::SetDrive('E', c_ / "Program Files");
  EXPECT_EQ(wp::ToWindows(c_ / "Program Files" / "Vaultory").value_or(""), "E:\\Vaultory");
  EXPECT_EQ(wp::ToWindows(c_ / "Windows" / "x.txt").value_or(""), "C:\\Windows\\x.txt");
  EXPECT_EQ(wp::ToWindows(c_).value_or(""), "C:\\");
  EXPECT_EQ(wp::ToWindows(c_ / "a" / ".." / "b").value_or(""), "C:\\b");
  EXPECT_FALSE(wp::ToWindows(root_.Path() / "elsewhere"));
  // A backslash inside a host file name would read as a separator in a Windows path, so there is
  // no result.
  EXPECT_FALSE(wp::ToWindows(c_ / "back\\slash"));
}

TEST(WinpathText, Helpers) {
  EXPECT_TRUE(wp::IsDrivePath("C:"));
  EXPECT_TRUE(wp::IsDrivePath("c:\\x"));
  EXPECT_FALSE(wp::IsDrivePath("C:x"));
  EXPECT_FALSE(wp::IsDrivePath("\\\\srv\\x"));
  EXPECT_EQ(wp::AddBackslash("C:\\a"), "C:\\a\\");
  EXPECT_EQ(wp::AddBackslash("C:\\a\\"), "C:\\a\\");
  EXPECT_EQ(wp::AddBackslash(""), "");
  EXPECT_EQ(wp::RemoveBackslash("C:\\a\\\\"), "C:\\a");
  // The backslash of a drive root stays, since C: alone is a different path text.
  EXPECT_EQ(wp::RemoveBackslash("C:\\"), "C:\\");
  EXPECT_EQ(wp::Join("C:\\a", "\\b.db3"), "C:\\a\\b.db3");
  EXPECT_EQ(wp::Join("C:\\a\\", "b.db3"), "C:\\a\\b.db3");
  EXPECT_EQ(wp::Join("", "b.db3"), "b.db3");
  EXPECT_EQ(wp::FileName("C:\\a\\백업.7z"), "백업.7z");
  EXPECT_EQ(wp::FileName("noslash"), "noslash");
  EXPECT_EQ(wp::Parent("C:\\a\\b\\"), "C:\\a");
  // Parent, unlike RemoveBackslash, does leave a bare C: for an entry in the root.
  EXPECT_EQ(wp::Parent("C:\\a"), "C:");
  EXPECT_EQ(wp::Parent("a"), "");
  EXPECT_TRUE(wp::EqualPaths("C:\\Program Files/X", "c:/program files\\x"));
  // Case and slash direction are ignored, but a trailing separator still counts as a difference.
  EXPECT_FALSE(wp::EqualPaths("C:\\a", "C:\\a\\"));
}

}  // namespace
