// Archives written through the binding, checked with the 7z program and read back.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "libs/SevenZip/tests/TestUtil.h"

namespace {

using namespace sztest;

// "YYYY-MM-DD HH:MM:SS.fffffff" in UTC, as `7z l -slt` prints times.
std::string SltTime(sz::FILETIME ft) {
  // The raw value counts units of 100 ns, so its remainder modulo 10000000 is the seven-digit
  // fraction. The whole seconds come from FileTimeToUnix instead.
  uint64_t v = sz::FileTimeValue(ft);
  int64_t s;
  uint32_t ns;
  sz::FileTimeToUnix(ft, &s, &ns);
  time_t t = static_cast<time_t>(s);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%07u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(v % 10000000));
  return buf;
}

// Item blocks of `7z l -slt`: path -> field -> value.
std::map<std::string, std::map<std::string, std::string>> ParseSlt(const std::string& out) {
  std::map<std::string, std::map<std::string, std::string>> items;
  // The text above the dashes describes the archive as a whole in the same "key = value" form, so
  // it must be skipped or it would be taken for an item.
  size_t start = out.find("----------\n");
  // Without the dashes the map stays empty, and the caller's count check reports it along with the
  // program's output.
  if (start == std::string::npos) return items;
  // 11 is the length of the separator: ten dashes and the line break.
  std::istringstream in(out.substr(start + 11));
  std::string line, path;
  std::map<std::string, std::string> cur;
  // Stores the block read so far and starts a new one. Without a path nothing is stored, so
  // several blank lines in a row do no harm.
  auto flush = [&] {
    if (!path.empty()) items[path] = cur;
    path.clear();
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    // Splits at the first " = " only, so "Path = a = b.txt" yields the key "Path" and the value "a
    // = b.txt". Lines without the separator are ignored.
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Path") path = value;
    cur[key] = value;
  }
  // The last block may end with the text rather than with a blank line.
  flush();
  return items;
}

const std::string kPassword = "Vault-pw#2024";

// Gives each test a loaded library and a fresh temporary folder with the sample tree in src. A
// failed assertion in SetUp keeps the test body from running, so tests use lib_ without checking
// it.
class SevenZipWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = LoadLibrary();
    ASSERT_TRUE(lib_);
    MakeSampleTree(dir_ / "src");
  }
  std::shared_ptr<sz::Library> lib_;
  TempDir dir_;
};

