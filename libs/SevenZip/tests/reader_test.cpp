// Archives made by the 7z program (and crafted ones) read through the binding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>

#include "libs/SevenZip/tests/TestUtil.h"

namespace {

using namespace sztest;

const std::string kPassword = "Restore-pw!42";

class SevenZipReader : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = LoadLibrary();
    ASSERT_TRUE(lib_);
    src_ = dir_ / "src";
    MakeSampleTree(src_);
    // An x86 program, so that the branch filter has something to convert.
    fs::copy_file("/usr/lib/p7zip/7zr", src_ / "docs" / "tool.bin");
  }

  // Makes an archive of src with the 7z program; the switches choose method and encryption.
  fs::path Make7z(const std::string& name, const std::vector<std::string>& switches) {
    fs::path archive = dir_ / name;
    std::vector<std::string> args = {"7z", "a", "-bd", archive.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    for (auto& e : fs::directory_iterator(src_)) args.push_back(e.path().string());
    auto r = RunProgram(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return archive;
  }

  std::shared_ptr<sz::Library> lib_;
  TempDir dir_;
  fs::path src_;
};

TEST_F(SevenZipReader, ArchivesOfThe7zProgramExtractByteIdentical) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    bool password;
  } cases[] = {
      {"lzma", {"-m0=LZMA", "-p" + kPassword}, true},
      {"lzma-he", {"-m0=LZMA", "-mhe=on", "-p" + kPassword}, true},
      {"lzma2", {"-m0=LZMA2", "-mmt=2", "-p" + kPassword}, true},
      {"lzma2-he", {"-m0=LZMA2", "-mhe=on", "-p" + kPassword}, true},
      {"bcj-lzma", {"-m0=BCJ", "-m1=LZMA", "-p" + kPassword}, true},
      {"bcj-lzma-he", {"-m0=BCJ", "-m1=LZMA", "-mhe=on", "-p" + kPassword}, true},
      {"lzma2-plain", {"-m0=LZMA2"}, false},
  };
  auto expected = Snapshot(src_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = Make7z(std::string(c.name) + ".7z", c.switches);
    sz::ArchiveReader reader(lib_);
    auto open = reader.Open(archive, c.password ? std::optional<std::string>(kPassword) : std::nullopt);
    ASSERT_TRUE(open.ok()) << open.message;
    EXPECT_EQ(reader.Entries().size(), expected.size());
    fs::path out = dir_ / (std::string("out-") + c.name);
    auto r = reader.ExtractAll(out, {});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(Snapshot(out), expected);
    // Every file written is listed once, with its full path below the target.
    std::set<fs::path> files;
    for (const auto& [rel, content] : expected)
      if (content != "/") files.insert(out / rel);
    auto written = reader.WrittenPaths(out, r);
    EXPECT_EQ(std::set<fs::path>(written.begin(), written.end()), files);
    EXPECT_EQ(written.size(), files.size());
  }
}

TEST_F(SevenZipReader, WrongPasswordIsReportedAsWrongPassword) {
  fs::path plainHeaders = Make7z("p.7z", {"-m0=LZMA2", "-p" + kPassword});
  fs::path encHeaders = Make7z("h.7z", {"-m0=LZMA2", "-mhe=on", "-p" + kPassword});
  struct Case {
    const char* name;
    fs::path archive;
    std::optional<std::string> password;
  } cases[] = {
      {"data, wrong", plainHeaders, std::string("wrong")},
      {"data, upper case", plainHeaders, std::string("RESTORE-PW!42")},
      {"data, none", plainHeaders, std::nullopt},
      {"headers, wrong", encHeaders, std::string("wrong")},
      {"headers, none", encHeaders, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sz::ArchiveReader reader(lib_);
    auto open = reader.Open(c.archive, c.password);
    sz::ArchiveResult r = open;
    if (open.ok()) r = reader.ExtractAll(dir_ / "wp", {});
    EXPECT_EQ(r.status, sz::ArchiveStatus::WrongPassword) << sz::StatusName(r.status) << ": " << r.message;
  }
  // Nothing damaged is left behind, and a second attempt with the right password succeeds.
  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(plainHeaders, std::string("wrong")).ok());
  fs::path out = dir_ / "second";
  EXPECT_EQ(reader.ExtractAll(out, {}).status, sz::ArchiveStatus::WrongPassword);
  auto expected = Snapshot(src_);
  for (auto& [name, content] : Snapshot(out)) EXPECT_EQ(content, expected[name]) << name << " left behind damaged";
  reader.SetPassword(kPassword);
  auto r = reader.ExtractAll(out, {});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(Snapshot(out), Snapshot(src_));
}

