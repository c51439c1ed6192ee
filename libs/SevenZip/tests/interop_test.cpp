// Names, passwords, modes and replaced files, between the binding and the 7z program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "libs/SevenZip/tests/TestUtil.h"

namespace {

using namespace sztest;

// Raw file names of a desktop: characters above U+FFFF, CP949 bytes (not UTF-8), a mix, and a
// private-use character next to the lone byte that the 7z program would store as that character.
const std::vector<std::string> kNames = {
    "\xF0\x9F\x98\x80.txt",       // U+1F600
    "\xF0\x9F\x98\x81.txt",       // U+1F601
    "\xB0\xA1.txt",               // CP949 "가"
    "\xB0\xA1\xB3\xAA.txt",       // CP949 "가나"
    "a\xB0" "b\xEA\xB0\x80.txt",  // ASCII, a lone byte and UTF-8 "가"
    "\xEE\xBE\xB0.txt",           // U+EFB0
    "\xB0.txt",                   // the lone byte B0
    "\xED\xA0\x80.txt",           // an encoded surrogate: not UTF-8
};

std::map<std::string, std::string> MakeNameTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (size_t i = 0; i < kNames.size(); ++i) {
    std::string content = "content " + std::to_string(i);
    WriteFile(root / kNames[i], content);
    tree[kNames[i]] = content;
  }
  fs::create_directories(root / "\xB9\xE9\xBE\xF7");  // CP949 "백업", a folder
  WriteFile(root / "\xB9\xE9\xBE\xF7" / "\xF0\x9F\x98\x80", "in folder");
  tree["\xB9\xE9\xBE\xF7"] = "/";
  tree["\xB9\xE9\xBE\xF7/\xF0\x9F\x98\x80"] = "in folder";
  return tree;
}

std::vector<std::string> ProgramArgs(std::vector<std::string> head, const fs::path& src) {
  for (auto& e : fs::directory_iterator(src)) head.push_back(e.path().filename().string());
  return head;
}

// Runs the 7z program in a folder (names stay relative).
RunResult Run7zIn(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all);
}

class SevenZipInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = LoadLibrary();
    ASSERT_TRUE(lib_);
  }
  std::shared_ptr<sz::Library> lib_;
  TempDir dir_;
};

TEST_F(SevenZipInterop, NamesRoundTripByteForByteBothWays) {
  fs::path src = dir_ / "src";
  auto tree = MakeNameTree(src);
  std::set<std::string> names;
  for (const auto& [rel, content] : tree) names.insert(rel);

  // The 7z program's archive, read and extracted through the binding.
  fs::path byProgram = dir_ / "program.7z";
  auto made = Run7zIn(src, ProgramArgs({"7z", "a", "-bd", byProgram.string()}, src));
  ASSERT_EQ(made.exitCode, 0) << made.output;
  {
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(byProgram, std::nullopt).ok());
    std::set<std::string> listed;
    for (const auto& e : reader.Entries()) listed.insert(e.name);
    EXPECT_EQ(listed, names);
    auto r = reader.ExtractAll(dir_ / "out-program", {});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.writtenEntries.size(), kNames.size() + 1);
    EXPECT_EQ(Snapshot(dir_ / "out-program"), tree);
  }

  // Our archive, extracted by the 7z program and by the binding.
  fs::path byUs = dir_ / "ours.7z";
  auto w = sz::ArchiveWriter(lib_).Write(byUs, sz::CollectTree(src), {});
  ASSERT_TRUE(w.ok()) << w.message;
  fs::create_directories(dir_ / "out-7z");
  auto x = Run7zIn(dir_ / "out-7z", {"7z", "x", "-bd", byUs.string()});
  ASSERT_EQ(x.exitCode, 0) << x.output;
  EXPECT_EQ(Snapshot(dir_ / "out-7z"), tree);
  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(byUs, std::nullopt).ok());
  std::set<std::string> listed;
  for (const auto& e : reader.Entries()) listed.insert(e.name);
  EXPECT_EQ(listed, names);
  auto r = reader.ExtractAll(dir_ / "out-ours", {});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(Snapshot(dir_ / "out-ours"), tree);
}

