// The ZIP extractor on archives made by libzip, by the zip program and by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DataBackup/Uplift/Unzip.h"
#include "DataBackup/Uplift/tests/ZipFixtures.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ziptest::HandEntry;

// Content that is the same on each call but varies from byte to byte, so lost or shifted blocks
// show up in a comparison. Byte 0 is 0; for byte 1, 2654435761 >> 13 is 324027, whose low eight
// bits are 0xBB.
std::string Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

class Unzip : public ::testing::Test {
 protected:
  // Archives lie in a folder of their own, outside the extraction targets, so they do not turn up
  // in a listing. Loops reuse one name, and each case overwrites the one before.
  fs::path Archive(const std::string& name, const std::string& bytes) {
    fs::path p = root_.Folder("zips") / name;
    EXPECT_TRUE(ziptest::WriteFile(p, bytes));
    return p;
  }
  // Sorted because directory iteration has no fixed order. Folders end in "/", so a leftover empty
  // folder is noticed too. A missing folder gives the same empty list as an empty one.
  std::vector<std::string> Tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  testing_support::ScopedMachineRoot root_;
};

TEST_F(Unzip, LibzipArchiveStoredAndDeflatedWithKoreanUtf8Names) {
  const std::string big = Big(300000);
  fs::path zip = root_.Folder("zips") / "a.zip";
  ASSERT_TRUE(ziptest::MakeWithLibzip(zip, {{"Steward", big, true, 0100755},
                                            {"한글/설명.txt", "내용", false},
                                            {"empty/", ""},
                                            {"data/deep/x.bin", std::string(1, '\0'), true}}));
  uplift::U_Unzip u;
  ASSERT_EQ(u.Open(zip), 1) << u.Error();
  // The Korean text is 6 bytes in UTF-8, so the total is 300000 + 6 + 1 = 300007. The folder entry
  // adds nothing.
  EXPECT_EQ(u.GetTotalSize(), big.size() + std::string("내용").size() + 1);
  fs::path out = root_.Folder("out");
  std::vector<uint64_t> progress;
  // Returning false lets the extraction go on; true would cancel it.
  u.SetProgress([&](uint64_t n) {
    progress.push_back(n);
    return false;
  });
  ASSERT_EQ(u.ExtractAll(out), 1) << u.Error();
  EXPECT_EQ(plat::ReadFileBytes(out / "Steward"), big);
  EXPECT_EQ(plat::ReadFileBytes(out / "한글" / "설명.txt"), "내용");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  EXPECT_EQ(fs::status(out / "Steward").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  ASSERT_FALSE(progress.empty());
  // The numbers run on across entries instead of starting again for each file, so they never fall
  // and end at the total.
  EXPECT_EQ(progress.back(), u.GetTotalSize());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  uint32_t crc = 0;
  std::string content;
  // Entries count from zero in archive order, so 1 is the Korean-named file. Its content comes
  // back in memory, and this works after a full extraction.
  EXPECT_EQ(u.ExtractEntry(1, crc, content), 1);
  EXPECT_EQ(content, "내용");
}

TEST_F(Unzip, ZipProgramArchiveKeepsModesFoldersAndTimes) {
  fs::path src = root_.Folder("src");
  // The second attempt creates the parent folder first, so the setup works whether or not the
  // atomic write makes missing folders itself.
  ASSERT_TRUE(plat::WriteFileAtomic(src / "bin" / "tool", "#!/bin/sh\n", 0755) ||
              (plat::CreateFolderChain(src / "bin") && plat::WriteFileAtomic(src / "bin" / "tool", "#!/bin/sh\n", 0755)));
  ASSERT_TRUE(plat::WriteFileAtomic(src / "readme.txt", Big(70000), 0644));
  fs::path zip = root_.Path() / "prog.zip";
  plat::SpawnOptions o;
  // Running inside the source folder lets the files be given by relative names, so the archive
  // holds "bin/tool" and not a path from the machine's root.
  o.workDir = src;
  o.nullStdio = true;
  auto child = plat::Spawn("zip", {"-r", "-q", zip.string(), "bin", "readme.txt"}, o);
  ASSERT_TRUE(child) << "the zip program could not start";
  ASSERT_EQ(child->Wait(30s), 0);
  uplift::U_Unzip u;
  ASSERT_EQ(u.Open(zip), 1) << u.Error();
  fs::path out = root_.Folder("out");
  ASSERT_EQ(u.ExtractAll(out), 1) << u.Error();
  EXPECT_EQ(Tree(out), (std::vector<std::string>{"bin/", "bin/tool", "readme.txt"}));
  EXPECT_EQ(fs::status(out / "bin" / "tool").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(plat::ReadFileBytes(out / "readme.txt"), plat::ReadFileBytes(src / "readme.txt"));
  auto t = fs::last_write_time(out / "readme.txt"), s = fs::last_write_time(src / "readme.txt");
  // Classic ZIP times are stored in steps of two seconds, so an exact match cannot be expected.
  EXPECT_LT(std::chrono::abs(t - s), std::chrono::seconds(3));
}

TEST_F(Unzip, NamesAreCp949UnlessFlaggedUtf8AndBackslashIsASeparator) {
  // "백업" in CP949 is B9 E9 BE F7.
  std::string cp949Name = "\xB9\xE9\xBE\xF7\\\xB9\xE9\xBE\xF7.txt";
  // Bit 11 of the flags marks a name as UTF-8. Only the second entry has it, and without it those
  // bytes would be read as CP949.
  fs::path zip = Archive("names.zip", ziptest::MakeByHand({{cp949Name, "cp949"},
                                                          {"utf8-백업.txt", "utf8", 1u << 11},
                                                          {"dir\\sub\\f.txt", "deflated here", 0, true}}));
  uplift::U_Unzip u;
  ASSERT_EQ(u.Open(zip), 1) << u.Error();
  fs::path out = root_.Folder("out");
  ASSERT_EQ(u.ExtractAll(out), 1) << u.Error();
  EXPECT_EQ(plat::ReadFileBytes(out / "백업" / "백업.txt"), "cp949");
  EXPECT_EQ(plat::ReadFileBytes(out / "utf8-백업.txt"), "utf8");
  EXPECT_EQ(plat::ReadFileBytes(out / "dir" / "sub" / "f.txt"), "deflated here");
}

TEST_F(Unzip, RefusedArchivesWriteNothing) {
  // Base for the two damaged cases. Dropping the last 10 bytes cuts into the 22-byte end record;
  // taking out bytes 40 to 59 shifts what follows, so the recorded offsets no longer fit.
  std::string good = ziptest::MakeByHand({{"a.txt", "aaaa"}, {"b.txt", "bbbb"}});
  // Refusal is for the whole archive: in the first case the harmless "ok.txt" must not be written
  // either. Flag 1 marks encryption, flag 8 a data descriptor, and 0120777 in the upper half of
  // the attributes a symbolic link.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"parent traversal", ziptest::MakeByHand({{"ok.txt", "x"}, {"../evil.txt", "x"}})},
      {"backslash traversal", ziptest::MakeByHand({{"a\\..\\..\\evil.txt", "x"}})},
      {"absolute", ziptest::MakeByHand({{"/tmp/evil.txt", "x"}})},
      {"drive", ziptest::MakeByHand({{"C:\\evil.txt", "x"}})},
      {"link", ziptest::MakeByHand({{"link", "/etc/passwd", 0, false, true, 0, 3, (0120777u << 16)}})},
      {"encrypted", ziptest::MakeByHand({{"e.txt", "x", 1}})},
      {"data descriptor", ziptest::MakeByHand({{"d.txt", "content", 8, true}})},
      {"archive comment", ziptest::MakeByHand({{"a.txt", "x"}}, "comment")},
      {"truncated", good.substr(0, good.size() - 10)},
      {"cut in the middle", good.substr(0, 40) + good.substr(60)},
      {"no entries", ziptest::MakeByHand({})},
      {"not a zip", std::string(100, 'z')},
      {"CP949 name that does not decode", ziptest::MakeByHand({{"\xFF\xFF.txt", "x"}})},
  };
  for (const auto& c : cases) {
    fs::path zip = Archive("refused.zip", c.bytes);
    uplift::U_Unzip u;
    EXPECT_EQ(u.Open(zip), 0) << c.what;
    EXPECT_FALSE(u.Error().empty()) << c.what;
    fs::path out = root_.Path() / "out-refused";
    fs::create_directories(out);
    // Extraction is tried in spite of the failed Open, which must leave no entries behind for it
    // to write.
    EXPECT_EQ(u.ExtractAll(out), 0) << c.what;
    EXPECT_TRUE(Tree(out).empty()) << c.what;
    // Both traversal names lead here: one level above the target is the root, as "a", "..", ".."
    // also comes to one level up.
    EXPECT_FALSE(fs::exists(root_.Path() / "evil.txt")) << c.what;
  }
}

TEST_F(Unzip, BadContentFailsAndRemovesWhatWasWritten) {
  // These archives have a sound structure, so Open accepts them and the damage is found only while
  // the content is extracted.
  struct Case {
    const char* what;
    HandEntry bad;
  } cases[] = {
      {"bad CRC", {"c/bad.txt", "altered", 0, false, true, 1}},
      {"bad CRC deflated", {"c/bad.txt", Big(5000), 0, true, true, -1}},
      {"deflate stream without its end", {"c/bad.txt", "hello world hello world", 0, true, false}},
  };
  for (const auto& c : cases) {
    fs::path out = root_.Path() / "out-bad";
    // Each case needs the same starting state, or leftovers of one would be blamed on the next.
    fs::remove_all(out);
    fs::create_directories(out / "kept");
    ASSERT_TRUE(ziptest::WriteFile(out / "kept" / "old.txt", "old"));
    // The bad entry is last, so two files are already out when it fails. Folder "a" was made by
    // the extraction and must go; "kept" was there before and must stay with its old file.
    fs::path zip = Archive("bad.zip", ziptest::MakeByHand({{"a/first.txt", "first"}, {"kept/second.txt", "second"}, c.bad}));
    uplift::U_Unzip u;
    ASSERT_EQ(u.Open(zip), 1) << c.what << ": " << u.Error();
    EXPECT_EQ(u.ExtractAll(out), 0) << c.what;
    EXPECT_FALSE(u.Error().empty());
    // Only what was there before is left.
    EXPECT_EQ(Tree(out), (std::vector<std::string>{"kept/", "kept/old.txt"})) << c.what;
  }
}

TEST_F(Unzip, CancelDuringTheThirdOfFiveFilesRollsBack) {
  std::vector<HandEntry> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back({"pkg/f" + std::to_string(i) + ".bin", Big(200000), 0, true});
  fs::path zip = Archive("five.zip", ziptest::MakeByHand(entries));
  uplift::U_Unzip u;
  ASSERT_EQ(u.Open(zip), 1) << u.Error();
  fs::path out = root_.Folder("out");
  ASSERT_TRUE(ziptest::WriteFile(out / "before.txt", "mine"));
  // The count covers all files so far. The limit is 470,000: two full files are 400,000, so the
  // cancel comes 70,000 bytes or more into the third, with finished files and a partial one to
  // remove.
  u.SetProgress([&](uint64_t written) { return written > 2 * 200000 + 70000; });
  EXPECT_EQ(u.ExtractAll(out), 0);
  EXPECT_EQ(Tree(out), std::vector<std::string>{"before.txt"});
}

TEST_F(Unzip, ASecondArchiveOnTheSameExtractorExtractsOnlyItself) {
  fs::path a = Archive("a.zip", ziptest::MakeByHand({{"from-a.txt", "a"}}));
  fs::path b = Archive("b.zip", ziptest::MakeByHand({{"from-b.txt", "b"}, {"more-b.txt", "bb", 0, true}}));
  uplift::U_Unzip u;
  ASSERT_EQ(u.Open(a), 1);
  ASSERT_EQ(u.ExtractAll(root_.Folder("outa")), 1);
  ASSERT_EQ(u.Open(b), 1);
  // 1 + 2 bytes from the second archive. A total of 4 would mean the first archive's entry was
  // still counted.
  EXPECT_EQ(u.GetTotalSize(), 3u);
  ASSERT_EQ(u.ExtractAll(root_.Folder("outb")), 1);
  EXPECT_EQ(Tree(root_.Path() / "outb"), (std::vector<std::string>{"from-b.txt", "more-b.txt"}));
}

}  // namespace