TEST_F(SevenZipReader, DamagedArchiveIsNotAWrongPassword) {
  fs::path archive = Make7z("d.7z", {"-m0=LZMA2"});
  std::string bytes = ReadFile(archive);
  std::string data = bytes;
  for (size_t i = 2000; i < 2200; ++i) data[i] = static_cast<char>(data[i] ^ 0x5A);
  WriteFile(dir_ / "data.7z", data);
  std::string header = bytes;
  for (size_t i = bytes.size() - 60; i < bytes.size(); ++i) header[i] = static_cast<char>(header[i] ^ 0x5A);
  WriteFile(dir_ / "header.7z", header);
  WriteFile(dir_ / "junk.7z", RandomBytes(5000, 9));

  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(dir_ / "data.7z", std::nullopt).ok());
  auto r = reader.ExtractAll(dir_ / "dmg", {});
  EXPECT_EQ(r.status, sz::ArchiveStatus::DataError) << sz::StatusName(r.status) << ": " << r.message;
  EXPECT_FALSE(r.damagedEntries.empty());
  for (const char* name : {"header.7z", "junk.7z"}) {
    auto o = reader.Open(dir_ / name, kPassword);
    EXPECT_EQ(o.status, sz::ArchiveStatus::CannotOpen) << name << ": " << o.message;
  }
  EXPECT_EQ(reader.Open(dir_ / "missing.7z", std::nullopt).status, sz::ArchiveStatus::CannotOpen);
}

// An encrypted archive damaged after the password has shown itself right (headers decrypted, or an
// earlier encrypted entry passed its check) is damaged, not opened with a wrong password.
TEST_F(SevenZipReader, DamageInAnEncryptedArchiveIsNotAWrongPassword) {
  fs::path two = dir_ / "two";
  WriteFile(two / "a.txt", LedgerText(300000, 21));
  WriteFile(two / "b.txt", LedgerText(300000, 22));
  struct Case {
    const char* name;
    std::vector<std::string> switches;
    const char* damaged;  // the entry whose data is changed
  } cases[] = {
      {"plain-headers", {}, "b.txt"},          // a.txt passes first and proves the password
      {"encrypted-headers", {"-mhe=on"}, "a.txt"},  // the headers prove it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = dir_ / (std::string(c.name) + ".7z");
    std::vector<std::string> args = {"7z", "a", "-bd", "-ms=off", "-m0=LZMA2", "-p" + kPassword};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    args.insert(args.end(), {archive.string(), (two / "a.txt").string(), (two / "b.txt").string()});
    auto made = RunProgram(args);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // Non-solid: the packed data of each file follows the 32-byte start header in entry order.
    uint64_t offset = 32, packed = 0;
    {
      sz::ArchiveReader probe(lib_);
      ASSERT_TRUE(probe.Open(archive, kPassword).ok());
      ASSERT_EQ(probe.Entries().size(), 2u);
      for (const auto& e : probe.Entries()) {
        if (e.name == c.damaged) {
          packed = e.packedSize;
          break;
        }
        offset += e.packedSize;
      }
    }
    ASSERT_GT(packed, 1000u);
    std::string bytes = ReadFile(archive);
    for (uint64_t i = offset + packed / 2; i < offset + packed / 2 + 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    fs::path damaged = dir_ / (std::string("damaged-") + c.name + ".7z");
    WriteFile(damaged, bytes);

    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(damaged, kPassword).ok());
    fs::path out = dir_ / (std::string("out-") + c.name);
    auto r = reader.ExtractAll(out, {});
    EXPECT_EQ(r.status, sz::ArchiveStatus::DataError) << sz::StatusName(r.status) << ": " << r.message;
    EXPECT_EQ(r.damagedEntries, std::vector<std::string>{c.damaged});
    EXPECT_FALSE(fs::exists(out / c.damaged));  // nothing that looks complete
    std::string good = std::string(c.damaged) == "a.txt" ? "b.txt" : "a.txt";
    EXPECT_EQ(ReadFile(out / good), ReadFile(two / good));
    EXPECT_EQ(reader.WrittenPaths(out, r), std::vector<fs::path>{out / good});

    // The same damaged archive with a wrong password is still a wrong password.
    sz::ArchiveReader wrong(lib_);
    auto open = wrong.Open(damaged, std::string("wrong"));
    sz::ArchiveResult w = open;
    if (open.ok()) w = wrong.ExtractAll(dir_ / (std::string("wrong-") + c.name), {});
    EXPECT_EQ(w.status, sz::ArchiveStatus::WrongPassword) << sz::StatusName(w.status) << ": " << w.message;
    // A password changed after the headers were opened proves nothing.
    if (!c.switches.empty()) {
      sz::ArchiveReader changed(lib_);
      ASSERT_TRUE(changed.Open(archive, kPassword).ok());
      changed.SetPassword(std::string("wrong"));
      auto x = changed.ExtractAll(dir_ / "changed", {});
      EXPECT_EQ(x.status, sz::ArchiveStatus::WrongPassword) << sz::StatusName(x.status) << ": " << x.message;
    }
  }
}