TEST_F(SevenZipInterop, UnitsOfTheLibraryAreUtf16) {
  EXPECT_EQ(sz::Utf8ToWide("a\xF0\x9F\x98\x80\xEA\xB0\x80"), std::wstring({L'a', 0xD83D, 0xDE00, 0xAC00}));
  EXPECT_EQ(sz::WideToUtf8(std::wstring({0xD83D, 0xDE01, L'.'})), "\xF0\x9F\x98\x81.");
  // Bytes that are not UTF-8 travel as U+EF00 + byte, as the 7z program keeps them.
  EXPECT_EQ(sz::Utf8ToWide("\xB0\xA1" "a"), std::wstring({0xEFB0, 0xEFA1, L'a'}));
  EXPECT_EQ(sz::WideToUtf8(std::wstring({0xEFB0, 0xEFA1, L'a'})), "\xB0\xA1" "a");
  // A lone surrogate from an archive cannot be written as UTF-8.
  EXPECT_EQ(sz::WideToUtf8(std::wstring({0xD83D, L'x'})), "\xEF\xBF\xBDx");
}

TEST_F(SevenZipInterop, PasswordsAboveTheBasicPlaneOpenBothWays) {
  const std::string password = "pw \xF0\x9F\x98\x80 \xEB\xB9\x84\xEB\xB0\x80";  // "pw 😀 비밀"
  fs::path src = dir_ / "src";
  WriteFile(src / "ledger.txt", LedgerText(20000, 7));
  for (bool headers : {false, true}) {
    SCOPED_TRACE(headers ? "encrypted headers" : "plain headers");
    std::string tag = headers ? "he" : "plain";
    // Ours, opened by the 7z program.
    fs::path ours = dir_ / ("ours-" + tag + ".7z");
    sz::WriteOptions opt;
    opt.password = password;
    opt.compression.encryptHeaders = headers;
    ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(ours, sz::CollectTree(src), opt).ok());
    fs::create_directories(dir_ / ("x-" + tag));
    auto x = Run7zIn(dir_ / ("x-" + tag), {"7z", "x", "-bd", "-p" + password, ours.string()});
    ASSERT_EQ(x.exitCode, 0) << x.output;
    EXPECT_EQ(Snapshot(dir_ / ("x-" + tag)), Snapshot(src));
    // The 7z program's, opened by us.
    fs::path theirs = dir_ / ("theirs-" + tag + ".7z");
    std::vector<std::string> args = {"7z", "a", "-bd", "-p" + password};
    if (headers) args.push_back("-mhe=on");
    args.push_back(theirs.string());
    auto made = Run7zIn(src, ProgramArgs(args, src));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(theirs, password).ok());
    auto r = reader.ExtractAll(dir_ / ("r-" + tag), {});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(Snapshot(dir_ / ("r-" + tag)), Snapshot(src));
  }
}