namespace {

// Names longer than the file system holds are results, never exceptions, and leave nothing.
TEST_F(Unzip, OverLongNamesAreRefusedAndLeaveNothing) {
  // Linux file systems commonly allow 255 bytes in one part of a path, so these two lie on either
  // side of the limit.
  const std::string part255(255, 'a'), part256(256, 'b');
  // A name of `total` bytes in parts of at most 201 bytes.
  auto parts = [](size_t total) {
    std::string s;
    while (s.size() + 201 < total) s += std::string(200, 'c') + "/";
    // The rest is 1 to 201 bytes, so the name never ends in a slash. For 3900, 19 folders of 201
    // bytes with their slashes make 3819, and the file part gets 81.
    return s + std::string(total - s.size(), 'f');
  };
  // "opens" is what Open alone can judge. It does not know the target, so a name that becomes too
  // long only below a deep folder is accepted there and fails in ExtractAll.
  struct Case {
    const char* what;
    std::string name;
    bool opens;
  } cases[] = {
      {"a folder part of 256 bytes", "d/" + part256 + "/x.txt", false},
      {"a file part of 256 bytes", "d/" + part256, false},
      {"a name of 4096 bytes", parts(4096), false},
      {"a name that fits, under a target that makes it too long", parts(3900), true},
      {"a part of 255 bytes", "d/" + part255, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path zip = root_.Folder("zips") / "long.zip";
    ASSERT_TRUE(ziptest::MakeWithLibzip(zip, {{"first.txt", "1"}, {c.name, "x"}}));
    fs::path out = root_.Folder("out");
    fs::remove_all(out);
    fs::create_directories(out);
    // A target deep enough that the long relative name passes PATH_MAX below it.
    fs::path target = out;
    while (target.native().size() < 400) target /= std::string(50, 't');
    fs::create_directories(target);
    uplift::U_Unzip u;
    int opened = u.Open(zip);
    EXPECT_EQ(opened, c.opens ? 1 : 0) << u.Error();
    if (opened != 1) continue;
    int extracted = u.ExtractAll(target);
    // 4096 is PATH_MAX on Linux. The 3900-byte name under a target of at least 400 bytes comes to
    // 4300 or more and must fail; the 257-byte name stays far below.
    if (c.name.size() + target.native().size() >= 4096) {
      EXPECT_EQ(extracted, 0);
      // "first.txt" fits and comes first in the archive, so an empty target shows that it was
      // removed again or never written.
      EXPECT_TRUE(fs::is_empty(target)) << "what was written stays";
    } else {
      EXPECT_EQ(extracted, 1) << u.Error();
    }
  }
}

}  // namespace