// Writes the sample tree with and without encrypted headers, then checks each archive three ways:
// the 7z program tests it, its listing is compared field by field with the items, and the binding
// extracts it again.
TEST_F(SevenZipWriter, TreeWithKoreanNamesIsAcceptedAndListedBy7z) {
  struct Case {
    const char* name;
    bool encryptHeaders;
  } cases[] = {{"plain-headers", false}, {"encrypted-headers", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = sz::CollectTree(dir_ / "src");
    // The number follows from what MakeSampleTree creates and must change along with it.
    ASSERT_EQ(items.size(), 11u);
    fs::path archive = dir_ / (std::string(c.name) + ".7z");
    sz::WriteOptions opt;
    opt.password = kPassword;
    opt.compression.encryptHeaders = c.encryptHeaders;
    // Needed for the "Created" field compared below.
    opt.compression.storeCreationTime = true;
    auto r = sz::ArchiveWriter(lib_).Write(archive, items, opt);
    ASSERT_TRUE(r.ok()) << r.message;

    auto test = RunProgram({"7z", "t", "-p" + kPassword, archive.string()});
    EXPECT_EQ(test.exitCode, 0) << test.output;
    EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;

    auto list = RunProgram({"7z", "l", "-slt", "-p" + kPassword, archive.string()});
    ASSERT_EQ(list.exitCode, 0) << list.output;
    auto listed = ParseSlt(list.output);
    // Equal counts rule out extra entries, and the loop below finds each item by name, so together
    // they show that the two sets match.
    EXPECT_EQ(listed.size(), items.size()) << list.output;
    for (const auto& item : items) {
      SCOPED_TRACE(item.name);
      auto it = listed.find(item.name);
      ASSERT_NE(it, listed.end()) << list.output;
      // Looking up a field that was not listed gives an empty string, so the comparison fails
      // instead of throwing.
      auto& f = it->second;
      EXPECT_EQ(f["Size"], std::to_string(item.size));
      EXPECT_EQ(f["Modified"], SltTime(item.mtime));
      EXPECT_EQ(f["Created"], SltTime(item.ctime));
      // Only the first letter is compared, since more attribute text can follow it.
      EXPECT_EQ(f["Attributes"].substr(0, 1), item.IsDir() ? "D" : "A");
      // Folders and empty files have no packed data, so there is nothing in them to encrypt.
      if (!item.IsDir() && item.size > 0) {
        EXPECT_EQ(f["Encrypted"], "+");
      }
    }

    // A wrong password is refused by the program.
    auto wrong = RunProgram({"7z", "t", "-pnot-the-password", archive.string()});
    EXPECT_NE(wrong.exitCode, 0) << wrong.output;
    EXPECT_NE(wrong.output.find("Wrong password"), std::string::npos) << wrong.output;

    // And the binding reads back the same tree.
    sz::ArchiveReader reader(lib_);
    auto open = reader.Open(archive, kPassword);
    ASSERT_TRUE(open.ok()) << open.message;
    auto ex = reader.ExtractAll(dir_ / (std::string("out-") + c.name), {});
    ASSERT_TRUE(ex.ok()) << ex.message;
    EXPECT_EQ(Snapshot(dir_ / (std::string("out-") + c.name)), Snapshot(dir_ / "src"));
  }
}

// Runs several methods with a password outside ASCII, so the writer and the reader must turn it
// into the same wide text. Contents and times are compared after extraction.
TEST_F(SevenZipWriter, KoreanPasswordAndMethodsRoundTripThroughTheBinding) {
  struct Case {
    const char* method;
    int level;
    // The last case names no method and passes -1 and 0 for level and threads; the writer must
    // accept these as well.
    uint32_t threads;
  } cases[] = {{"LZMA2", 1, 2}, {"LZMA", 5, 1}, {"PPMd", 3, 1}, {"", -1, 0}};
  auto items = sz::CollectTree(dir_ / "src");
  const std::string password = "회계 비밀번호 ✓";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fs::path archive = dir_ / (std::string("m-") + c.method + ".7z");
    sz::WriteOptions opt;
    opt.password = password;
    opt.compression.method = c.method;
    opt.compression.level = c.level;
    opt.compression.threads = c.threads;
    auto r = sz::ArchiveWriter(lib_).Write(archive, items, opt);
    ASSERT_TRUE(r.ok()) << r.message;
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(archive, password).ok());
    fs::path out = dir_ / (std::string("out-m-") + c.method);
    auto ex = reader.ExtractAll(out, {});
    ASSERT_TRUE(ex.ok()) << ex.message;
    EXPECT_EQ(Snapshot(out), Snapshot(dir_ / "src"));
    // Times come back as written.
    for (const auto& e : reader.Entries()) {
      // Matched by name, because the library may store entries in a different order from the
      // items.
      auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.name == e.name; });
      ASSERT_NE(it, items.end()) << e.name;
      ASSERT_TRUE(e.mtime.has_value());
      EXPECT_EQ(sz::FileTimeValue(*e.mtime), sz::FileTimeValue(it->mtime)) << e.name;
      if (!e.isDir) {
        // The source's time minus the extracted one is what the archive cut off. A source time
        // ending in .123456789 returns as .123456700, a difference of 89 ns; a negative difference
        // would mean a time was rounded up.
        auto diff = fs::last_write_time(dir_ / "src" / e.name) - fs::last_write_time(out / e.name);
        EXPECT_GE(diff.count(), 0) << e.name;  // 100 ns resolution in the archive
        EXPECT_LT(diff, std::chrono::nanoseconds(100)) << e.name;
      }
    }
  }
}

