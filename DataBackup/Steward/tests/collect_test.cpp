// Collection of a detail's files: masks, the filters of each collection kind, folder markers,
// names that never leave the folder, and archive names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "DataBackup/Steward/engine/Collect.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace fs = std::filesystem;
using namespace steward;

namespace {

// Parent folders are made first because an ofstream creates no directories, and its failure to
// open would go unnoticed here. The stream is a temporary, so the file is written and closed
// before the function returns and a following scan sees it complete.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::vector<std::string> Names(const std::vector<CollectedFile>& files, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path.substr(base.size()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Collect, MasksKindsAndMarkersChooseTheFiles) {
  testing_support::ScopedMachineRoot root;
  // Maps drive C to a folder of the temporary root, so the file made below as
  // c/d/Ledgera/0001/A.DBS is the one scanned as C:\d\Ledgera\0001\A.DBS.
  plat::winpath::SetDrive('C', root.Folder("c"));
  fs::path d = root.Folder("c/d");
  // One tree serves all cases, so a file added here for one case can also appear in the result of
  // another that scans the same folder.
  for (const char* f : {"Ledgera/0001/A.DBS", "Ledgera/0001/b.clh", "Ledgera/0001/c.tcl", "Ledgera/0001/lgraddr.dbs",
                        "Ledgera/0001/LGRMCODE.DBS", "Ledgera/0001/x.zip", "Ledgera/0001/sub/deep.dbs",
                        "Abacor/a.log", "Abacor/a_1.log", "Abacor/t.tmp", "Abacor/l.lnk", "Abacor/k.dat",
                        "Abacor/arc.7z", "qx7/Backup/b.dat", "qx7/data/backup.dat", "qx7/data/r.rar",
                        "MorLace/m.bak", "MorLace/m.zip", "MorLace/m.txt", "plain/$Recycle/r.txt", "plain/.hidden/h.txt",
                        "plain/ok.txt", "plain/z.ZIP", "tarvik/t.egg", "tarvik/t.txt"})
    Touch(d / f);
  // jobKind is the kind stored with the job, not yet the one used for the scan; CollectionKind may
  // choose another from the folder and the masks. The dir values come both with and without a
  // closing backslash on purpose.
  struct Case {
    const char* name;
    std::string dir;
    int jobKind;
    std::string masks;
    bool recurse;
    std::vector<std::string> expected;
  } cases[] = {
      {"Ledgera masks add .tcl, skip the address and code books and archives", "C:\\d\\Ledgera\\0001\\", 0,
       "*.DBS;*.clh", false, {"A.DBS", "b.clh", "c.tcl"}},
      {"recursion of a non-root detail", "C:\\d\\Ledgera\\0001\\", 0, "*.DBS", true,
       {"A.DBS", "c.tcl", "sub\\deep.dbs"}},
      {"a star mask anywhere takes every file", "C:\\d\\Ledgera\\0001\\", 2, "*.dbs;*.*;*.clh", false,
       {"A.DBS", "LGRMCODE.DBS", "b.clh", "c.tcl", "lgraddr.dbs", "x.zip"}},
      {"an empty mask list takes every file, no .tcl narrowing", "C:\\d\\Ledgera\\0001\\", 0, "", false,
       {"A.DBS", "b.clh", "c.tcl"}},
      {"Abacor: logs with an underscore, temporary files, links and archives stay out", "C:\\d\\Abacor", 1, "*.*",
       false, {"a.log", "k.dat"}},
      {"qx7 marker: below a backup folder nothing is taken", "C:\\d\\qx7\\", 2, "*.*", true, {"data\\backup.dat"}},
      {"MorLace marker in any case: .bak out, archives in", "C:\\d\\MorLace\\", 2, "*.*", false, {"m.txt", "m.zip"}},
      {"dollar paths and dot folders never", "C:\\d\\plain\\", 2, "*.*", true, {"ok.txt", "z.ZIP"}},
      {"tarvik marker drops archives", "C:\\d\\tarvik\\", 2, "", false, {"t.txt"}},
      {"a missing folder gives nothing", "C:\\d\\gone\\", 2, "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the kind depends on both the pattern and the parsed masks. For example,
    // C:\d\Abacor becomes C:\d\Abacor\*.* before its kind is chosen.
    IncludeSet include = ParseIncludeSet(c.masks);
    std::string pattern = FolderPattern(c.dir);
    int kind = CollectionKind(pattern, c.jobKind, include);
    std::vector<CollectedFile> files;
    CollectFiles(pattern, files, kind, c.recurse, include);
    // A dir such as C:\d\Abacor lacks the closing backslash; without adding it, the names would
    // come out as \a.log and match nothing expected.
    EXPECT_EQ(Names(files, plat::winpath::AddBackslash(c.dir)), c.expected);
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f.host)) << f.host;
  }
}