// A restore unpacks a full archive, then an incremental one into the same folder: an entry of the
// incremental that fails leaves the file of the full archive as it was.
TEST_F(SevenZipInterop, FailedEntryLeavesTheFileItWouldReplace) {
  WriteFile(dir_ / "v1" / "ledger.txt", LedgerText(100000, 1));
  WriteFile(dir_ / "v2" / "ledger.txt", LedgerText(100000, 2));
  const std::string restored = ReadFile(dir_ / "v1" / "ledger.txt");
  struct Case {
    const char* name;
    std::string method;
    bool damage;
    std::optional<std::string> readPassword;
    sz::ArchiveStatus status;
  } cases[] = {
      {"damaged", "LZMA2", true, std::nullopt, sz::ArchiveStatus::DataError},
      {"wrong password, stored", "Copy", false, std::string("not-it"), sz::ArchiveStatus::WrongPassword},
      {"wrong password, packed", "LZMA2", false, std::string("not-it"), sz::ArchiveStatus::WrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_ / (std::string("out-") + c.name);
    fs::path full = dir_ / "full.7z";
    ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(full, sz::CollectTree(dir_ / "v1"), {}).ok());
    {
      sz::ArchiveReader reader(lib_);
      ASSERT_TRUE(reader.Open(full, std::nullopt).ok());
      ASSERT_TRUE(reader.ExtractAll(out, {}).ok());
    }
    fs::path incremental = dir_ / "incremental.7z";
    sz::WriteOptions opt;
    opt.compression.method = c.method;
    if (c.readPassword) opt.password = "the-password";
    ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(incremental, sz::CollectTree(dir_ / "v2"), opt).ok());
    if (c.damage) {
      std::string bytes = ReadFile(incremental);
      for (size_t i = 32 + 1000; i < 32 + 1064; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
      WriteFile(incremental, bytes);
    }
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(incremental, c.readPassword).ok());
    auto r = reader.ExtractAll(out, {});
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_TRUE(r.writtenEntries.empty());
    EXPECT_EQ(ReadFile(out / "ledger.txt"), restored);
    // No half-written file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    // Nor in a folder where the entry's file is new.
    fs::path fresh = dir_ / (std::string("fresh-") + c.name);
    EXPECT_EQ(reader.ExtractAll(fresh, {}).status, c.status);
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SevenZipInterop, UnixModesAreStoredAndRestoredWithoutSpecialBits) {
  fs::path src = dir_ / "src";
  struct Case {
    const char* name;
    mode_t mode;
    mode_t restored;
  } cases[] = {
      {"private.txt", 0600, 0600}, {"tool.sh", 0755, 0755},     {"group.txt", 0640, 0640},
      {"setuid", 04755, 0755},     {"setgid", 02750, 0750},     {"sticky-dir", 01777, 0777},
      {"private-dir", 0700, 0700},
  };
  for (const auto& c : cases) {
    fs::path p = src / c.name;
    if (std::string(c.name).find("-dir") != std::string::npos) {
      fs::create_directories(p);
      WriteFile(p / "inner.txt", "x");
      ::chmod((p / "inner.txt").c_str(), 0644);
    } else {
      WriteFile(p, std::string("data of ") + c.name);
    }
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    ASSERT_EQ(ModeOf(p), c.mode);
  }
  fs::path ours = dir_ / "ours.7z";
  ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(ours, sz::CollectTree(src), {}).ok());
  fs::path theirs = dir_ / "theirs.7z";
  auto made = Run7zIn(src, ProgramArgs({"7z", "a", "-bd", theirs.string()}, src));
  ASSERT_EQ(made.exitCode, 0) << made.output;

  // Stored as the 7z program stores them: the Unix extension bit and the mode in the high half.
  std::map<std::string, uint32_t> stored, storedByProgram;
  for (auto [archive, into] : {std::pair{ours, &stored}, std::pair{theirs, &storedByProgram}}) {
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
    for (const auto& e : reader.Entries()) (*into)[e.name] = e.attributes.value_or(0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stored.count(c.name));
    EXPECT_EQ(stored[c.name] & 0x8000u, 0x8000u);
    EXPECT_EQ(stored[c.name] >> 16, storedByProgram[c.name] >> 16);
    EXPECT_EQ((stored[c.name] >> 16) & 07777, c.mode);
  }

  for (const auto& archive : {ours, theirs}) {
    SCOPED_TRACE(archive.filename().string());
    fs::path out = dir_ / ("out-" + archive.stem().string());
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
    auto r = reader.ExtractAll(out, {});
    ASSERT_TRUE(r.ok()) << r.message;
    for (const auto& c : cases) EXPECT_EQ(ModeOf(out / c.name), c.restored) << c.name;
    EXPECT_EQ(ReadFile(out / "private-dir" / "inner.txt"), "x");
  }
  // Our archive through the 7z program keeps the modes too.
  fs::create_directories(dir_ / "x");
  auto x = Run7zIn(dir_ / "x", {"7z", "x", "-bd", ours.string()});
  ASSERT_EQ(x.exitCode, 0) << x.output;
  for (const char* name : {"private.txt", "tool.sh", "group.txt"}) {
    EXPECT_EQ(ModeOf(dir_ / "x" / name), ModeOf(src / name)) << name;
  }
}

}  // namespace