// A damaged entry of the same name as an earlier one leaves the earlier file in place and listed.
TEST_F(SevenZipReader, DamagedEntryNeverReplacesAnEarlierOne) {
  WriteFile(dir_ / "first.txt", LedgerText(100000, 31));
  WriteFile(dir_ / "second.txt", LedgerText(100000, 32));
  auto first = *sz::ItemFromPath(dir_ / "first.txt", "dup.txt");
  auto second = *sz::ItemFromPath(dir_ / "second.txt", "dup.txt");
  auto other = *sz::ItemFromPath(dir_ / "first.txt", "other.txt");
  sz::WriteOptions opt;
  opt.compression.solid = false;
  fs::path archive = dir_ / "dup.7z";
  ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(archive, {first, other, second}, opt).ok());
  uint64_t offset = 32;
  {
    sz::ArchiveReader probe(lib_);
    ASSERT_TRUE(probe.Open(archive, std::nullopt).ok());
    ASSERT_EQ(probe.Entries().size(), 3u);
    // The library may order the entries; their data follows in entry order. Damage the later dup.txt.
    int dups = 0;
    for (const auto& e : probe.Entries()) {
      if (e.name == "dup.txt" && ++dups == 2) {
        offset += e.packedSize / 2;
        break;
      }
      offset += e.packedSize;
    }
    ASSERT_EQ(dups, 2);
  }
  std::string bytes = ReadFile(archive);
  for (uint64_t i = offset; i < offset + 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  WriteFile(archive, bytes);

  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
  fs::path out = dir_ / "out-dup";
  auto r = reader.ExtractAll(out, {});
  EXPECT_EQ(r.status, sz::ArchiveStatus::DataError) << r.message;
  EXPECT_EQ(ReadFile(out / "dup.txt"), ReadFile(dir_ / "first.txt"));
  auto written = reader.WrittenPaths(out, r);
  EXPECT_EQ(std::set<fs::path>(written.begin(), written.end()), (std::set<fs::path>{out / "dup.txt", out / "other.txt"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

// Entries named with ".." or an absolute path are never written outside the target folder.
TEST_F(SevenZipReader, EntriesLeavingTheTargetAreRefused) {
  fs::path payload = dir_ / "payload.txt";
  WriteFile(payload, "evil");
  const std::string absName = (dir_ / "abs-evil.txt").string();  // absolute, inside the temp folder
  std::vector<sz::ArchiveItem> items;
  for (std::string name : {"../evil.txt", "a/../../evil2.txt", "..\\evil3.txt", absName.c_str(), "ok/fine.txt",
                           "link/through.txt"}) {
    auto item = sz::ItemFromPath(payload, "x");
    item->name = name;  // raw name, bypassing the writer's normalisation
    items.push_back(*item);
  }
  // Written through the update callback itself, so that the names reach the archive unchanged.
  fs::path archive = dir_ / "evil.7z";
  {
    auto out = lib_->CreateOutArchive7z();
    ASSERT_TRUE(out);
    auto cb = sz::MakeObject<sz::UpdateCallback>(lib_, items, sz::UpdateCallback::Settings{});
    auto file = sz::OutFileStream::Create(archive);
    ASSERT_TRUE(file);
    ASSERT_EQ(out->UpdateItems(file.Get(), cb->ItemCount(), cb.Get()), sz::S_OK);
    ASSERT_EQ(file->Close(), sz::S_OK);
  }
  // And one made by the 7z program with a full path (-spf).
  fs::path spf = dir_ / "spf.7z";
  WriteFile(dir_ / "abs2-evil.txt", "evil");
  auto made = RunProgram({"7z", "a", "-bd", "-spf", spf.string(), (dir_ / "abs2-evil.txt").string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  fs::remove(dir_ / "abs2-evil.txt");

  fs::path target = dir_ / "t" / "out";
  fs::create_directories(dir_ / "outside");
  fs::create_directories(target);
  fs::create_directory_symlink(dir_ / "outside", target / "link");  // a link planted in the target

  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
  std::set<std::string> stored;
  for (const auto& e : reader.Entries()) stored.insert(e.name);
  EXPECT_TRUE(stored.count("../evil.txt")) << "the library changed the name; the test proves nothing";
  auto r = reader.ExtractAll(target, {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.refusedEntries.size(), 4u);
  EXPECT_EQ(ReadFile(target / "ok" / "fine.txt"), "evil");

  sz::ArchiveReader reader2(lib_);
  ASSERT_TRUE(reader2.Open(spf, std::nullopt).ok());
  ASSERT_EQ(reader2.Entries().size(), 1u);
  EXPECT_EQ(reader2.Entries()[0].name.front(), '/') << reader2.Entries()[0].name;
  auto r2 = reader2.ExtractAll(target, {});
  EXPECT_EQ(r2.status, sz::ArchiveStatus::UnsafeEntry) << r2.message;

  // Nothing landed outside the target.
  EXPECT_FALSE(fs::exists(dir_ / "t" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "evil2.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "t" / "evil3.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "abs-evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "abs2-evil.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  for (auto& e : fs::recursive_directory_iterator(dir_.Path())) {
    if (e.path().filename().string().find("evil") != std::string::npos) {
      EXPECT_TRUE(e.path().string().rfind(target.string(), 0) == 0 || e.path() == archive) << e.path();
    }
  }
}

// An entry stored as a symbolic link is written as a plain file, never as a link, and a link planted
// in the target where a file goes is replaced, not written through.
TEST_F(SevenZipReader, LinksNeverLeadOutOfTheTarget) {
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "victim.txt", "untouched");
  fs::path links = dir_ / "links";
  fs::create_directories(links);
  fs::create_directory_symlink("../outside", links / "lnk");
  fs::create_symlink(outside / "victim.txt", links / "pw");
  fs::path byProgram = dir_ / "links.7z";
  auto made = RunProgram({"7z", "a", "-bd", "-snl", byProgram.string(), (links / "lnk").string(),
                          (links / "pw").string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  // A link entry followed by an entry below it, written through the update callback.
  WriteFile(dir_ / "link-text", "../outside");
  WriteFile(dir_ / "payload", "evil");
  auto linkItem = *sz::ItemFromPath(dir_ / "link-text", "lnk");
  linkItem.attributes = sz::FILE_ATTRIBUTE_ARCHIVE | 0x8000u | (0120777u << 16);  // a Unix link
  auto through = *sz::ItemFromPath(dir_ / "payload", "lnk/evil.txt");
  fs::path crafted = dir_ / "crafted.7z";
  {
    auto out = lib_->CreateOutArchive7z();
    ASSERT_TRUE(out);
    auto cb = sz::MakeObject<sz::UpdateCallback>(lib_, std::vector<sz::ArchiveItem>{linkItem, through},
                                                 sz::UpdateCallback::Settings{});
    auto file = sz::OutFileStream::Create(crafted);
    ASSERT_TRUE(file);
    ASSERT_EQ(out->UpdateItems(file.Get(), cb->ItemCount(), cb.Get()), sz::S_OK);
    ASSERT_EQ(file->Close(), sz::S_OK);
  }
  auto listed = RunProgram({"7z", "l", "-slt", crafted.string()});
  EXPECT_NE(listed.output.find("lrwxrwxrwx"), std::string::npos) << listed.output;

  for (const fs::path& archive : {byProgram, crafted}) {
    SCOPED_TRACE(archive.filename().string());
    fs::path target = dir_ / ("out-" + archive.stem().string());
    fs::create_directories(target);
    if (archive == byProgram) fs::create_symlink(outside / "victim.txt", target / "pw");  // where a file goes
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
    auto r = reader.ExtractAll(target, {});
    for (auto& e : fs::recursive_directory_iterator(target)) EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "lnk")));
    EXPECT_EQ(ReadFile(outside / "victim.txt"), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    if (archive == byProgram) {
      EXPECT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(ReadFile(target / "lnk"), "../outside");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "pw")));
    } else {
      EXPECT_FALSE(r.ok());  // lnk/evil.txt has no folder to go to
      EXPECT_FALSE(fs::exists(outside / "evil.txt"));
    }
  }
}

TEST(SevenZipNames, SafeEntryComponents) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {{"a/b.txt", true},      {"a\\b\\c", true},  {"./a", false},      {"a//b", true},
               {"../a", false},        {"a/../b", false},  {"a/..", false},    {"/etc/passwd", false},
               {"\\\\server\\x", false}, {"C:\\x", false}, {"C:x", false},     {"", false},
               {"..", false},          {".", false},       {"한글/파일", true}};
  for (const auto& c : cases) EXPECT_EQ(sz::SafeEntryComponents(c.name).has_value(), c.safe) << c.name;
  EXPECT_EQ(*sz::SafeEntryComponents("a//b\\c/"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SevenZipReader, ExtractionCanBeCancelled) {
  WriteFile(src_ / "bulk.txt", LedgerText(24 << 20, 11));
  fs::path archive = Make7z("c.7z", {"-m0=LZMA2", "-mx=1", "-p" + kPassword});
  std::atomic<bool> cancel{false};
  sz::ExtractOptions opt;
  opt.progress.cancel = &cancel;
  opt.progress.onProgress = [&](uint64_t done, uint64_t) {
    if (done > (1u << 20)) cancel.store(true);
  };
  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(archive, kPassword).ok());
  auto r = reader.ExtractAll(dir_ / "cx", opt);
  EXPECT_EQ(r.status, sz::ArchiveStatus::Cancelled) << r.message;
  EXPECT_EQ(r.hr, sz::E_ABORT);
  // No file is left half-written.
  auto expected = Snapshot(src_);
  auto got = Snapshot(dir_ / "cx");
  EXPECT_LT(got.size(), expected.size());
  for (auto& [name, content] : got) EXPECT_EQ(content, expected[name]) << name;
}

// Entry times from the last representable year (30828) on restore as that moment, never as a
// wrapped or earlier date; the conversion itself is the same clamp.
TEST_F(SevenZipReader, EntryTimesPastTheLastYearAreClamped) {
  WriteFile(dir_ / "data.txt", "ledger");
  struct Case {
    const char* name;
    uint64_t value;
  };
  const uint64_t kLast = static_cast<uint64_t>(INT64_MAX);
  const std::vector<Case> cases = {{"last.txt", kLast},
                                   {"next.txt", kLast + 1},
                                   {"middle.txt", kLast + (kLast / 2)},
                                   {"max.txt", UINT64_MAX}};
  int64_t lastSeconds = 0;
  uint32_t lastNs = 0;
  sz::FileTimeToUnix(sz::FILETIME{static_cast<uint32_t>(kLast), static_cast<uint32_t>(kLast >> 32)}, &lastSeconds,
                     &lastNs);
  EXPECT_GT(lastSeconds, int64_t{900000000000});  // past the year 30000
  std::vector<sz::ArchiveItem> items;
  for (const auto& c : cases) {
    sz::FILETIME ft{static_cast<uint32_t>(c.value), static_cast<uint32_t>(c.value >> 32)};
    int64_t s = 0;
    uint32_t ns = 0;
    sz::FileTimeToUnix(ft, &s, &ns);
    EXPECT_EQ(s, lastSeconds) << c.name;
    EXPECT_EQ(ns, lastNs) << c.name;
    auto item = *sz::ItemFromPath(dir_ / "data.txt", c.name);
    item.mtime = ft;
    items.push_back(item);
  }
  fs::path archive = dir_ / "times.7z";
  ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(archive, items, {}).ok());
  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
  fs::path out = dir_ / "out-times";
  auto r = reader.ExtractAll(out, {});
  ASSERT_TRUE(r.ok()) << r.message;
  // The file system keeps what it can of that moment: in any case a date far ahead, not one
  // before the entry's.
  constexpr int64_t kYear2100 = 4102444800;  // 2100-01-01 00:00:00 UTC
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFile(out / c.name), "ledger") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((out / c.name).c_str(), &st), 0) << c.name;
    EXPECT_GT(static_cast<int64_t>(st.st_mtim.tv_sec), kYear2100) << c.name;
  }
}

}  // namespace
