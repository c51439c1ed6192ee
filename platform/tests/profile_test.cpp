/*
 * Exercises the INI reader and writer on real files below a temporary root. Raw bytes are laid
 * down with WriteFileAtomic, then read or changed through the profile functions, and edits are
 * checked by comparing the whole file, so damage to neighbouring lines shows up. The remaining
 * tests cover input that must be refused, the file mode after a write, and text in an older Korean
 * encoding.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/profile.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace prof = plat::profile;

TEST(Profile, ReadsCaseInsensitivelyWithDefaults) {
  testing_support::ScopedMachineRoot root;
  auto ini = root.Folder("install") / "Update.ini";
  // Mixes the cases a hand-edited file brings: spaces around the key and value, quotes, both kinds
  // of line ending, and a section repeated in another letter case.
  ASSERT_TRUE(plat::WriteFileAtomic(ini,
                                    "; written by hand\r\n"
                                    "[Version]\r\n"
                                    "  Steward = 2.0.1.5  \r\n"
                                    "Count=-42abc\r\n"
                                    "Quoted=\"  spaced  \"\r\n"
                                    "Empty=\r\n"
                                    "[파일]\n"
                                    "이름=백업.exe\n"
                                    "[version]\r\n"
                                    "Steward=shadowed\r\n"));
  // The first matching section wins, so the later [version] does not replace this value.
  EXPECT_EQ(prof::GetString(ini, "VERSION", "steward", "x"), "2.0.1.5");
  // Blanks around a bare value are trimmed, but those inside quotes are kept and the quotes
  // removed.
  EXPECT_EQ(prof::GetString(ini, "Version", "Quoted"), "  spaced  ");
  // A key that is present but empty gives the empty string; the default is for a missing key,
  // section or file.
  EXPECT_EQ(prof::GetString(ini, "Version", "Empty", "d"), "");
  EXPECT_EQ(prof::GetString(ini, "Version", "Missing", "d"), "d");
  EXPECT_EQ(prof::GetString(ini, "Nothing", "Steward", "d"), "d");
  EXPECT_EQ(prof::GetString(root.Path() / "absent.ini", "Version", "Steward", "d"), "d");
  EXPECT_EQ(prof::GetString(ini, "파일", "이름"), "백업.exe");
  EXPECT_EQ(prof::GetInt(ini, "Version", "Count", 7), -42);
  EXPECT_EQ(prof::GetInt(ini, "Version", "Steward", 7), 2);
  EXPECT_EQ(prof::GetInt(ini, "Version", "Quoted", 7), 7);
  EXPECT_EQ(prof::GetInt(ini, "Version", "Missing", 7), 7);
  // The repeated section is listed once, in its first spelling, and its keys are not merged into
  // the list below.
  EXPECT_EQ(prof::SectionNames(ini), (std::vector<std::string>{"Version", "파일"}));
  EXPECT_EQ(prof::KeyNames(ini, "version"), (std::vector<std::string>{"Steward", "Count", "Quoted", "Empty"}));
}

TEST(Profile, WritesKeepTheRestOfTheFile) {
  testing_support::ScopedMachineRoot root;
  auto ini = root.Path() / "Update.ini";
  ASSERT_TRUE(plat::WriteFileAtomic(ini, "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n"));
  EXPECT_TRUE(prof::WriteString(ini, "a", "X", "10"));    // replaces, keeps the key's spelling
  EXPECT_TRUE(prof::WriteString(ini, "A", "z", "3"));     // appended to the end of A, before the gap
  EXPECT_TRUE(prof::WriteString(ini, "C", "w", "백업"));  // new section at the end
  EXPECT_EQ(plat::ReadFileBytes(ini).value_or(""),
            "; keep me\r\n[A]\r\nx=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n[C]\r\nw=백업\r\n");
  EXPECT_TRUE(prof::DeleteKey(ini, "b", "Y"));
  EXPECT_TRUE(prof::DeleteSection(ini, "a"));
  // Deleting the last key leaves the [B] header in place, while deleting section A also takes the
  // blank line that followed its keys.
  EXPECT_EQ(plat::ReadFileBytes(ini).value_or(""), "; keep me\r\n[B]\r\n[C]\r\nw=백업\r\n");

  auto fresh = root.Path() / "new.ini";
  EXPECT_TRUE(prof::WriteString(fresh, "S", "k", "v"));
  EXPECT_EQ(prof::GetString(fresh, "s", "K"), "v");
}

// Each refused case would change the file's structure or could not be read back as written. A key
// "k=v" with value "v" would become the line "k=v=v" and be read as key "k". A line break in a
// value could add a key or a whole section.
TEST(Profile, RefusesLineBreaksAndInjection) {
  testing_support::ScopedMachineRoot root;
  auto ini = root.Path() / "Update.ini";
  ASSERT_TRUE(prof::WriteString(ini, "Version", "Steward", "1.0"));
  auto before = plat::ReadFileBytes(ini);
  struct Case {
    std::string section, key, value;
  } refused[] = {
      {"Version", "Steward", "2.0\r\n[Version]\r\nSteward=9.9"},
      {"Version", "Steward", "2.0\nUplift=evil"},
      {"Version", "Steward", std::string("2.0\0x", 5)},
      {"Version]\r\n[Other", "k", "v"},
      {"Ver]sion", "k", "v"},
      {"Version", "k=v", "v"},
      {"Version", "[Other]", "v"},
      {"Version", ";comment", "v"},
      {"Version", "k\r", "v"},
      {"", "k", "v"},
      {"Version", "  ", "v"},
  };
  for (const auto& c : refused) EXPECT_FALSE(prof::WriteString(ini, c.section, c.key, c.value)) << c.key;
  EXPECT_EQ(plat::ReadFileBytes(ini), before);
  EXPECT_EQ(prof::GetString(ini, "Version", "Steward"), "1.0");
}

TEST(Profile, WrittenFilesAreTheUsersAloneWhateverTheUmask) {
  testing_support::ScopedMachineRoot root;
  auto ini = root.Folder("install") / "Update.ini";
  // With the umask at 0 nothing is masked off, so a mode of 0600 must come from the writer itself
  // and not from the user's settings.
  mode_t old = ::umask(0);
  EXPECT_TRUE(plat::profile::WriteString(ini, "SERVER", "UserId", "user01"));
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file left readable by an older version becomes private at the next write.
  ::chmod(ini.c_str(), 0644);
  EXPECT_TRUE(plat::profile::WriteString(ini, "SERVER", "DBAlias", "dba"));
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old);
}

TEST(Profile, ReadsAnAnsiFile) {
  testing_support::ScopedMachineRoot root;
  auto ini = root.Path() / "Update.ini";
  // These bytes are not valid UTF-8: 0xC6 would open a two-byte sequence, but 0xC4 cannot continue
  // it. The lookup below uses UTF-8 names, so both the section header and the value have to be
  // converted.
  ASSERT_TRUE(plat::WriteFileAtomic(ini, "[\xC6\xC4\xC0\xCF]\r\nname=\xB9\xE9\xBE\xF7\r\n"));  // [파일] name=백업 in CP949
  EXPECT_EQ(prof::GetString(ini, "파일", "name"), "백업");
}

}  // namespace