// The leading backslash disappears and the others become slashes, so the stored name is relative
// and splits into folders.
TEST_F(SevenZipWriter, BackslashNamesAreStoredWithSlashes) {
  auto item = sz::ItemFromPath(dir_ / "src" / "docs" / "readme.txt", "\\HollinDB\\Ledgera\\0001\\readme.txt");
  ASSERT_TRUE(item);
  fs::path archive = dir_ / "bs.7z";
  ASSERT_TRUE(sz::ArchiveWriter(lib_).Write(archive, {*item}, {}).ok());
  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(archive, std::nullopt).ok());
  ASSERT_EQ(reader.Entries().size(), 1u);
  EXPECT_EQ(reader.Entries()[0].name, "HollinDB/Ledgera/0001/readme.txt");
}

TEST_F(SevenZipWriter, UnreadableFileIsReportedAndTheArchiveIsNotKept) {
  auto items = sz::CollectTree(dir_ / "src");
  // Copying a real item provides valid times. Attributes and size are then set explicitly, because
  // the copied item may be a folder.
  sz::ArchiveItem ghost = items.back();
  ghost.name = "ghost.txt";
  ghost.source = dir_ / "src" / "vanished.txt";
  ghost.attributes = sz::FILE_ATTRIBUTE_ARCHIVE;
  // Must not be zero, or the library would never ask for the stream and the missing file would go
  // unnoticed.
  ghost.size = 10;
  items.push_back(ghost);
  fs::path archive = dir_ / "partial.7z";
  auto r = sz::ArchiveWriter(lib_).Write(archive, items, {});
  // The status comes from the writer's own list of failed files, since the library's result is a
  // success. The finished archive is removed for the same reason.
  EXPECT_EQ(r.status, sz::ArchiveStatus::UnreadableFiles) << r.message;
  EXPECT_EQ(r.hr, sz::S_OK);  // the library itself went on past the file
  ASSERT_EQ(r.failedFiles.size(), 1u);
  EXPECT_EQ(r.failedFiles[0].path, ghost.source.string());
  EXPECT_EQ(r.failedFiles[0].error, ENOENT);
  EXPECT_FALSE(fs::exists(archive));
}

