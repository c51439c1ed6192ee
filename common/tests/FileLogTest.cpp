/*
 * Tests the logger U_LOG on real files below a scratch root, with a fake clock so that whole lines
 * can be compared byte for byte. The fixture gives its clock to its own logger, so a test that
 * builds another logger must set the clock there too before it compares stamps. A Write with a
 * folder opens the log, later ones need no folder, and an empty Write without a folder closes it,
 * which several tests use to start again with a new file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "common/FileLog.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "testing/sandbox/PrivateMount.h"
#include "testing/sandbox/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Fixed time zone for deterministic stamps; set before the fake clock is built.
struct SeoulTime {
  SeoulTime() {
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
  }
};

class FileLog : public ::testing::Test {
 protected:
  void SetUp() override { log_.SetClock(&clock_); }
  // The order of these members matters: the clock is made from a local time and needs the zone
  // first, and log_ comes last so that it is destroyed before the clock it points to.
  SeoulTime tz_;
  testing_support::ScopedMachineRoot root_;
  plat::FakeClock clock_{plat::LocalTime{2026, 3, 14, 15, 9, 26, 535}};
  U_LOG log_;
};

TEST_F(FileLog, MatchesTheGoldenFileForKoreanTextAndLineBreaks) {
  fs::path folder = root_.Folder("install");
  // With no file open and no folder given the line is lost, yet the result is 0, so 0 doesn't
  // prove that anything was written.
  EXPECT_EQ(log_.Write("lost: the folder is not known yet"), 0);
  EXPECT_FALSE(fs::exists(folder / "Backup.log"));
  EXPECT_EQ(log_.Write("---------------------START LOG------------------------", folder), 0);
  // The three steps move the stamp from 15:09:26:535 to 15:09:27:536, then 15:10:26:536, then
  // 16:10:26:536.
  clock_.AdvanceMs(1001);
  log_.Write("백업 시작: 회사 데이터 (Ledgera) \xF0\x9F\x98\x80 100%");
  clock_.AdvanceMs(59000);
  log_.Write("첫 줄\n둘째 줄");
  clock_.AdvanceMs(3600000);
  log_.Write("CR LF inside\r\nnext");
  EXPECT_EQ(log_.Write(""), 0);  // neither text nor folder: line end and close
  EXPECT_EQ(log_.Write("after the close, without a folder"), 0);

  auto golden = plat::ReadFileBytes(fs::path(VAULTORY_SOURCE_DIR) / "common/tests/golden/Backup.log");
  ASSERT_TRUE(golden);
  EXPECT_EQ(plat::ReadFileBytes(folder / "Backup.log").value_or(""), *golden);
}

TEST_F(FileLog, EachOpenEmptiesTheFileAndKeepsItUntilClosed) {
  fs::path folder = root_.Folder("install");
  fs::path other = root_.Folder("other");
  ASSERT_TRUE(plat::WriteFileAtomic(folder / "Backup.log", "previous run\r\n"));
  log_.Write("START", folder);
  log_.Write("second", other);  // already open: the folder is not used again
  EXPECT_FALSE(fs::exists(other / "Backup.log"));
  // Each line ends in CR CR LF, and nothing of the previous run is left in front.
  EXPECT_EQ(plat::ReadFileBytes(folder / "Backup.log").value_or(""),
            "[2026-03-14 15:09:26:535] START\r\r\n[2026-03-14 15:09:26:535] second\r\r\n");

  // A new agent start (another logger object) empties the file.
  U_LOG next;
  next.SetClock(&clock_);
  next.SetBaseName("Backup");
  // An empty text together with a folder is not a close: it opens the file and writes a stamp with
  // no text after it.
  next.Write("", folder);
  EXPECT_EQ(plat::ReadFileBytes(folder / "Backup.log").value_or(""), "[2026-03-14 15:09:26:535] \r\r\n");

  U_LOG missing;
  // A folder that doesn't exist is not reported either: this Write and the next one both give 0.
  EXPECT_EQ(missing.Write("x", root_.Path() / "no-such-folder"), 0);
  EXPECT_EQ(missing.Write("y"), 0);
}

TEST_F(FileLog, TheLogIsTheUsersAloneWhateverTheUmask) {
  fs::path folder = root_.Folder("agent");
  {
    std::ofstream older(folder / "Backup.log");
    older << "from an older version";
  }
  ::chmod((folder / "Backup.log").c_str(), 0644);
  // With umask 0 no permission bits are masked off, so the 0600 expected below has to come from
  // the logger itself.
  mode_t old = ::umask(0);
  log_.Write("line", folder);
  // Closes the log, so that the next Write with a folder opens the file anew.
  log_.Write("");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "Backup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // First an existing 0644 file had to be narrowed; with the file gone, the logger now has to
  // create it as 0600.
  fs::remove(folder / "Backup.log");
  old = ::umask(0);
  log_.Write("line", folder);
  log_.Write("");
  ::umask(old);
  ASSERT_EQ(::stat((folder / "Backup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLog, PathsLongerThan259CharactersAreNotOpened) {
  // Korean folder names: the limit counts characters, not bytes.
  auto folderOfLength = [&](size_t chars) {
    // Builds a folder path of exactly `chars` characters below the root; `need` counts the
    // characters still missing.
    std::string base = root_.Path().string();
    std::string s = base;
    size_t need = chars - base.size();
    while (need > 0) {
      // Linux file systems commonly limit a name to 255 bytes; 60 of these characters take 180
      // bytes in UTF-8.
      size_t n = std::min<size_t>(need - 1, 60);  // "/" + n characters
      // With 62 characters missing, "/" and 60 more would leave 1, room for a slash only. Taking
      // 59 leaves 2, which make a slash and one character.
      if (need - 1 - n == 1) --n;                  // never leave a lone "/" at the end
      s += "/";
      for (size_t i = 0; i < n; ++i) s += "백";
      need -= n + 1;
    }
    EXPECT_EQ(plat::Utf16Length(s), chars);
    EXPECT_GT(s.size(), 259u) << "more bytes than characters";
    fs::create_directories(s);
    return fs::path(s);
  };
  // "<folder>/Backup.log": 11 characters after the folder.
  fs::path fits = folderOfLength(259 - 11);
  EXPECT_EQ(log_.Write("fits", fits), 0);
  EXPECT_TRUE(fs::exists(fits / "Backup.log"));

  U_LOG other;
  // One character over the limit: 249 for the folder and 11 for the file name make 260.
  fs::path tooLong = folderOfLength(260 - 11);
  EXPECT_EQ(other.Write("too long", tooLong), 0);
  EXPECT_FALSE(fs::exists(tooLong / "Backup.log"));
}

TEST_F(FileLog, TwoThreadsWriteWholeLines) {
  fs::path folder = root_.Folder("install");
  log_.Write("START", folder);
  constexpr int kLines = 400;
  auto writer = [&](char tag) {
    for (int i = 0; i < kLines; ++i) log_.Write(std::string(120, tag) + " 백업 " + std::to_string(i));
  };
  {
    // Each jthread joins at the end of this block, so both writers are done before the file is
    // read.
    std::jthread a(writer, 'a');
    std::jthread b(writer, 'b');
  }
  std::string bytes = plat::ReadFileBytes(folder / "Backup.log").value_or("");
  // \1{119} asks for the first letter 119 times more, so a line with a's and b's mixed fails. The
  // four \x bytes are 백업 in code page 949, the encoding of the log.
  std::regex line(R"(\[2026-03-14 15:09:26:535\] ([ab])\1{119} \xB9\xE9\xBE\xF7 \d+)");
  size_t pos = 0;
  int count = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\r\n", pos);
    // Text left over without a line end fails here, so a cut last line is noticed.
    ASSERT_NE(end, std::string::npos);
    std::string l = bytes.substr(pos, end - pos);
    if (count > 0) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    ++count;
    pos = end + 3;
  }
  EXPECT_EQ(count, 1 + 2 * kLines);
}

// A line the disk has no room for (the file on /dev/full) is dropped and counted, the handler is
// told, and the log goes on: the next line that fits is written whole.
TEST_F(FileLog, ALineWithoutRoomIsDroppedAndCounted) {
  fs::path folder = root_.Folder("install");
  // The logger opens the device through this link, and each write to /dev/full fails with ENOSPC.
  fs::create_symlink("/dev/full", folder / "Backup.log");
  int told = 0;
  log_.SetNoSpaceHandler([&] { ++told; });
  EXPECT_NE(log_.Write("no room", folder), 0);
  EXPECT_NE(log_.Write("none either"), 0);
  EXPECT_EQ(log_.Dropped(), 2u);
  EXPECT_EQ(told, 2);
  // Closes the log so that the next Write opens a file again. The remove that follows takes away
  // the link, not the device.
  log_.Write({});
  fs::remove(folder / "Backup.log");
  EXPECT_EQ(log_.Write("room again", folder), 0);
  // Neither the close nor the line that fitted has raised the count.
  EXPECT_EQ(log_.Dropped(), 2u);
  std::ifstream in(folder / "Backup.log", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("] room again\r\r\n"), std::string::npos) << bytes;
}

// A disk that fills part-way through a line (a small file system, its last page taken by the
// line's head): the line goes whole, and the lines after it, once there is room, start where it
// would have.
TEST_F(FileLog, ALineThatMeetsAFullDiskPartWayGoesWhole) {
  fs::path folder = root_.Folder("install");
  testing_support::SmallDisk disk(folder, 64u << 10);
  if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
  testing_support::SmallDisk::Fill(folder / "filler", 8u << 10);
  // A whole line is 26 + 1000 + 3 = 1029 bytes. That doesn't divide 4096, so lines cross page
  // borders and the disk can fill in the middle of one.
  const std::string text(1000, 'x');
  ASSERT_EQ(log_.Write(text, folder), 0);
  // Counts only the lines that were accepted and stops at the first one dropped. A hundred lines
  // are 102900 bytes, more than the 64 KiB disk holds, so the limit only guards against an endless
  // loop.
  int written = 1;
  while (log_.Dropped() == 0 && written < 100) written += log_.Write(text) == 0 ? 1 : 0;
  ASSERT_EQ(log_.Dropped(), 1u) << "the disk never filled";
  // Makes room while the log stays open; the next line must follow the last whole one, with no
  // piece of the dropped line between them.
  fs::remove(folder / "filler");
  ASSERT_EQ(log_.Write("room again"), 0);
  std::ifstream in(folder / "Backup.log", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string line = "[2026-03-14 15:09:26:535] " + text + "\r\r\n";
  std::string expected;
  for (int i = 0; i < written; ++i) expected += line;
  expected += "[2026-03-14 15:09:26:535] room again\r\r\n";
  EXPECT_EQ(bytes.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a failure prints the last 1100 bytes and not the whole
  // file.
  EXPECT_TRUE(bytes == expected) << "the last lines: " << bytes.substr(bytes.size() > 1100 ? bytes.size() - 1100 : 0);
}

TEST_F(FileLog, InstanceWritesThroughTheProcessLogger) {
  fs::path folder = root_.Folder("install");
  U_LOG::Instance().SetClock(&clock_);
  U_LOG::Instance().Write("START", folder);
  LogLine("one");
  // The closing Write adds a bare line end without a stamp, which is the extra CR CR LF at the end
  // of the expected text.
  U_LOG::Instance().Write("");
  // The process logger outlives this test but the fixture's clock does not, so the pointer must be
  // taken back.
  U_LOG::Instance().SetClock(nullptr);
  EXPECT_EQ(plat::ReadFileBytes(folder / "Backup.log").value_or(""),
            "[2026-03-14 15:09:26:535] START\r\r\n[2026-03-14 15:09:26:535] one\r\r\n\r\r\n");
}

}  // namespace
