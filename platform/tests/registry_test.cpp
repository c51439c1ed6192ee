/*
 * Checks the registry store through its public calls: keys are created or opened in a hive, values
 * are written and read back, and settings and tree deletion work on the same store. Each test
 * makes a ScopedMachineRoot before it touches a key, so what it stores lies under a root of its
 * own. The first tests cover naming, access and deletion. The later ones cover two forked writers,
 * a file that is no hive, a full disk and an unreachable folder, where a call must report failure
 * by its result and stored data must stay as it was.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testing/sandbox/PrivateMount.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using plat::Hive;
using plat::RegAccess;
using plat::RegKey;

TEST(Registry, ValuesSurviveReopenAndNamesIgnoreCase) {
  testing_support::ScopedMachineRoot root;
  {
    // This handle ends with the block, before the next Open, so the reads below cannot be answered
    // by the object that did the writing.
    auto key = RegKey::Create(Hive::LocalMachine, "SOFTWARE\\Vaultory\\BackupMgr");
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->SetString("path", "C:\\Program Files\\백업\ttab\r\n%"));
    // Above 2147483647, so a value kept as a signed 32-bit number would come back negative.
    EXPECT_TRUE(key->SetDword("Count", 4000000000u));
    // The length of 3 is needed: built from the literal alone, the string would stop at the
    // leading zero byte and be empty.
    EXPECT_TRUE(key->SetBinary("Blob", std::string("\0\x01\xFF", 3)));
    EXPECT_TRUE(key->SetString("Empty", ""));
  }
  // Another case and a trailing backslash must still reach the same key; Path() then gives the
  // spelling used at creation, without the backslash.
  auto key = RegKey::Open(Hive::LocalMachine, "software\\VAULTORY\\backupmgr\\");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Path(), "SOFTWARE\\Vaultory\\BackupMgr");
  EXPECT_EQ(key->GetString("PATH").value_or("?"), "C:\\Program Files\\백업\ttab\r\n%");
  EXPECT_EQ(key->GetDword("count").value_or(0), 4000000000u);
  EXPECT_EQ(key->GetBinary("BLOB").value_or(""), std::string("\0\x01\xFF", 3));
  // The "?" fallback tells a stored empty string from a missing value.
  EXPECT_EQ(key->GetString("empty").value_or("?"), "");
  EXPECT_FALSE(key->GetString("missing"));
  // A value of another type reads as absent; the string is not converted to a number.
  EXPECT_FALSE(key->GetDword("path"));

  // Hives are separate; a missing key does not open.
  EXPECT_FALSE(RegKey::Open(Hive::CurrentUser, "SOFTWARE\\Vaultory\\BackupMgr"));
  EXPECT_FALSE(RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Nothing"));

  // A name written in another case keeps the case it was created with.
  auto rw = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Vaultory\\BackupMgr", RegAccess::ReadWrite);
  ASSERT_TRUE(rw);
  EXPECT_TRUE(rw->SetString("PATH", "D:\\x"));
  auto names = rw->ValueNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "path"), names.end());
  // The older handle sees what was written through the newer one, so it does not answer from a
  // copy taken when it was opened.
  EXPECT_EQ(key->GetString("path").value_or(""), "D:\\x");
  EXPECT_TRUE(rw->DeleteValue("PaTh"));
  EXPECT_FALSE(key->GetString("path"));

  auto soft = RegKey::Open(Hive::LocalMachine, "SOFTWARE");
  ASSERT_TRUE(soft);
  // Only direct children are listed: BackupMgr lies one level deeper and does not appear.
  EXPECT_EQ(soft->SubKeyNames(), std::vector<std::string>{"Vaultory"});
}

TEST(Registry, ReadAccessRefusesWrites) {
  testing_support::ScopedMachineRoot root;
  ASSERT_TRUE(RegKey::Create(Hive::CurrentUser, "A\\B"));
  auto ro = RegKey::Open(Hive::CurrentUser, "A\\B");
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->Writable());
  EXPECT_FALSE(ro->SetString("v", "x"));
  EXPECT_FALSE(ro->SetDword("v", 1));
  EXPECT_FALSE(ro->SetBinary("v", "x"));
  EXPECT_FALSE(ro->DeleteValue("v"));
  // None of the refused writes left a value behind.
  EXPECT_FALSE(ro->GetString("v"));
}

TEST(Registry, DeleteKeyTreeRemovesSubKeysOnly) {
  testing_support::ScopedMachineRoot root;
  ASSERT_TRUE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\Hollin\\BackupMgr\\Deep")->SetString("v", "1"));
  // Its name begins like the parent of the deleted branch, yet it is a separate key and must keep
  // its value.
  ASSERT_TRUE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\HollinOther")->SetString("v", "2"));
  // Opened before the deletion, to show that a handle still held cannot bring the key back by
  // writing.
  auto open = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Hollin\\BackupMgr\\Deep", RegAccess::ReadWrite);
  ASSERT_TRUE(open);
  EXPECT_TRUE(plat::DeleteKeyTree(Hive::LocalMachine, "software\\hollin\\BACKUPMGR\\"));
  EXPECT_FALSE(RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Hollin\\BackupMgr"));
  EXPECT_FALSE(RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Hollin\\BackupMgr\\Deep"));
  EXPECT_TRUE(RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Hollin"));
  EXPECT_EQ(RegKey::Open(Hive::LocalMachine, "SOFTWARE\\HollinOther")->GetString("v").value_or(""), "2");
  EXPECT_FALSE(open->SetString("v", "again")) << "a deleted key takes no values";
  // Deleting a key that does not exist counts as success.
  EXPECT_TRUE(plat::DeleteKeyTree(Hive::LocalMachine, "SOFTWARE\\Never"));
}

TEST(Registry, TwoProcessesWritingAtOnceBothPersist) {
  testing_support::ScopedMachineRoot root;
  // Made before the forks, so both children open the same existing key.
  ASSERT_TRUE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\Race"));
  constexpr int kPerChild = 40;
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = ::fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      auto key = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Race", RegAccess::ReadWrite);
      bool ok = key != nullptr;
      // Stops at the first failed write, which becomes exit code 1. Child 1 at i = 3 writes c1_3 =
      // 22 (3 * 7 + 1), so each value shows which child and step wrote it.
      for (int i = 0; ok && i < kPerChild; ++i)
        ok = key->SetString("c" + std::to_string(c) + "_" + std::to_string(i), std::to_string(i * 7 + c));
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = RegKey::Open(Hive::LocalMachine, "SOFTWARE\\Race");
  ASSERT_TRUE(key);
  // The children use different names, so 2 * 40 = 80 must remain; a write lost to the other
  // process would lower the count.
  EXPECT_EQ(key->ValueNames().size(), 2u * kPerChild);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kPerChild; ++i)
      EXPECT_EQ(key->GetString("c" + std::to_string(c) + "_" + std::to_string(i)).value_or(""),
                std::to_string(i * 7 + c));
}

TEST(Registry, SettingsAndADamagedStoreIsNeverOverwritten) {
  testing_support::ScopedMachineRoot root;
  EXPECT_EQ(plat::Setting("SevenZipLibrary", "/usr/lib/p7zip/7z.so"), "/usr/lib/p7zip/7z.so");
  ASSERT_TRUE(plat::SetSetting("SevenZipLibrary", "/opt/7z.so"));
  EXPECT_EQ(plat::Setting("sevenziplibrary", "x"), "/opt/7z.so");
  // SetSetting made this key, so settings live in the current user's hive, the one whose file is
  // damaged next.
  EXPECT_TRUE(RegKey::Open(Hive::CurrentUser, "SOFTWARE\\Vaultory\\Settings"));

  auto file = plat::ConfigDir() / "registry" / "HKEY_CURRENT_USER";
  ASSERT_TRUE(plat::WriteFileAtomic(file, "not a hive\n"));
  // A store that cannot be parsed reads as if the setting were absent, while a write to it is
  // refused.
  EXPECT_EQ(plat::Setting("SevenZipLibrary", "default"), "default");
  EXPECT_FALSE(plat::SetSetting("Other", "x"));
  EXPECT_EQ(plat::ReadFileBytes(file).value_or(""), "not a hive\n");
}

// The store on a full disk: a key that is there opens (also through Create) and reads, as does a
// setting; a write that finds no room fails and leaves every value as it was.
TEST(Registry, AFullDiskNeitherHidesNorChangesAValue) {
  testing_support::ScopedMachineRoot root;
  {
    auto key = RegKey::Create(Hive::CurrentUser, "SOFTWARE\\Vaultory\\Steward");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString("PassKey", std::string(48, 'k')));
    ASSERT_TRUE(plat::SetSetting("UpdateHost", "updates.example"));
  }
  const auto store = plat::ConfigDir();
  // 256 KiB. The values above are stored first, since nothing new fits once the filler has taken
  // the space.
  testing_support::SmallDisk disk(store, 256u << 10);
  if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
  testing_support::SmallDisk::Fill(store / "filler");

  auto key = RegKey::Create(Hive::CurrentUser, "SOFTWARE\\Vaultory\\Steward");
  ASSERT_TRUE(key) << "an existing key is not found on a full disk";
  EXPECT_EQ(key->GetString("PassKey").value_or(""), std::string(48, 'k'));
  // 4096 bytes in place of 48, so the new content needs room that the full disk does not have.
  EXPECT_FALSE(key->SetString("PassKey", std::string(4096, 'n')));
  EXPECT_FALSE(key->SetString("Other", std::string(4096, 'o')));
  EXPECT_FALSE(plat::SetSetting("UpdateHost", std::string(4096, 'h')));
  EXPECT_FALSE(RegKey::Create(Hive::CurrentUser, "SOFTWARE\\Vaultory\\New"));
  EXPECT_EQ(key->GetString("PassKey").value_or(""), std::string(48, 'k'));
  EXPECT_FALSE(key->GetString("Other"));
  EXPECT_EQ(plat::Setting("UpdateHost", "default"), "updates.example");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store / "registry")) names.push_back(e.path().filename());
  // A failed write must also leave no file with ".tmp-" in its name beside the hives.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find(".tmp-") != std::string::npos; }),
            0);
}

// A store folder that cannot be reached (a link loop here) fails every call, never throws.
TEST(Registry, UnreachableStoreFailsWithoutThrowing) {
  testing_support::ScopedMachineRoot root;
  auto dir = plat::ConfigDir() / "registry";
  std::filesystem::create_directories(dir.parent_path());
  // The link points to itself, so resolving any path through it fails. Its parent folder must
  // exist first.
  std::filesystem::create_symlink(dir, dir);
  EXPECT_NO_THROW(EXPECT_FALSE(RegKey::Open(Hive::LocalMachine, "SOFTWARE")));
  EXPECT_NO_THROW(EXPECT_FALSE(RegKey::Create(Hive::LocalMachine, "SOFTWARE\\X")));
  EXPECT_NO_THROW(EXPECT_FALSE(plat::DeleteKeyTree(Hive::LocalMachine, "SOFTWARE\\X")));
  // Setting has no failure result of its own: the caller's default is what comes back.
  EXPECT_NO_THROW(EXPECT_EQ(plat::Setting("AnsiCodePage", "CP949"), "CP949"));
  EXPECT_NO_THROW(EXPECT_FALSE(plat::SetSetting("AnsiCodePage", "CP1252")));
}

}  // namespace