// The open seam refuses chosen paths as if they could not be opened: the source and its copy.
TEST_F(SevenZipWriter, OpenCheckFailsChosenOpensLikeALockedFile) {
  WriteFile(dir_ / "held.txt", "held by another program");
  WriteFile(dir_ / "copy.txt", "the copy");
  auto held = *sz::ItemFromPath(dir_ / "held.txt", "held.txt");
  for (bool copyRefused : {false, true}) {
    SCOPED_TRACE(copyRefused ? "copy refused too" : "copy opens");
    std::vector<std::string> checked;
    sz::WriteOptions opt;
    opt.password = kPassword;
    // The check gets each path before it is opened and answers 0 to allow it or an errno to refuse
    // it. The conditional applies to the whole "or" expression, so either refusal gives EBUSY.
    opt.sources.openCheck = [&](const fs::path& p) {
      checked.push_back(p.filename().string());
      return p.filename() == "held.txt" || (copyRefused && p.filename() == "copy.txt") ? EBUSY : 0;
    };
    // Called with the error of the failed open; the path it returns is read in place of the
    // source.
    opt.sources.copyAside = [&](const sz::ArchiveItem&, const fs::path&, int err) -> std::optional<fs::path> {
      EXPECT_EQ(err, EBUSY);
      return dir_ / "copy.txt";
    };
    fs::path archive = dir_ / "seam.7z";
    auto r = sz::ArchiveWriter(lib_).Write(archive, {held}, opt);
    // The source is tried once and then its copy once, in that order and with no further attempts.
    EXPECT_EQ(checked, (std::vector<std::string>{"held.txt", "copy.txt"}));
    if (copyRefused) {
      EXPECT_EQ(r.status, sz::ArchiveStatus::UnreadableFiles);
      ASSERT_EQ(r.failedFiles.size(), 1u);
      EXPECT_EQ(r.failedFiles[0].error, EBUSY);
      // With the copy refused too, there is no archive to read back.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message;
    sz::ArchiveReader reader(lib_);
    ASSERT_TRUE(reader.Open(archive, kPassword).ok());
    ASSERT_TRUE(reader.ExtractAll(dir_ / "out-seam", {}).ok());
    // The entry keeps the item's name but holds the copy's content. The copy has 8 bytes and the
    // source had 23, so the size noted in the item does not limit what is stored.
    EXPECT_EQ(ReadFile(dir_ / "out-seam" / "held.txt"), "the copy");
  }
}

// The engine reads some files from a prepared copy and copies a file that cannot be opened aside.
TEST_F(SevenZipWriter, SourceHooksChooseWhatIsReadAndCopyAside) {
  // Adds two items whose sources do not exist to the sample tree. One gets a usable copy and the
  // other a copy that is missing too, so the first write must fail and the second, without the
  // lost item, must succeed.
  auto items = sz::CollectTree(dir_ / "src");
  WriteFile(dir_ / "prepared.txt", "prepared copy");
  WriteFile(dir_ / "aside.txt", "copied aside");
  // Not empty: the library never asks for the stream of an empty file.
  auto locked = *sz::ItemFromPath(dir_ / "src" / "docs" / "readme.txt", "locked.dat");
  locked.source = dir_ / "src" / "locked.dat";  // cannot be opened
  auto lost = locked;
  lost.name = "lost.dat";
  lost.source = dir_ / "src" / "lost.dat";
  items.push_back(locked);
  items.push_back(lost);

  // Guards the records the hooks fill, so that these may be called from a thread other than the
  // test's.
  std::mutex mu;
  std::vector<std::string> asideCalls;
  sz::WriteOptions opt;
  opt.password = kPassword;
  // Returns the path to read for an item. Returning the item's own source changes nothing, and a
  // throw has the same effect: that file is still read from its source, as the content checks at
  // the end show.
  opt.sources.prepare = [&](const sz::ArchiveItem& item) -> fs::path {
    if (item.name == "docs/readme.txt") return dir_ / "prepared.txt";
    if (item.name == "회계자료/세금계산서/영수증.csv") throw std::runtime_error("no copy");  // falls back
    return item.source;
  };
  // For lost.dat this names a file that does not exist, so opening the copy fails as well and the
  // item ends up among the failed files.
  opt.sources.copyAside = [&](const sz::ArchiveItem& item, const fs::path& path, int err) -> std::optional<fs::path> {
    std::lock_guard lock(mu);
    asideCalls.push_back(item.name + " " + path.filename().string() + " " + std::to_string(err));
    if (item.name == "locked.dat") return dir_ / "aside.txt";
    return dir_ / "no-copy.txt";
  };
  fs::path archive = dir_ / "hooks.7z";
  auto r = sz::ArchiveWriter(lib_).Write(archive, items, opt);
  EXPECT_EQ(r.status, sz::ArchiveStatus::UnreadableFiles) << r.message;
  ASSERT_EQ(r.failedFiles.size(), 1u);
  EXPECT_EQ(r.failedFiles[0].path, lost.source.string());
  // A failed item records both its source and the copy that was tried.
  EXPECT_EQ(r.failedFiles[0].copy, (dir_ / "no-copy.txt").string());
  EXPECT_EQ(r.failedFiles[0].error, ENOENT);
  // Only the two items that could not be opened reach this hook, once each and in item order. An
  // entry reads as item name, source file name, errno.
  EXPECT_EQ(asideCalls, (std::vector<std::string>{"locked.dat locked.dat " + std::to_string(ENOENT),
                                                  "lost.dat lost.dat " + std::to_string(ENOENT)}));

  // Without the lost file the archive is kept and holds the copies under the items' names. Each
  // file read from its own source (and only those) is told, with what that file looks like.
  items.pop_back();
  // Keyed by the index in items, so items must not change between the write and the checks below.
  std::map<uint32_t, struct stat> told;
  opt.sources.read = [&](uint32_t index, const struct stat& st) {
    std::lock_guard lock(mu);
    // emplace refuses an index that is already there, which shows a file that was reported twice.
    EXPECT_TRUE(told.emplace(index, st).second) << items[index].name;
  };
  r = sz::ArchiveWriter(lib_).Write(archive, items, opt);
  ASSERT_TRUE(r.ok()) << r.message;
  // Builds the expected names independently of the hook: folders and empty files are never opened,
  // and two items are read from another file. The item whose prepare call threw belongs here,
  // because its own source was read.
  std::set<std::string> ownSource;
  for (const auto& item : items)
    if (!item.IsDir() && item.size > 0 && item.name != "docs/readme.txt" && item.name != "locked.dat")
      ownSource.insert(item.name);
  // Keeps the comparison below from passing with hardly anything in it.
  ASSERT_GE(ownSource.size(), 2u);
  std::set<std::string> toldNames;
  for (const auto& [index, st] : told) {
    toldNames.insert(items.at(index).name);
    struct stat source {};
    ASSERT_EQ(::stat(items[index].source.c_str(), &source), 0);
    // The inode shows that the reported data describes the source file itself and not a copy with
    // equal content.
    EXPECT_EQ(st.st_ino, source.st_ino) << items[index].name;
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), items[index].size) << items[index].name;
  }
  EXPECT_EQ(toldNames, ownSource);
  sz::ArchiveReader reader(lib_);
  ASSERT_TRUE(reader.Open(archive, kPassword).ok());
  fs::path out = dir_ / "out-hooks";
  ASSERT_TRUE(reader.ExtractAll(out, {}).ok());
  EXPECT_EQ(ReadFile(out / "docs" / "readme.txt"), "prepared copy");
  EXPECT_EQ(ReadFile(out / "locked.dat"), "copied aside");
  EXPECT_EQ(ReadFile(out / "회계자료" / "세금계산서" / "영수증.csv"),
            ReadFile(dir_ / "src" / "회계자료" / "세금계산서" / "영수증.csv"));
  EXPECT_EQ(ReadFile(out / "회계자료" / "binary.bin"), ReadFile(dir_ / "src" / "회계자료" / "binary.bin"));
}

