// Unpacking of restored archives: 7z archives made by our binding and by the stock 7z program,
// ZIP archives made with libzip (hostile names written as they are).
#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "DataBackup/Steward/tests/restore_files.h"
#include "DataBackup/Steward/restore/RestoreUnpack.h"
#include "libs/SevenZip/Archive.h"
#include "platform/process.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace steward;

using restoretest::MakeZip;
using restoretest::RandomBytes;
using restoretest::Read;
using restoretest::Tree;
using restoretest::Write;
using restoretest::ZipEntrySpec;

// Gives each test a folder for making archives and a separate one to unpack into. `target_` is
// only a path here, and tests remove the folder between cases, so the unpacking functions have to
// create it themselves.
class UnpackTest : public ::testing::Test {
 protected:
  UnpackTest() {
    std::string error;
    lib_ = sz::Library::LoadConfigured(&error);
    // A constructor cannot use the ASSERT macros, so a library that does not load is recorded as a
    // failure with its reason.
    if (!lib_) ADD_FAILURE() << "7-Zip library: " << error;
    work_ = root_.Folder("work");
    target_ = root_.Folder("restore") / "C";
  }

  // Writes the files below a folder named after the archive and packs that whole tree. Use a new
  // name for each archive within a test: files left in the source folder by an earlier call with
  // the same name would be packed as well.
  fs::path Make7z(const std::string& name, const std::map<std::string, std::string>& files,
                  const std::optional<std::string>& password) {
    fs::path src = work_ / (name + ".src");
    for (const auto& [rel, content] : files) Write(src / rel, content);
    fs::path archive = work_ / name;
    sz::WriteOptions o;
    o.password = password;
    auto r = sz::ArchiveWriter(lib_).Write(archive, sz::CollectTree(src), o);
    // EXPECT is used because ASSERT needs a function that returns void, and this one returns the
    // path.
    EXPECT_TRUE(r.ok()) << r.message;
    return archive;
  }

  // The stock 7z program, run in `dir`.
  void Run7z(const fs::path& dir, std::vector<std::string> args) {
    auto child = plat::Spawn("7z", args, plat::SpawnOptions{dir, true, {}});
    ASSERT_TRUE(child) << "the 7z program cannot be started";
    auto code = child->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value());
    // Ends only this helper when 7z reports an error; the calling test goes on to its own checks.
    ASSERT_EQ(*code, 0) << "7z " << args.front();
  }

  testing_support::ScopedMachineRoot root_;
  std::shared_ptr<sz::Library> lib_;
  fs::path work_, target_;
};

// The written-file list keeps each path once, in the order first added, however many there are.
TEST(PathList, KeepsEachPathOnceInTheOrderFirstAdded) {
  PathList list;
  std::vector<std::string> expected;
  // The steps are 1, 2 and 3. Round 0 adds all 20000 paths, so everything the later rounds offer
  // is a repeat and `Add` must answer false.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 20000; i += round + 1) {
      std::string p = "C/자료/sub" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".dat";
      if (round == 0) expected.push_back(p);
      EXPECT_EQ(list.Add(p), round == 0) << p;
    }
  // An empty string counts as a path like any other: accepted once, then refused.
  EXPECT_TRUE(list.Add(""));
  EXPECT_FALSE(list.Add(""));
  expected.push_back("");
  ASSERT_EQ(list.size(), expected.size());
  // ASSERT stops at the first difference instead of printing thousands of them.
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(list[i], expected[i]) << i;
  EXPECT_TRUE(PathList().empty());
}