TEST(Collect, SymbolicLinksNeverLeadOutOfTheFolder) {
  testing_support::ScopedMachineRoot root;
  plat::winpath::SetDrive('C', root.Folder("c"));
  Touch(root.Folder("c/outside") / "secret.txt");
  Touch(root.Folder("c/job") / "in.txt");
  // Recursion is on in this scan, so a followed folder link would bring in link\secret.txt. The
  // file link below covers the other way out, a link that itself looks like a file of the folder.
  fs::create_directory_symlink(root.Folder("c/outside"), root.Folder("c/job") / "link");
  fs::create_symlink(root.Folder("c/outside") / "secret.txt", root.Folder("c/job") / "file-link.txt");
  std::vector<CollectedFile> files;
  CollectFiles("C:\\job\\*.*", files, 2, true, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "C:\\job\\in.txt");
}

TEST(Collect, NamesAndTypes) {
  EXPECT_EQ(ParseIncludeSet("*.DBS;*.CLH"), (IncludeSet{".dbs", ".clh"}));
  // An empty part ends the list: what follows the double semicolon is dropped, so .b is not in the
  // set.
  EXPECT_EQ(ParseIncludeSet("*.a;;*.b"), (IncludeSet{".a"}));
  EXPECT_EQ(ArchiveEntryName("C:\\HollinDB\\Ledgera\\0001\\x.dbs"), "HollinDB/Ledgera/0001/x.dbs");
  // Doubled backslashes after the drive leave no empty leading part, and the multi-byte names pass
  // through unchanged.
  EXPECT_EQ(ArchiveEntryName("D:\\\\자료\\장부.txt"), "자료/장부.txt");
  EXPECT_EQ(TypedArchivePath("C:\\V\\backup\\12_34_t_000001.7z", "A"), "C:\\V\\backup\\12_34_t_000001A.7z");
  // The only dot belongs to the folder V.d, not to the file name, so the letter goes at the very
  // end instead of before an extension.
  EXPECT_EQ(TypedArchivePath("C:\\V.d\\backup\\x", "P"), "C:\\V.d\\backup\\xP");
  EXPECT_EQ(FolderPattern("C:\\a\\"), "C:\\a\\*.*");
  EXPECT_EQ(FolderPattern("C:\\a"), "C:\\a\\*.*");
}