// Volume names count from 1 with at least two digits, while the index passed in counts from 0:
// index 9 gives "a.10.7z".
TEST_F(SevenZipWriter, VolumesAreNamedAndSizedAndJoinIntoTheArchive) {
  EXPECT_EQ(sz::VolumeFileName("a", 0, ".7z"), "a.01.7z");
  EXPECT_EQ(sz::VolumeFileName("a", 9, ".7z"), "a.10.7z");
  EXPECT_EQ(sz::VolumeFileName("a", 99, ".7z"), "a.100.7z");

  auto items = sz::CollectTree(dir_ / "src");
  fs::path archive = dir_ / "vol" / "set.7z";
  fs::create_directories(archive.parent_path());
  sz::WriteOptions opt;
  opt.password = kPassword;
  opt.compression.method = "Copy";  // keeps the size predictable: several volumes
  // The first volume takes 100000 bytes and the last size given repeats for the rest. An archive
  // of 200000 bytes would split into 100000, 65536 and 34464.
  opt.volumeSizes = {100000, 64 * 1024};
  auto r = sz::ArchiveWriter(lib_).Write(archive, items, opt);
  ASSERT_TRUE(r.ok()) << r.message;
  // At least three volumes are needed to see the second size used again.
  ASSERT_GE(r.volumes.size(), 3u);
  EXPECT_FALSE(fs::exists(archive));
  std::string joined;
  for (size_t i = 0; i < r.volumes.size(); ++i) {
    EXPECT_EQ(r.volumes[i], dir_ / "vol" / sz::VolumeFileName("set", static_cast<uint32_t>(i), ".7z"));
    uint64_t limit = i == 0 ? 100000 : 64 * 1024;
    uint64_t size = fs::file_size(r.volumes[i]);
    // Volumes before the last must be filled exactly; the last one holds whatever remains.
    if (i + 1 < r.volumes.size()) {
      EXPECT_EQ(size, limit) << i;
    } else {
      EXPECT_LE(size, limit);
    }
    // Volumes are plain slices without headers of their own, so joining them in order gives back
    // the whole archive.
    joined += ReadFile(r.volumes[i]);
  }
  WriteFile(dir_ / "joined.7z", joined);
  auto test = RunProgram({"7z", "t", "-p" + kPassword, (dir_ / "joined.7z").string()});
  EXPECT_EQ(test.exitCode, 0) << test.output;
}