TEST_F(UnpackTest, SevenZipRoundTripKeepsKoreanNamesAndTriesTheSecondPassword) {
  const std::map<std::string, std::string> files = {
      {"data/회사/장부 2026.dbs", RandomBytes(70000, 1)}, {"data/메모.txt", "안녕하세요\r\n"}, {"data/empty.bin", ""}};
  struct Case {
    const char* name;
    std::optional<std::string> packedWith;
    UnpackStatus status;
  };
  // The unpacker gets the same two passwords in each case. "lower" succeeds with the first,
  // "upper" needs the second attempt, and "other" matches neither.
  for (const Case& c : {Case{"lower", "user01vobk", UnpackStatus::Ok}, Case{"upper", "USER01vobk", UnpackStatus::Ok},
                        Case{"other", "someone", UnpackStatus::WrongPassword}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    fs::path archive = Make7z(std::string(c.name) + ".7z", files, c.packedWith);
    UnpackResult r = Unpack7z(lib_, archive, target_, "user01vobk", "USER01vobk", {});
    EXPECT_EQ(r.status, c.status) << r.message;
    if (c.status == UnpackStatus::Ok) {
      EXPECT_EQ(Tree(target_), files);
      std::map<std::string, std::string> written;
      for (size_t i = 0; i < r.written.size(); ++i) {
        const std::string name(r.written[i]);
        // A name that was not packed gets a marker text, so it shows up as a difference in the
        // comparison instead of making `at` throw.
        written[name] = files.count(name) ? files.at(name) : "(not packed)";
      }
      EXPECT_EQ(written, files);
      // The map would hide a path reported twice, so the number of reported paths is compared too.
      EXPECT_EQ(r.written.size(), files.size());
    } else {
      // Only what needs no key (the empty file) can have been written; the caller drops the folder.
      for (const auto& [name, content] : Tree(target_)) EXPECT_EQ(content, "") << name;
    }
  }
}

TEST_F(UnpackTest, HostileSevenZipArchivesOfTheStock7zProgramAreRefusedWholeAndWriteNothing) {
  // Layout: work/h/in is where 7z runs; "../" lands in work/h, an absolute name anywhere.
  fs::path h = work_ / "h";
  fs::path in = h / "in";
  Write(in / "sub" / "good.txt", "good");
  Write(h / "outside.txt", "outside");
  Write(work_ / "abs" / "absolute.txt", "absolute");
  // The link's target lies outside the tree, while `in-link` points to a file beside it. Both
  // archives must be refused, so a harmless target does not make a link acceptable.
  fs::create_symlink("/etc/passwd", in / "sub" / "out-link");
  fs::create_symlink("good.txt", in / "sub" / "in-link");
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> switches;
  };
  const std::string absolute = (work_ / "abs" / "absolute.txt").string();
  // The switch -spf makes 7z keep "../" and absolute names, which it would otherwise strip, and
  // -snl stores a symbolic link as a link instead of the file it points to. Without them the
  // archives would hold nothing to refuse.
  for (const Case& c : {Case{"dotdot", {"sub/good.txt", "../outside.txt"}, {"-spf"}},
                        Case{"absolute", {"sub/good.txt", absolute}, {"-spf"}},
                        Case{"link-out", {"sub/good.txt", "sub/out-link"}, {"-snl"}},
                        Case{"link-in", {"sub/good.txt", "sub/in-link"}, {"-snl"}}}) {
    SCOPED_TRACE(c.name);
    fs::path archive = work_ / (std::string(c.name) + ".7z");
    std::vector<std::string> args = {"a", "-bd", "-puser01vobk"};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    args.push_back(archive.string());
    args.insert(args.end(), c.entries.begin(), c.entries.end());
    // Running in `in` matters: the relative entry names, among them "../outside.txt", are resolved
    // from there.
    Run7z(in, args);
    // What an escape would overwrite is gone before the extraction and must stay gone.
    fs::remove(h / "outside.txt");
    fs::remove(absolute);
    // Each case has its own parent folder, because "../outside.txt" would land directly in it;
    // that place is checked below.
    fs::path target = work_ / (std::string("t-") + c.name) / "C";
    UnpackResult r = Unpack7z(lib_, archive, target, "user01vobk", std::nullopt, {});
    EXPECT_EQ(r.status, UnpackStatus::Unsafe) << r.message;
    // The ordinary entry sub/good.txt is named first in the request, yet it must not be written
    // either: the archive is refused as a whole, not entry by entry.
    EXPECT_TRUE(r.written.empty());
    EXPECT_TRUE(Tree(target).empty());
    EXPECT_FALSE(fs::exists(h / "outside.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(target.parent_path() / "outside.txt"));
    // Puts back the two source files, since the next case may pack them again.
    Write(h / "outside.txt", "outside");
    Write(absolute, "absolute");
  }
}

// Archives of the stock 7z program (headers in the clear, Unix modes stored) with odd modes,
// hidden and Korean names and an empty folder, packed with the upper-case password; the second
// one, of the same names, is unpacked over the first as an incremental archive is.
TEST_F(UnpackTest, StockSevenZipArchivesWithOddModesUnpackWithTheUpperCasePassword) {
  // One file in its two states. The mode is set on the source before packing and is expected again
  // on the restored file.
  struct File {
    const char* name;
    std::string first, second;  // second empty: not in the second archive
    fs::perms mode;
  };
  const std::vector<File> files = {
      {"data/읽기전용.txt", "read only", "read only, changed", fs::perms(0444)},
      {"data/.숨김", "hidden", "", fs::perms(0600)},
      {"data/실행 파일.sh", "#!/bin/sh\n", "", fs::perms(0755)},
      {"data/잠긴 폴더/안.txt", "inside", "inside, changed", fs::perms(0644)},
      {"data/no access.bin", RandomBytes(5000, 2), RandomBytes(7000, 3), fs::perms::none},
  };
  // The target is not cleared between the steps, so the second archive has to replace a file of
  // mode 0444, one of mode 0000, and one inside a folder of mode 0555.
  for (int step = 0; step < 2; ++step) {
    fs::path in = work_ / ("stock" + std::to_string(step));
    for (const File& f : files) {
      const std::string& content = step == 0 ? f.first : f.second;
      if (content.empty()) continue;
      Write(in / f.name, content);
      fs::permissions(in / f.name, f.mode);
    }
    // Only the first archive holds the empty folder, so finding it at the end also shows that the
    // second extraction left it alone.
    if (step == 0) fs::create_directories(in / "data/빈 폴더");
    // Set after the files are written, because creating a file in a folder without write
    // permission would fail for an ordinary user.
    fs::permissions(in / "data/잠긴 폴더", fs::perms(0555));
    fs::path archive = work_ / ("stock" + std::to_string(step) + ".7z");
    // Packing the relative name `data` from within `in` makes the stored names begin with data/,
    // as the expected tree does.
    Run7z(in, {"a", "-bd", "-pUSER01vobk", archive.string(), "data"});
    UnpackResult r = Unpack7z(lib_, archive, target_, "user01vobk", "USER01vobk", {});
    ASSERT_EQ(r.status, UnpackStatus::Ok) << archive << ": " << r.message;
  }
  std::map<std::string, std::string> expected;
  // A file missing from the second archive keeps its first content; the others must have the
  // second.
  for (const File& f : files) expected[f.name] = f.second.empty() ? f.first : f.second;
  EXPECT_EQ(Tree(target_), expected);
  EXPECT_TRUE(fs::is_directory(target_ / "data/빈 폴더"));
  // The mask drops the special bits and leaves the nine permission bits that are compared.
  for (const File& f : files)
    EXPECT_EQ(fs::status(target_ / f.name).permissions() & fs::perms::all, f.mode) << f.name;
  EXPECT_EQ(fs::status(target_ / "data/잠긴 폴더").permissions() & fs::perms::all, fs::perms(0555));
}


TEST_F(UnpackTest, ZipArchivesWithPasswordAndKoreanNamesUnpackAndHostileOnesAreRefusedWhole) {
  fs::path good = work_ / "good.zip";
  ASSERT_TRUE(MakeZip(good,
                      {{"data/", ""},
                       {"data/회사/장부.dbs", RandomBytes(300000, 7), true, 0100600, true},
                       {"data/메모.txt", "메모", true, 0, true}},
                      "user01vobk"));
  UnpackResult r = UnpackZip(good, target_, "user01vobk", {});
  ASSERT_EQ(r.status, UnpackStatus::Ok) << r.message;
  EXPECT_EQ(Tree(target_), (std::map<std::string, std::string>{{"data/회사/장부.dbs", RandomBytes(300000, 7)},
                                                                {"data/메모.txt", "메모"}}));
  // Three entries were packed, but the folder entry data/ is not reported as a written file.
  EXPECT_EQ(r.written.size(), 2u);
  EXPECT_EQ(fs::status(target_ / "data/회사/장부.dbs").permissions() & fs::perms::all, fs::perms(0600));

  fs::remove_all(target_);
  r = UnpackZip(good, target_, "someone", {});
  EXPECT_EQ(r.status, UnpackStatus::WrongPassword) << r.message;
  EXPECT_TRUE(Tree(target_).empty()) << "no half-written file is left";

  struct Case {
    const char* name;
    ZipEntrySpec hostile;
  };
  // A file whose name is another's with ".part" added is a file like any other.
  fs::remove_all(target_);
  // The ".part" entry comes first, so if its name were also used as a temporary for the second
  // file, its content would be lost.
  ASSERT_TRUE(MakeZip(work_ / "part.zip", {{"data/장부.xlsx.part", "partial"}, {"data/장부.xlsx", "whole"}}));
  r = UnpackZip(work_ / "part.zip", target_, "user01vobk", {});
  ASSERT_EQ(r.status, UnpackStatus::Ok) << r.message;
  EXPECT_EQ(Tree(target_),
            (std::map<std::string, std::string>{{"data/장부.xlsx.part", "partial"}, {"data/장부.xlsx", "whole"}}));

  // Backslashes have to count as separators and a drive letter as an absolute name.
  // "a/../../evil.txt" enters a, returns to the target and then climbs one level above it, so a
  // check of the beginning alone would miss it. Mode 0120777 marks a symbolic link, whose content
  // is the path it points to.
  for (const Case& c : {Case{"dotdot", {"../evil.txt", "x"}}, Case{"inner dotdot", {"a/../../evil.txt", "x"}},
                        Case{"backslash dotdot", {"a\\..\\..\\evil.txt", "x"}},
                        Case{"absolute", {"/tmp/evil.txt", "x"}}, Case{"drive", {"C:\\evil.txt", "x"}},
                        Case{"link out", {"data/link", "/etc/passwd", true, 0120777}},
                        Case{"link in", {"data/link", "good.txt", true, 0120777}}}) {
    SCOPED_TRACE(c.name);
    fs::path archive = work_ / "hostile.zip";
    ASSERT_TRUE(MakeZip(archive, {{"data/good.txt", "good"}, c.hostile}));
    // The extra level gives the names that climb one step a place to land inside zip-target, where
    // the check of the parent's tree would find them.
    fs::path target = work_ / "zip-target" / "C";
    fs::remove_all(target.parent_path());
    r = UnpackZip(archive, target, "user01vobk", {});
    EXPECT_EQ(r.status, UnpackStatus::Unsafe) << r.message;
    EXPECT_TRUE(r.written.empty());
    EXPECT_TRUE(Tree(target.parent_path()).empty()) << "nothing of the archive is written";
    EXPECT_FALSE(fs::exists(work_ / "evil.txt"));
  }
}

// The archives of a chain are unpacked over each other: where a file became a folder, or a
// folder a file, the later archive's state is the one restored.
TEST_F(UnpackTest, ALaterArchiveReplacesAFileByAFolderAndAFolderByAFile) {
  const std::map<std::string, std::string> full = {
      {"data/x", "was a file"}, {"data/y/old.txt", "in a folder"}, {"data/y/deep/older.txt", "deeper"},
      {"data/keep.txt", "keep"}};
  // x turns from a file into a folder and y from a folder into a file. With y, both old.txt and
  // deep/older.txt have to go, while keep.txt is not mentioned and must survive.
  const std::map<std::string, std::string> later = {{"data/x/new.txt", "now a folder"}, {"data/y", "now a file"}};
  const std::map<std::string, std::string> expected = {
      {"data/keep.txt", "keep"}, {"data/x/new.txt", "now a folder"}, {"data/y", "now a file"}};
  // The ZIP counterpart of `Make7z`; it needs no source folder because the entries are written
  // directly from the map.
  auto zipOf = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    std::vector<ZipEntrySpec> entries;
    for (const auto& [rel, content] : files) entries.push_back({rel, content});
    EXPECT_TRUE(MakeZip(work_ / name, entries));
    return work_ / name;
  };
  for (std::string kind : {"7z", "zip"}) {
    SCOPED_TRACE(kind);
    // Cleared once for each kind and not for each step, as the second archive must meet what the
    // first one left.
    fs::remove_all(target_);
    for (int step = 0; step < 2; ++step) {
      const auto& files = step == 0 ? full : later;
      // Different names keep the source folders of `Make7z` apart. In a shared one, data/x would
      // have to be a file and a folder at once.
      const std::string name = (step == 0 ? "chain-full." : "chain-later.") + kind;
      UnpackResult r = kind == "7z" ? Unpack7z(lib_, Make7z(name, files, "user01vobk"), target_, "user01vobk",
                                               "USER01vobk", {})
                                    : UnpackZip(zipOf(name, files), target_, "user01vobk", {});
      ASSERT_EQ(r.status, UnpackStatus::Ok) << name << ": " << r.message;
    }
    EXPECT_EQ(Tree(target_), expected);
  }
}

TEST_F(UnpackTest, EmptyTruncatedAndForeignFilesFailWithoutReportingWrittenFiles) {
  // Random bytes hardly compress, so cutting the archive in half really removes file data.
  fs::path full = Make7z("full.7z", {{"a/big.bin", RandomBytes(400000, 3)}, {"a/small.txt", "small"}}, "user01vobk");
  std::string bytes = Read(full);
  Write(work_ / "empty.7z", "");
  Write(work_ / "empty.zip", "");
  Write(work_ / "half.7z", bytes.substr(0, bytes.size() / 2));
  Write(work_ / "text.7z", "this is no archive");
  ASSERT_TRUE(MakeZip(work_ / "full.zip", {{"a/big.bin", RandomBytes(200000, 4)}}));
  // A ZIP file keeps its directory of entries at the end, so the first 100000 of over 200000 bytes
  // lack it.
  Write(work_ / "half.zip", Read(work_ / "full.zip").substr(0, 100000));
  struct Case {
    const char* file;
    UnpackStatus status;
  };
  // A file of zero length has its own status, while one that holds bytes but is no complete
  // archive counts as failed.
  for (const Case& c : {Case{"empty.7z", UnpackStatus::Empty}, Case{"empty.zip", UnpackStatus::Empty},
                        Case{"half.7z", UnpackStatus::Failed}, Case{"text.7z", UnpackStatus::Failed},
                        Case{"half.zip", UnpackStatus::Failed}}) {
    SCOPED_TRACE(c.file);
    fs::remove_all(target_);
    std::string f = c.file;
    UnpackResult r = f.ends_with(".zip") ? UnpackZip(work_ / f, target_, "user01vobk", {})
                                         : Unpack7z(lib_, work_ / f, target_, "user01vobk", "USER01vobk", {});
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_FALSE(r.ok());
    // Small intact files may be left behind, but the big one cannot be complete and so must not
    // appear under its name.
    for (const auto& [name, content] : Tree(target_)) EXPECT_NE(name, "a/big.bin") << "a damaged file was kept";
  }
}

// A first extraction that fails as damage (the first password proven right by an intact entry)
// is still made again with the second password, since a wrong key can show as damage; the damage
// is what is told.
TEST_F(UnpackTest, ADamagedArchiveIsTriedWithTheSecondPasswordAndToldAsDamaged) {
  sz::WriteOptions o;
  o.password = "user01vobk";
  // Without solid packing and with the Copy method each file is stored by itself at its full size,
  // which makes the place of the damage predictable. The 7z start header takes 32 bytes and the
  // first file 100000, so offset 150000 falls inside the second file and the first stays intact.
  o.compression.solid = false;
  o.compression.method = "Copy";
  fs::path src = work_ / "damaged.src";
  Write(src / "a/one.bin", RandomBytes(100000, 7));
  Write(src / "a/two.bin", RandomBytes(100000, 8));
  fs::path archive = work_ / "damaged.7z";
  auto w = sz::ArchiveWriter(lib_).Write(archive, sz::CollectTree(src), o);
  ASSERT_TRUE(w.ok()) << w.message;
  std::string bytes = Read(archive);
  // Guards the indexes used below and confirms that the data was stored without compression.
  ASSERT_GT(bytes.size(), 200000u);
  // Inverting the bits is certain to change each of the 64 bytes, which writing a fixed value
  // would not be.
  for (size_t i = 150000; i < 150064; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  Write(archive, bytes);

  UnpackControl control;
  int starts = 0;
  // Starts at the largest value so that the first report already counts as a start. Reports of 0,
  // 5000, 100000, 0, 5000 would give `starts` 1 at the first and 2 at the fourth.
  uint64_t last = ~uint64_t{0};
  control.progress = [&](uint64_t done, uint64_t) {
    if (done < last) ++starts;  // the count of done bytes begins again with each extraction
    last = done;
  };
  UnpackResult r = Unpack7z(lib_, archive, target_, "user01vobk", "USER01vobk", control);
  EXPECT_EQ(r.status, UnpackStatus::Failed) << r.message;
  // The second attempt fails with a wrong password, and its message must not replace the report of
  // damage from the first.
  EXPECT_EQ(r.message.find("wrong password"), std::string::npos) << r.message;
  EXPECT_EQ(starts, 2) << "one extraction per password";
}

// A stop answered by the extraction's progress report is a cancel, not a data error.
TEST_F(UnpackTest, CancelFromTheProgressReportIsACancelAndLeavesNoPartialFile) {
  // Files of 3 MiB leave plenty of work after the first progress report, so the stop arrives in
  // the middle of the extraction.
  fs::path archive = Make7z("big.7z", {{"x/one.bin", RandomBytes(3 << 20, 5)}, {"x/two.bin", RandomBytes(3 << 20, 6)}},
                            "user01vobk");
  ASSERT_TRUE(MakeZip(work_ / "big.zip", {{"x/one.bin", RandomBytes(3 << 20, 5)}, {"x/two.bin", "two"}}));
  for (std::string file : {"big.7z", "big.zip"}) {
    SCOPED_TRACE(file);
    fs::remove_all(target_);
    std::atomic<bool> cancel{false};
    UnpackControl control;
    // The control holds only a pointer to the flag, so the flag has to live until the unpacking
    // call returns.
    control.cancel = &cancel;
    int calls = 0;
    // The stop is requested from inside the extraction, on its first report, which makes the
    // moment independent of timing and threads.
    control.progress = [&](uint64_t, uint64_t) {
      ++calls;
      cancel.store(true);
    };
    UnpackResult r = file.ends_with(".zip") ? UnpackZip(work_ / file, target_, "user01vobk", control)
                                            : Unpack7z(lib_, work_ / file, target_, "user01vobk", "USER01vobk", control);
    EXPECT_EQ(r.status, UnpackStatus::Cancelled) << r.message;
    EXPECT_GE(calls, 1);
    // Only a complete x/one.bin may remain. The second file has other content in both archives, so
    // even a complete x/two.bin fails here, as it would show that the extraction went on after the
    // stop.
    for (const auto& [name, content] : Tree(target_)) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      EXPECT_EQ(content, RandomBytes(3 << 20, 5)) << name << " is incomplete";
    }
  }
}

}  // namespace
