// Compresses and extracts one generated corpus through the binding and through the 7z program with
// the same settings, and prints the speed ratios (program time / binding time) and peak memory.
//   sevenzip_bench [--mb N] [--level L] [--threads T] [--method M] [--dir D] [--runs R]
// By default both sides use the library's own defaults with a password, as the agent does (it sets
// no archive property). Each side runs in a child process (peak memory from wait4); both run in
// every round, in alternating order; the figures are medians of the rounds with their spread.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/Stats.h"
#include "libs/SevenZip/Archive.h"

namespace fs = std::filesystem;

namespace {

// Generates one corpus, then times four jobs per round, each in its own forked child: compress and
// extract, through the binding and through the 7z program. The jobs append to four parallel lists,
// even indexes for the binding and odd for the program, and entry n of each list belongs to round
// n, which is what lets ratios be taken round by round. Both compressions must come before both
// extractions, because the two extractions read the archive the binding wrote in that round. Exit
// statuses are examined after the last round, and one failure suppresses the medians.
struct Options {
  uint64_t mb = 400;
  int level = -1;        // -1, 0, "": the library's default, as the agent leaves it
  unsigned threads = 0;
  std::string method;
  std::string password = "bench-Password#1";
  fs::path dir;
  int runs = 5;
};

// status stays -1 unless the child exited by itself, so 0 is the one value that means success.
// peakKb is ru_maxrss, which Linux reports in kilobytes.
struct Measure {
  double seconds = 0;
  double cpu = 0;  // user + system seconds
  long peakKb = 0;
  int status = -1;
};

// Runs fn in a child process; its wall time and peak RSS (from wait4).
template <class F>
Measure InChild(F&& fn) {
  // The child gets a copy of unflushed stdio buffers and flushes them itself, so text still
  // pending here would be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  ::sync();  // earlier output is not written back during the measurement
  // Started after the sync, so that wait is not timed; the fork and the child's exit are.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // fn's result becomes the exit code. When fn execs a program this call never returns, and the
    // program's own exit code arrives instead.
    int rc = fn();
    std::fflush(stdout);
    ::_exit(rc);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKb = ru.ru_maxrss;
  m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // A child killed by a signal has no exit code and is recorded as -1, which counts as a failed
  // run.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// Replaces the calling process, so it must run inside the forked child; it returns only if the
// exec fails. args is taken by value because execvp wants writable strings, and it must not change
// once argv points into it.
int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only standard output is discarded; the program's error messages still reach the terminal.
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    ::dup2(devnull, 1);
  }
  ::execvp(argv[0], argv.data());
  // The shell's code for a command that could not be run; being nonzero, it marks the round as
  // failed.
  return 127;
}