// Calls the callback's methods directly, without an archive being written, to check each answer
// the library relies on.
TEST_F(SevenZipWriter, UpdateCallbackAnswersAsTheEngineExpects) {
  auto items = sz::CollectTree(dir_ / "src");
  sz::UpdateCallback::Settings s;
  auto cb = sz::MakeObject<sz::UpdateCallback>(lib_, items, s);
  uint64_t size = 0;
  EXPECT_EQ(cb->GetVolumeSize(0, &size), sz::S_FALSE);  // no volumes
  int32_t newData = 0, newProps = 0;
  uint32_t indexInArchive = 0;
  EXPECT_EQ(cb->GetUpdateItemInfo(0, &newData, &newProps, &indexInArchive), sz::S_OK);
  EXPECT_EQ(newData, 1);
  EXPECT_EQ(newProps, 1);
  // An index of -1 says that the item has no counterpart in an existing archive, which fits both
  // new data and new properties.
  EXPECT_EQ(indexInArchive, static_cast<uint32_t>(-1));
  sz::PROPVARIANT v;
  EXPECT_EQ(cb->GetProperty(0, sz::kpidIsAnti, &v), sz::S_OK);
  EXPECT_EQ(v.vt, sz::VT_BOOL);
  EXPECT_EQ(v.boolVal, sz::VARIANT_FALSE);
  EXPECT_EQ(cb->GetProperty(0, sz::kpidPath, &v), sz::S_OK);
  ASSERT_EQ(v.vt, sz::VT_BSTR);
  EXPECT_EQ(sz::WideToUtf8(v.bstrVal), items[0].name);
  // The string belongs to the caller and must be freed before v is used again, or the next
  // GetProperty call would overwrite the only pointer to it.
  lib_->ClearVariant(&v);
  EXPECT_EQ(cb->GetProperty(0, sz::kpidMethod, &v), sz::S_OK);
  // A property the callback has no value for is still a success, with an empty variant.
  EXPECT_EQ(v.vt, sz::VT_EMPTY);
  // A folder gets no stream.
  size_t dirIndex = std::find_if(items.begin(), items.end(), [](auto& i) { return i.IsDir(); }) - items.begin();
  // A marker that is not null and must never be followed: it proves that GetStream itself sets the
  // pointer to null.
  sz::ISequentialInStream* in = reinterpret_cast<sz::ISequentialInStream*>(0x1);
  EXPECT_EQ(cb->GetStream(static_cast<uint32_t>(dirIndex), &in), sz::S_OK);
  EXPECT_EQ(in, nullptr);

  // No password: defined flag 0; none and asked for: E_ABORT.
  int32_t defined = 7;
  sz::BSTR pw = nullptr;
  EXPECT_EQ(cb->CryptoGetTextPassword2(&defined, &pw), sz::S_OK);
  EXPECT_EQ(defined, 0);
  // Whatever string the callback handed out is the caller's to free, through the library's own
  // allocator.
  lib_->FreeString(pw);
  sz::UpdateCallback::Settings ask;
  ask.askPassword = true;
  auto cb2 = sz::MakeObject<sz::UpdateCallback>(lib_, items, ask);
  EXPECT_EQ(cb2->CryptoGetTextPassword2(&defined, &pw), sz::E_ABORT);
  // QueryInterface gives the password interface and the primary one.
  sz::ComPtr<sz::ICryptoGetTextPassword2> crypto = sz::ComPtr<sz::IArchiveUpdateCallback2>(cb.Get()).As<sz::ICryptoGetTextPassword2>();
  EXPECT_TRUE(crypto);
  // An interface the callback does not implement gives an empty pointer.
  EXPECT_FALSE(sz::ComPtr<sz::IArchiveUpdateCallback2>(cb.Get()).As<sz::IInStream>());
}