// The history of a detail: exact, case-sensitive paths; of two rows of one path the later one
// counts; many rows added out of order are all found.
TEST(Collect, HistoryMapFindsEachStoredPath) {
  HistoryMap map;
  map.Add("C:\\d\\b.txt", {20, 2});
  map.Add("C:\\d\\A.txt", {10, 1});
  map.Add("C:\\d\\b.txt", {30, 3});
  // Rows go in from f999 down to f0, so they do not arrive in path order. All Add calls come
  // before Seal, and lookups only after it.
  for (int i = 999; i >= 0; --i) map.Add("C:\\d\\many\\f" + std::to_string(i), {i, i * 2});
  map.Seal();
  struct Case {
    const char* path;
    std::optional<std::pair<int64_t, int64_t>> found;
  } cases[] = {{"C:\\d\\A.txt", std::pair<int64_t, int64_t>{10, 1}},
               {"C:\\d\\a.txt", std::nullopt},
               {"C:\\d\\b.txt", std::pair<int64_t, int64_t>{30, 3}},
               {"C:\\d\\b.tx", std::nullopt},
               {"C:\\d\\b.txt ", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HistoryEntry* e = map.Find(c.path);
    ASSERT_EQ(e != nullptr, c.found.has_value());
    if (e) EXPECT_EQ(std::make_pair(e->fileTime, e->size), *c.found);
  }
  // The 1000 numbered paths plus A.txt and b.txt; the two rows of b.txt count once.
  EXPECT_EQ(map.size(), 1002u);
  for (int i = 0; i < 1000; ++i) {
    const HistoryEntry* e = map.Find("C:\\d\\many\\f" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->size, i * 2);
  }
}

// The scan that hands each file on as it is found gives what the list form gathers, in order.
TEST(Collect, TheStreamingScanMeetsTheFilesOfTheList) {
  testing_support::ScopedMachineRoot root;
  plat::winpath::SetDrive('C', root.Folder("c"));
  for (const char* f : {"z.txt", "a/b.dbs", "a/c/d.txt", "B.txt", "a/x.zip"}) Touch(root.Folder("c") / "s" / f);
  std::vector<CollectedFile> list;
  CollectFiles("C:\\s\\*.*", list, 0, true, {});
  std::vector<std::pair<std::string, fs::path>> met;
  CollectFiles(
      "C:\\s\\*.*", [&](const CollectedFile& f) { met.emplace_back(f.path, f.host); }, 0, true, {});
  // Stops the test on unequal lengths, since the loop indexes both lists by the same i. The lists
  // are compared unsorted, so a difference in order fails as well.
  ASSERT_EQ(met.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(met[i].first, list[i].path);
    EXPECT_EQ(met[i].second, list[i].host);
  }
  // Keeps two equally empty lists from passing, and shows that a/x.zip is left out for kind 0 even
  // with no masks.
  EXPECT_EQ(Names(list, "C:\\s\\"), (std::vector<std::string>{"B.txt", "a\\b.dbs", "a\\c\\d.txt", "z.txt"}));
}

// A folder that exists but cannot be listed is named with its error (the detail's own folder
// included); a missing one is an empty folder. A link looping to itself fails for any user, a
// folder without rights only for one that is not root.
TEST(Collect, FoldersThatCannotBeListedAreNamed) {
  testing_support::ScopedMachineRoot root;
  plat::winpath::SetDrive('C', root.Folder("c"));
  fs::path d = root.Folder("c/d");
  Touch(d / "open" / "a.txt");
  Touch(d / "open" / "closed" / "b.txt");
  // The relative target is resolved in the link's own folder, so the link points at itself and
  // opening it gives ELOOP.
  fs::create_directory_symlink("loop", d / "loop");
  // Root is not held back by permission bits, so under root the closed folder is read, b.txt is
  // expected and no error is.
  const bool root_user = ::geteuid() == 0;
  if (!root_user) fs::permissions(d / "open" / "closed", fs::perms::none);
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, int>> unreadable;
  } cases[] = {
      {"missing folder", "C:\\d\\gone", {}, {}},
      {"folder looping to itself", "C:\\d\\loop", {}, {{"C:\\d\\loop\\", ELOOP}}},
      {"folder without rights below a readable one", "C:\\d\\open",
       root_user ? std::vector<std::string>{"a.txt", "closed\\b.txt"} : std::vector<std::string>{"a.txt"},
       root_user ? std::vector<std::pair<std::string, int>>{}
                 : std::vector<std::pair<std::string, int>>{{"C:\\d\\open\\closed\\", EACCES}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CollectedFile> files;
    std::vector<UnreadablePath> unreadable;
    CollectFiles(FolderPattern(c.dir), files, 2, true, {}, &unreadable);
    EXPECT_EQ(Names(files, c.dir + "\\"), c.files);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& u : unreadable) got.emplace_back(u.path, u.error);
    // Compared for readable and missing folders too, so an error reported where none is expected
    // also fails.
    EXPECT_EQ(got, c.unreadable);
  }
  // Gives the rights back so that the folder's contents can be deleted afterwards. The checks in
  // the loop are EXPECTs, which do not leave the test early, so this line is still reached when
  // one fails.
  if (!root_user) fs::permissions(d / "open" / "closed", fs::perms::owner_all);
}

}  // namespace
