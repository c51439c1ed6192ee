// A file of several hundred MB through the binding: accepted by the 7z program, progress from the
// library's own threads, memory far below the file size.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "libs/SevenZip/tests/TestUtil.h"
#include "testing/sandbox/Sanitized.h"

namespace {

using namespace sztest;

constexpr uint64_t kBlock = 4u << 20;
constexpr int kBlocks = 80;  // 320 MB

// A database-like block: 4 KB pages of ledger records, about a third of them free (zeros). It packs
// several times faster than running text, which keeps the test short on two cores.
std::string DatabaseBlock(size_t n, uint32_t seed) {
  static const char* words[] = {"매출", "매입", "현금", "외상", "account", "invoice", "total", "tax"};
  std::mt19937 rng(seed);
  auto below = [&](unsigned m) { return static_cast<unsigned>(rng() % m); };
  std::string s(n, '\0');
  for (size_t page = 0; page + 4096 <= n; page += 4096) {
    if (below(3) == 0) continue;
    char* p = &s[page];
    std::memcpy(p, "\x0d\0\0\0", 4);
    size_t pos = 16, fill = 1000 + below(3000);
    while (pos + 80 < fill) {
      pos += static_cast<size_t>(std::snprintf(p + pos, 80, "%u|%s|%s|%u.%02u|2024-%02u-%02u|", below(100000),
                                               words[below(8)], words[below(8)], below(10000000), below(100),
                                               1 + below(12), 1 + below(28)));
    }
  }
  return s;
}

TEST(SevenZipLarge, LargeFileWithPasswordStaysInBoundedMemory) {
  auto lib = LoadLibrary();
  ASSERT_TRUE(lib);
  TempDir dir;
  fs::path src = dir / "src";
  fs::create_directories(src / "빈 폴더");
  WriteFile(src / "빈 파일.txt", "");
  {
    std::ofstream out(src / "대용량 장부.db", std::ios::binary);
    for (int i = 0; i < kBlocks; ++i) out << DatabaseBlock(kBlock, 100 + i);
  }
  const uint64_t bigSize = kBlock * kBlocks;
  ASSERT_EQ(fs::file_size(src / "대용량 장부.db"), bigSize);
  const long rssBefore = PeakRssKb();

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> threads;
  uint64_t lastDone = 0, calls = 0;
  sz::WriteOptions opt;
  opt.password = "대용량-Pass1";
  opt.compression.method = "LZMA2";
  opt.compression.level = 1;
  opt.compression.threads = 2;
  opt.progress.onProgress = [&](uint64_t done, uint64_t) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    lastDone = done;
    ++calls;
  };
  fs::path archive = dir / "large.7z";
  auto items = sz::CollectTree(src);
  auto r = sz::ArchiveWriter(lib).Write(archive, items, opt);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_GT(calls, 10u);
  EXPECT_EQ(lastDone, bigSize);
  EXPECT_TRUE(threads.size() > 1 || !threads.count(caller)) << "progress came only from the calling thread";

  // Extract through the binding and compare.
  sz::ArchiveReader reader(lib);
  ASSERT_TRUE(reader.Open(archive, opt.password).ok());
  auto ex = reader.ExtractAll(dir / "out", {});
  ASSERT_TRUE(ex.ok()) << ex.message;
  const long rssAfter = PeakRssKb();
  std::printf("file %llu MB, peak RSS %ld KB, progress calls %llu on %zu thread(s)\n",
              static_cast<unsigned long long>(bigSize >> 20), rssAfter, static_cast<unsigned long long>(calls),
              threads.size());
  // Peak memory of the whole process stays far below the file's size.
  if (!testing_support::kSanitized) {
    EXPECT_LT(rssAfter * 1024, static_cast<long>(bigSize / 4)) << "peak RSS " << rssAfter << " KB, before " << rssBefore;
  }
  {
    std::ifstream a(src / "대용량 장부.db", std::ios::binary), b(dir / "out" / "대용량 장부.db", std::ios::binary);
    std::string ba(kBlock, '\0'), bb(kBlock, '\0');
    uint64_t total = 0;
    while (a.read(ba.data(), kBlock), b.read(bb.data(), kBlock), a.gcount() > 0) {
      ASSERT_EQ(a.gcount(), b.gcount());
      ASSERT_TRUE(std::equal(ba.begin(), ba.begin() + a.gcount(), bb.begin())) << "at " << total;
      total += static_cast<uint64_t>(a.gcount());
    }
    EXPECT_EQ(total, bigSize);
  }
  EXPECT_TRUE(fs::is_directory(dir / "out" / "빈 폴더"));
  EXPECT_EQ(fs::file_size(dir / "out" / "빈 파일.txt"), 0u);
  fs::remove_all(dir / "out");

  // The 7z program accepts it and lists the sizes.
  auto test = RunProgram({"7z", "t", "-p" + *opt.password, archive.string()});
  EXPECT_EQ(test.exitCode, 0) << test.output;
  auto list = RunProgram({"7z", "l", "-slt", "-p" + *opt.password, archive.string()});
  EXPECT_NE(list.output.find("Path = 대용량 장부.db\nSize = " + std::to_string(bigSize)), std::string::npos)
      << list.output;
  auto wrong = RunProgram({"7z", "t", "-pwrong", archive.string()});
  EXPECT_NE(wrong.exitCode, 0);
}

}  // namespace