// A cancel stops the library promptly and the archive counts as failed.
TEST_F(SevenZipWriter, CancelDuringCompressionStopsPromptly) {
  fs::path big = dir_ / "big.txt";
  {
    // The inner scope closes the file, so that ItemFromPath afterwards sees its full size.
    std::ofstream out(big, std::ios::binary);
    // One block of 4 MB is generated and written 24 times. The file must be large enough for
    // compression to be still running when the cancel comes.
    std::string block = LedgerText(4 << 20, 7);
    for (int i = 0; i < 24; ++i) out << block;  // 96 MB
  }
  auto item = sz::ItemFromPath(big, "big.txt");
  ASSERT_TRUE(item);
  struct Case {
    const char* name;
    // What the callback returns to the library once cancelled; the writer must report Cancelled
    // for either value.
    sz::HRESULT stop;
  } cases[] = {{"E_ABORT", sz::E_ABORT}, {"S_FALSE", sz::S_FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point cancelledAt;
    sz::WriteOptions opt;
    opt.password = kPassword;
    opt.compression.method = "LZMA2";
    opt.compression.level = 1;
    opt.compression.threads = 2;
    opt.progress.cancel = &cancel;
    opt.progress.stopResult = c.stop;
    opt.progress.onProgress = [&](uint64_t done, uint64_t) {
      // Cancels after more than 4 MB of progress. The second condition keeps later calls from
      // moving the start of the measured time.
      if (done > (4u << 20) && !cancel.load()) {
        cancelledAt = std::chrono::steady_clock::now();
        cancel.store(true);
      }
    };
    fs::path archive = dir_ / (std::string("cancel-") + c.name + ".7z");
    auto r = sz::ArchiveWriter(lib_).Write(archive, {*item}, opt);
    auto stopped = std::chrono::steady_clock::now();
    // If the cancel never happened, cancelledAt would hold no real time and the checks below would
    // mean nothing.
    ASSERT_TRUE(cancel.load());
    EXPECT_EQ(r.status, sz::ArchiveStatus::Cancelled) << r.message;
    EXPECT_NE(r.hr, sz::S_OK);
    // With S_FALSE the library may end with a different code of its own, so only "not S_OK" is
    // required there.
    if (c.stop == sz::E_ABORT) {
      EXPECT_EQ(r.hr, sz::E_ABORT);
    }
    // Measures from setting the flag until Write returns, which includes removing the partial
    // archive, and allows two seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - cancelledAt).count(), 2000);
    EXPECT_FALSE(fs::exists(archive));
  }
}

// Two failures with distinct statuses: an unknown method gives Failed, and a target whose folder
// does not exist gives CannotCreate.
TEST_F(SevenZipWriter, RefusedSettingsFailBeforeAnyFileIsMade) {
  sz::WriteOptions opt;
  opt.compression.method = "NoSuchMethod";
  auto r = sz::ArchiveWriter(lib_).Write(dir_ / "bad.7z", sz::CollectTree(dir_ / "src"), opt);
  EXPECT_EQ(r.status, sz::ArchiveStatus::Failed) << r.message;
  EXPECT_FALSE(fs::exists(dir_ / "bad.7z"));
  // Write does not create missing parent folders; the caller has to make them first.
  auto noDir = sz::ArchiveWriter(lib_).Write(dir_ / "missing" / "x.7z", sz::CollectTree(dir_ / "src"), {});
  EXPECT_EQ(noDir.status, sz::ArchiveStatus::CannotCreate) << noDir.message;
}

// Exceptions thrown by a progress function never reach the library.
TEST_F(SevenZipWriter, ThrowingProgressFunctionIsContained) {
  auto items = sz::CollectTree(dir_ / "src");
  sz::WriteOptions opt;
  // Throws each time it is called, yet the write must still succeed: the exception is dropped and
  // does not count as a cancel.
  opt.progress.onProgress = [](uint64_t, uint64_t) { throw std::runtime_error("boom"); };
  auto r = sz::ArchiveWriter(lib_).Write(dir_ / "t.7z", items, opt);
  EXPECT_TRUE(r.ok()) << r.message;
}

}  // namespace