// Mixed office documents (text of several kinds, some incompressible pictures) and one
// database-like file of fixed-size pages with records.
uint64_t MakeCorpus(const fs::path& root, uint64_t totalMb) {
  // The fixed seed makes repeated runs of one build with the same size compress the same data.
  std::mt19937_64 rng(2024);
  uint64_t total = 0;
  // The division comes before the shift, so shares are whole megabytes and the pictures take the
  // remainder: 400 gives 180 + 180 + 40, and 10 gives 4 + 4 + 2.
  const uint64_t dbBytes = totalMb * 45 / 100 << 20;
  const uint64_t docBytes = totalMb * 45 / 100 << 20;
  const uint64_t picBytes = (totalMb << 20) - dbBytes - docBytes;
  static const char* words[] = {"매출", "매입", "거래처", "현금", "외상", "부가세", "invoice", "ledger", "total",
                                "account", "balance", "2024-03-31", "주식회사", "세금계산서", "합계"};
  fs::create_directories(root / "문서" / "2024");
  fs::create_directories(root / "pictures");
  fs::create_directories(root / "db");
  for (int i = 0; total < docBytes; ++i) {
    // From 256 KiB to just under 2.25 MiB per document.
    uint64_t size = (256 << 10) + rng() % (2 << 20);
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size) {
      // 15 is the number of entries in words and must change with it, here and in the records
      // below.
      s += words[rng() % 15];
      s += (rng() % 7 == 0) ? "\n" : " ";
      if (rng() % 5 == 0) s += std::to_string(rng() % 1000000);
    }
    std::ofstream(root / "문서" / "2024" / ("보고서_" + std::to_string(i) + ".txt"), std::ios::binary) << s;
    total += s.size();
  }
  // total carries on from the documents, so whatever the last document ran over comes off the
  // pictures.
  for (int i = 0; total < docBytes + picBytes; ++i) {
    std::string s(1 << 20, '\0');
    // Whole 8-byte steps fit because the size, 1 MiB, is a multiple of 8.
    for (size_t k = 0; k < s.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&s[k], &v, 8);
    }
    std::ofstream(root / "pictures" / ("scan" + std::to_string(i) + ".jpg"), std::ios::binary) << s;
    total += s.size();
  }
  {
    std::ofstream db(root / "db" / "company.dbs", std::ios::binary);
    std::string page(4096, '\0');
    // dbBytes is a multiple of 1 MiB, so 4096-byte pages fill it exactly and dbBytes can be added
    // to the total as it is.
    for (uint64_t written = 0; written < dbBytes; written += page.size()) {
      std::memset(page.data(), 0, page.size());
      std::memcpy(page.data(), "\x0d\x00\x00\x00", 4);
      size_t pos = 16;
      // Keeps 120 bytes free for the next record; the longest is about 60, so none is cut short.
      // The 1 in 40 chance of stopping leaves zero-filled tails of varying length.
      while (pos + 120 < page.size() && rng() % 40 != 0) {
        int n = std::snprintf(&page[pos], 120, "%llu|%s|%s|%lld.%02d|%04d-%02d-%02d|",
                              static_cast<unsigned long long>(rng() % 100000), words[rng() % 15], words[rng() % 15],
                              static_cast<long long>(rng() % 10000000), static_cast<int>(rng() % 100),
                              2020 + static_cast<int>(rng() % 5), 1 + static_cast<int>(rng() % 12),
                              1 + static_cast<int>(rng() % 28));
        // n leaves out the terminating zero, so the next record overwrites it.
        pos += static_cast<size_t>(n);
      }
      db.write(page.data(), static_cast<std::streamsize>(page.size()));
    }
    total += dbBytes;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mb") o.mb = std::stoull(v);
    else if (k == "--level") o.level = std::stoi(v);
    else if (k == "--threads") o.threads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--method") o.method = v;
    else if (k == "--dir") o.dir = v;
    else if (k == "--runs") o.runs = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // Noted before dir is filled in, since only a folder created here is deleted at the end.
  bool ownDir = o.dir.empty();
  if (ownDir) {
    // mkdtemp writes the final name over the X's, so it needs a modifiable buffer.
    std::string tmpl = (fs::temp_directory_path() / "sevenzip-bench-XXXXXX").string();
    o.dir = ::mkdtemp(tmpl.data());
  }
  std::string error;
  // Loaded before any fork, so the children inherit the library and its loading is not in the
  // binding's times.
  auto lib = sz::Library::Load(sz::kDefaultLibraryPath, &error);
  if (!lib) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  fs::path src = o.dir / "corpus";
  uint64_t bytes = MakeCorpus(src, o.mb);
  std::printf("corpus: %zu items, %.1f MB; method %s, level %s, threads %s, password set; %d rounds\n",
              sz::CollectTree(src).size(), static_cast<double>(bytes) / (1 << 20),
              o.method.empty() ? "default" : o.method.c_str(),
              o.level < 0 ? "default" : std::to_string(o.level).c_str(),
              o.threads == 0 ? "default" : std::to_string(o.threads).c_str(), o.runs);

  fs::path bindArc = o.dir / "binding.7z", progArc = o.dir / "program.7z";
  // compress binding, compress program, extract binding, extract program
  std::vector<Measure> rounds[4];
  auto programCompress = [&] {
    // 7z's "a" command updates an existing archive, so last round's must go first; removing it
    // here keeps that out of the timing.
    fs::remove(progArc);
    rounds[1].push_back(InChild([&] {
      std::vector<std::string> args = {"7z", "a", "-bd", "-t7z"};
      // Switches are passed only for options that were set, which leaves the rest to 7z's
      // defaults.
      if (!o.method.empty()) args.push_back("-m0=" + o.method);
      if (o.level >= 0) args.push_back("-mx=" + std::to_string(o.level));
      if (o.threads > 0) args.push_back("-mmt=" + std::to_string(o.threads));
      args.insert(args.end(), {"-p" + o.password, progArc.string()});
      for (auto& e : fs::directory_iterator(src)) args.push_back(e.path().string());
      return RunProgram(args);
    }));
  };
  auto bindingCompress = [&] {
    fs::remove(bindArc);
    rounds[0].push_back(InChild([&] {
      sz::WriteOptions w;
      w.password = o.password;
      w.compression.method = o.method;
      w.compression.level = o.level;
      w.compression.threads = o.threads;
      // The tree is collected inside the child, so the binding's time includes the directory scan,
      // as the program's does.
      auto r = sz::ArchiveWriter(lib).Write(bindArc, sz::CollectTree(src), w);
      if (!r.ok()) std::fprintf(stderr, "binding: %s\n", r.message.c_str());
      return r.ok() ? 0 : 1;
    }));
  };
  // Both extract the binding's archive of this round.
  auto programExtract = [&] {
    // Deleted outside the child, so clearing the previous round's output is not timed.
    fs::remove_all(o.dir / "x-prog");
    rounds[3].push_back(InChild([&] {
      return RunProgram({"7z", "x", "-bd", "-y", "-p" + o.password, "-o" + (o.dir / "x-prog").string(),
                         bindArc.string()});
    }));
  };
  auto bindingExtract = [&] {
    fs::remove_all(o.dir / "x-bind");
    rounds[2].push_back(InChild([&] {
      sz::ArchiveReader reader(lib);
      auto r = reader.Open(bindArc, o.password);
      // r keeps the first failure, so a failed open is reported and nothing is extracted.
      if (r.ok()) r = reader.ExtractAll(o.dir / "x-bind", {});
      if (!r.ok()) std::fprintf(stderr, "binding: %s\n", r.message.c_str());
      return r.ok() ? 0 : 1;
    }));
  };
  for (int run = 0; run < o.runs; ++run) {
    if (bench::AFirst(run)) {
      bindingCompress(), programCompress(), bindingExtract(), programExtract();
    } else {
      programCompress(), bindingCompress(), programExtract(), bindingExtract();
    }
    std::printf("round %d: compress binding %.2f s, 7z %.2f s; extract binding %.2f s, 7z %.2f s\n", run + 1,
                rounds[0].back().seconds, rounds[1].back().seconds, rounds[2].back().seconds,
                rounds[3].back().seconds);
  }
  for (const auto& side : rounds) {
    for (const auto& m : side) {
      if (m.status != 0) {
        std::printf("a run failed (status %d)\n", m.status);
        return 1;
      }
    }
  }
  // Keeps the order of the rounds, which the per-round ratios below rely on.
  auto field = [](const std::vector<Measure>& v, double Measure::*f) {
    std::vector<double> out;
    for (const auto& m : v) out.push_back(m.*f);
    return out;
  };
  auto peaks = [](const std::vector<Measure>& v) {
    std::vector<double> out;
    for (const auto& m : v) out.push_back(m.peakKb / 1024.0);
    return out;
  };
  std::printf("archive sizes: binding %.1f MB, program %.1f MB\n",
              static_cast<double>(fs::file_size(bindArc)) / (1 << 20),
              static_cast<double>(fs::file_size(progArc)) / (1 << 20));
  std::printf("median (lowest-highest round)\n");
  const char* names[2] = {"compress", "extract"};
  for (int k = 0; k < 2; ++k) {
    // k = 0 picks lists 0 and 1 (compress), k = 1 picks 2 and 3 (extract).
    const auto& b = rounds[2 * k];
    const auto& p = rounds[2 * k + 1];
    std::printf("%-9s binding %s s, cpu %s s, peak %s MB\n", names[k],
                bench::Text(bench::Summarise(field(b, &Measure::seconds))).c_str(),
                bench::Text(bench::Summarise(field(b, &Measure::cpu))).c_str(),
                bench::Text(bench::Summarise(peaks(b)), 1).c_str());
    std::printf("%-9s 7z      %s s, cpu %s s, peak %s MB\n", "",
                bench::Text(bench::Summarise(field(p, &Measure::seconds))).c_str(),
                bench::Text(bench::Summarise(field(p, &Measure::cpu))).c_str(),
                bench::Text(bench::Summarise(peaks(p)), 1).c_str());
    // The program's times go first, so above 1 means the binding is faster: 10 s against 8 s gives
    // 1.25.
    std::printf("%-9s speed %s, cpu %s\n", "",
                bench::Text(bench::RatioPerRound(field(p, &Measure::seconds), field(b, &Measure::seconds)), 3).c_str(),
                bench::Text(bench::RatioPerRound(field(p, &Measure::cpu), field(b, &Measure::cpu)), 3).c_str());
  }
  // ru_maxrss is a high-water mark, not the current size.
  std::printf("bench process before the runs: %.1f MB resident (children start from it)\n", [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
  }());
  std::printf("speed = program time / binding time of the same round (goal >= 0.95), cpu = the same on "
              "user+system time\n");
  if (ownDir) fs::remove_all(o.dir);
  return 0;
}
