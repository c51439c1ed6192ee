/*
 * Checks the file helpers on real files: removing trees, making private folders, atomic writes and
 * copies, and joining names that come from outside. The tests that touch the disk work under a
 * scoped root of their own, and several place a file outside the folder being handled to prove
 * that it is left alone. A link must be treated as a link and never as the thing it points to.
 * Failures come back as false or as an empty result, and a failed call must leave existing files
 * as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Creates the file or replaces its content. The folder must already exist, since a failed open is
// not reported here.
void Touch(const fs::path& p, const std::string& bytes = "x") {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(Fs, RemoveTreeNeverFollowsALinkToAFolderOutside) {
  testing_support::ScopedMachineRoot root;
  fs::path outside = root.Folder("outside");
  Touch(outside / "keep.txt");
  fs::path tree = root.Folder("tree/a/b");
  Touch(tree / "f.txt");
  // One link to a folder and one to a file, both inside the tree: removal has to delete the links
  // and leave keep.txt.
  fs::create_directory_symlink(outside, root.Path() / "tree/a/link");
  fs::create_symlink(outside / "keep.txt", root.Path() / "tree/filelink");

  EXPECT_TRUE(plat::RemoveTree(root.Path() / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.Path() / "tree")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A link given as the tree itself is removed, not its target.
  fs::create_directory_symlink(outside, root.Path() / "toplink");
  EXPECT_TRUE(plat::RemoveTree(root.Path() / "toplink"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // symlink_status looks at the name itself. A plain exists follows links and would also report a
  // leftover dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.Path() / "toplink")));

  // A path that is already absent counts as removed.
  EXPECT_TRUE(plat::RemoveTree(root.Path() / "never-there"));
}

TEST(Fs, RemoveTreeReportsWhatItCouldNotRemove) {
  // An empty path and one ending in ".." are refused outright. These checks come before the root
  // test so that they run for every user.
  EXPECT_FALSE(plat::RemoveTree(""));
  EXPECT_FALSE(plat::RemoveTree("some/where/.."));
  if (::geteuid() == 0) return;  // folder permissions do not stop root
  testing_support::ScopedMachineRoot root;
  fs::path locked = root.Folder("tree/locked");
  Touch(locked / "f.txt");
  ::chmod(locked.c_str(), 0500);
  // With mode 0500 the folder can be listed but its entries cannot be deleted, so f.txt stays and
  // the call has to say so.
  EXPECT_FALSE(plat::RemoveTree(root.Path() / "tree"));
  EXPECT_TRUE(fs::exists(locked / "f.txt"));
  ::chmod(locked.c_str(), 0700);
}

// A new folder held open: never an existing name; made private, it never reaches through a link.
TEST(Fs, NewOwnFolderTakesNoExistingNameAndTurnsPrivateWithoutFollowingLinks) {
  testing_support::ScopedMachineRoot root;
  fs::path base = root.Folder("base");
  fs::path outside = root.Folder("outside");
  Touch(outside / "theirs.txt");
  // Sets the mode explicitly because the umask shapes that of a new file, and the check further
  // down needs exactly 0644.
  ASSERT_EQ(::chmod((outside / "theirs.txt").c_str(), 0644), 0);
  fs::create_directory(base / "taken");
  bool taken = false;
  // The flag tells a name that is already in use from other failures, so a caller can know when
  // trying another name makes sense.
  EXPECT_FALSE(plat::OwnFolder::MakeNew(base, "taken", 0700, &taken));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(plat::OwnFolder::MakeNew(base, "..", 0700, &taken));

  auto made = plat::OwnFolder::MakeNew(base, "new", 0700, &taken);
  ASSERT_TRUE(made);
  // The same variable was set to true by the first call, so it has to be cleared again and not
  // only ever set.
  EXPECT_FALSE(taken);
  EXPECT_TRUE(made->StillNamed());
  Touch(made->Path() / "a.txt");
  fs::create_directories(made->Path() / "sub");
  Touch(made->Path() / "sub" / "b.txt");
  fs::create_symlink(outside / "theirs.txt", made->Path() / "link");
  ASSERT_TRUE(made->MakePrivate());
  struct stat st {};
  // Folders end at 0700 and files at 0600, at every depth. The mask 07777 also covers the set-id
  // and sticky bits.
  for (const auto& [name, mode] : {std::pair{"new", 0700u}, {"new/a.txt", 0600u}, {"new/sub", 0700u}, {"new/sub/b.txt", 0600u}}) {
    ASSERT_EQ(::lstat((base / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  ASSERT_EQ(::stat((outside / "theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a link was followed";

  // Moved away and replaced by a link: no longer under its name, and its removal leaves the link.
  fs::rename(base / "new", base / "moved");
  fs::create_directory_symlink(outside, base / "new");
  EXPECT_FALSE(made->StillNamed());
  EXPECT_FALSE(made->Remove());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base / "new")));
  EXPECT_TRUE(fs::exists(outside / "theirs.txt"));
}

TEST(Fs, AtomicWritesAndCopies) {
  testing_support::ScopedMachineRoot root;
  fs::path dir = root.Folder("d");
  // The explicit length of 7 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "one".
  ASSERT_TRUE(plat::WriteFileAtomic(dir / "a.bin", std::string("one\0two", 7), 0600));
  EXPECT_EQ(plat::ReadFileBytes(dir / "a.bin").value_or(""), std::string("one\0two", 7));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(plat::WriteFileAtomic(dir / "a.bin", "replaced"));
  EXPECT_EQ(plat::ReadFileBytes(dir / "a.bin").value_or(""), "replaced");

  Touch(dir / "b.bin", "old target");
  ASSERT_TRUE(plat::CopyFileOverwrite(dir / "a.bin", dir / "b.bin"));
  EXPECT_EQ(plat::ReadFileBytes(dir / "b.bin").value_or(""), "replaced");
  EXPECT_FALSE(plat::CopyFileOverwrite(dir / "missing", dir / "b.bin"));
  // A copy whose source is missing must not have emptied the target first.
  EXPECT_EQ(plat::ReadFileBytes(dir / "b.bin").value_or(""), "replaced");
  EXPECT_FALSE(plat::CopyFileOverwrite(dir, dir / "c.bin"));  // a folder is not copied
  EXPECT_FALSE(plat::WriteFileAtomic(dir / "no/such/folder/x", "x"));
  // No temporary files are left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  // Only a.bin and b.bin may remain, after the failed calls as well as the successful ones.
  EXPECT_EQ(entries, 2);

  Touch(dir / "new", "fresh");
  // The source is moved onto the target, so its old name is gone afterwards.
  ASSERT_TRUE(plat::AtomicReplace(dir / "new", dir / "b.bin"));
  EXPECT_EQ(plat::ReadFileBytes(dir / "b.bin").value_or(""), "fresh");
  EXPECT_FALSE(plat::FileExists(dir / "new"));
  EXPECT_FALSE(plat::ReadFileBytes(dir / "new"));
  EXPECT_FALSE(plat::ReadFileBytes(dir));

  EXPECT_TRUE(plat::CreateFolderChain(dir / "x/y/z"));
  EXPECT_TRUE(plat::FolderExists(dir / "x/y/z"));
  // A file stands where a folder is needed: the call fails and the file is kept.
  EXPECT_FALSE(plat::CreateFolderChain(dir / "b.bin/sub"));
  EXPECT_FALSE(plat::FolderExists(dir / "b.bin"));
  EXPECT_TRUE(plat::FileExists(dir / "b.bin"));
}

TEST(Fs, NamesFromOutsideStayInsideTheirFolder) {
  // Backslashes count as separators and come out as slashes. Dot components, a leading separator
  // and a drive letter are refused even where the result might still lie inside, as with "a/./b".
  struct Case {
    const char* name;
    bool ok;
    const char* joined;
  } cases[] = {
      {"a/b.txt", true, "/base/a/b.txt"},
      {"a\\b\\c", true, "/base/a/b/c"},
      {"dir/", true, "/base/dir"},
      {"백업/파일.db3", true, "/base/백업/파일.db3"},
      {"../x", false, ""},
      {"a/../../x", false, ""},
      {"a/./b", false, ""},
      {"/etc/passwd", false, ""},
      {"\\windows", false, ""},
      {"C:\\x", false, ""},
      {"c:x", false, ""},
      {"", false, ""},
      {"//", false, ""},
  };
  for (const auto& c : cases) {
    auto p = plat::JoinInside("/base", c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    // Reads the path only if there is one, so a wrong refusal is reported above without
    // dereferencing an empty result.
    if (p && c.ok) {
      EXPECT_EQ(p->string(), c.joined) << c.name;
    }
  }
  EXPECT_TRUE(plat::IsSafeComponent("a.b"));
  EXPECT_TRUE(plat::IsSafeComponent("...x"));
  EXPECT_FALSE(plat::IsSafeComponent(".."));
  // The length of 3 keeps the zero byte in the name; a C call given that name would see only "a".
  EXPECT_FALSE(plat::IsSafeComponent(std::string("a\0b", 3)));
  EXPECT_FALSE(plat::IsSafeComponent("D:"));
}

}  // namespace
