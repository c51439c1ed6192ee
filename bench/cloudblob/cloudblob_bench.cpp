// Uploads and downloads one large file to a local blob service (Azurite) with the blob client and
// with the curl program sending the same requests (Put Block per block, Put Block List; one Get
// Blob), both in every round, in alternating order. Prints the median throughputs with their
// spread, the median of the per-round ratios and the client's peak resident memory during its
// upload. The client runs with the settings the agent uses (its default block size) unless
// --block-mb is given.
//
// Usage: cloudblob_bench [--size-mb N] [--block-mb N] [--rounds N] [--curl PATH] [--disk]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/BlobCurl.h"
#include "bench/common/Stats.h"
#include "libs/CloudBlob/CloudBlob.h"
#include "testing/azurite/Azurite.h"
#include "testing/azurite/TestFiles.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::PeakResidentKb;
using testing_support::ResetPeakResident;

namespace {

using bench::Run;
using bench::SignedHeaders;
using bench::Target;
using bench::Url;

class Client : public Blob {};

// blockSize 0: the client's own default, as the agent leaves it.
void Configure(Client& c, const Target& t, int64_t blockSize) {
  c.Set(kAzPropAccount, t.account);
  c.Set(kAzPropAccessKey, t.key);
  c.Set(kAzPropEndpoint, t.endpoint);
  c.Set(kAzPropContainer, t.container);
  if (blockSize > 0) c.Set(kAzPropBlockSize, blockSize);
}

double Mbps(int64_t bytes, double seconds) { return bytes / (1024.0 * 1024.0) / seconds; }

std::vector<double> Throughputs(int64_t bytes, const std::vector<double>& seconds) {
  std::vector<double> out;
  for (double s : seconds) out.push_back(Mbps(bytes, s));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMb = 1024, blockMb = 0;
  int rounds = 5;
  std::string curl = "curl";
  bool disk = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--disk") disk = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--disk") {
      --i;
      continue;
    }
    if (a == "--size-mb") sizeMb = std::atoll(argv[i + 1]);
    else if (a == "--block-mb") blockMb = std::atoll(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--curl") curl = argv[i + 1];
  }
  const int64_t size = sizeMb * 1024 * 1024;
  const int64_t chosenBlock = blockMb * 1024 * 1024;

  char tmpl[] = "/tmp/cloudblob-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  testing_support::AzuriteOptions options;
  options.inMemory = !disk;
  testing_support::Azurite azurite(options);
  Target t{azurite.Endpoint(), azurite.Account(), azurite.Key(), "d-bench"};
  int64_t block = chosenBlock;
  if (block == 0) {
    Client probe;
    block = std::atoll(probe.Get(kAzPropBlockSize).c_str());
  }

  fs::path file = dir / "source.bin";
  testing_support::WriteRandomFile(file, size, 7);
  // The curl program sends the blocks from files cut beforehand (not timed).
  std::vector<fs::path> blocks;
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(static_cast<size_t>(block));
    for (int i = 0; in; ++i) {
      in.read(buf.data(), block);
      if (in.gcount() <= 0) break;
      blocks.push_back(dir / ("block" + std::to_string(i)));
      std::ofstream(blocks.back(), std::ios::binary).write(buf.data(), in.gcount());
    }
  }

  {
    Client c;
    Configure(c, t, block);
    if (c.Do(kAzDoCreateContainer) != 0) {
      std::fprintf(stderr, "create container: %s\n", c.GetLastError().c_str());
      return 1;
    }
  }

  std::vector<double> libUps, curlUps, libDowns, curlDowns;
  double lastLibUp = 0, lastCurlUp = 0, lastLibDown = 0, lastCurlDown = 0;
  long peakUploadKb = 0;
  fs::path out = dir / "out.bin";
  for (int r = 0; r < rounds; ++r) {
    // Which program goes first alternates between rounds, so that neither always meets the
    // service just after a large write.
    auto libUp = [&]() -> bool {
      Client c;
      Configure(c, t, chosenBlock);
      c.Set(kAzPropLocalFile, file.string());
      ResetPeakResident();
      auto t0 = Clock::now();
      if (c.Do(kAzDoPutBlob, {"lib.bin"}) != 0) {
        std::fprintf(stderr, "client upload: %s\n", c.GetLastError().c_str());
        return false;
      }
      lastLibUp = std::chrono::duration<double>(Clock::now() - t0).count();
      peakUploadKb = std::max(peakUploadKb, PeakResidentKb());
      return true;
    };
    // Upload with curl: the same Put Block requests and the Put Block List, one connection.
    auto curlUp = [&]() -> bool {
      std::vector<std::string> args = {curl, "-s", "-S", "--fail"};
      std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
      std::string blobPath = "/" + t.container + "/curl.bin";
      for (size_t i = 0; i < blocks.size(); ++i) {
        char raw[32];
        std::snprintf(raw, sizeof raw, "block-%010zu", i);
        std::string id = cloudblob::Base64Encode(raw);
        list += "<Latest>" + id + "</Latest>";
        std::vector<std::pair<std::string, std::string>> q = {{"comp", "block"}, {"blockid", id}};
        if (i > 0) args.insert(args.end(), {"--next", "-s", "-S", "--fail"});
        auto h = SignedHeaders(t, "PUT", blobPath, q, static_cast<int64_t>(fs::file_size(blocks[i])), "");
        args.insert(args.end(), h.begin(), h.end());
        args.insert(args.end(), {"-T", blocks[i].string(), "-o", "/dev/null", Url(t, blobPath, q)});
      }
      list += "</BlockList>";
      fs::path listFile = dir / "list.xml";
      std::ofstream(listFile) << list;
      std::vector<std::pair<std::string, std::string>> q = {{"comp", "blocklist"}};
      args.insert(args.end(), {"--next", "-s", "-S", "--fail"});
      auto h = SignedHeaders(t, "PUT", blobPath, q, static_cast<int64_t>(list.size()), "application/xml");
      args.insert(args.end(), h.begin(), h.end());
      args.insert(args.end(), {"-T", listFile.string(), "-o", "/dev/null", Url(t, blobPath, q)});
      auto t0 = Clock::now();
      if (Run(args) != 0) {
        std::fprintf(stderr, "curl upload failed\n");
        return false;
      }
      lastCurlUp = std::chrono::duration<double>(Clock::now() - t0).count();
      return true;
    };
    // Download with the client.
    auto libDown = [&]() -> bool {
      Client c;
      Configure(c, t, chosenBlock);
      c.Set(kAzPropLocalFile, out.string());
      c.Set(kAzPropOverwrite, "1");
      auto t0 = Clock::now();
      if (c.Do(kAzDoGetBlob, {"lib.bin"}) != 0) {
        std::fprintf(stderr, "client download: %s\n", c.GetLastError().c_str());
        return false;
      }
      lastLibDown = std::chrono::duration<double>(Clock::now() - t0).count();
      // The delete is not timed, as for curl.
      if (c.Do(kAzDoDeleteBlob, {"lib.bin"}) != 0) {
        std::fprintf(stderr, "client delete: %s\n", c.GetLastError().c_str());
        return false;
      }
      if (static_cast<int64_t>(fs::file_size(out)) != size) {
        std::fprintf(stderr, "client download: wrong size\n");
        return false;
      }
      fs::remove(out);
      return true;
    };
    // Download with curl.
    auto curlDown = [&]() -> bool {
      std::string blobPath = "/" + t.container + "/curl.bin";
      std::vector<std::string> args = {curl, "-s", "-S", "--fail", "-o", out.string()};
      auto h = SignedHeaders(t, "GET", blobPath, {}, 0, "");
      args.insert(args.end(), h.begin(), h.end());
      args.push_back(Url(t, blobPath, {}));
      auto t0 = Clock::now();
      if (Run(args) != 0) {
        std::fprintf(stderr, "curl download failed\n");
        return false;
      }
      lastCurlDown = std::chrono::duration<double>(Clock::now() - t0).count();
      fs::remove(out);
      Client c;
      Configure(c, t, block);
      return c.Do(kAzDoDeleteBlob, {"curl.bin"}) == 0;
    };
    // Each program uploads its own blob, reads it back, and the blob is deleted, so the
    // service holds at most one copy.
    bool ok = bench::AFirst(r) ? libUp() && libDown() && curlUp() && curlDown()
                         : curlUp() && curlDown() && libUp() && libDown();
    if (!ok) return 1;
    libUps.push_back(lastLibUp);
    curlUps.push_back(lastCurlUp);
    libDowns.push_back(lastLibDown);
    curlDowns.push_back(lastCurlDown);
    std::printf("round %d: upload client %.2f s, curl %.2f s; download client %.2f s, curl %.2f s\n", r + 1,
                lastLibUp, lastCurlUp, lastLibDown, lastCurlDown);
    std::fflush(stdout);
  }

  std::printf("file: %lld MiB, blocks of %lld MiB (%s), %d rounds in alternating order, Azurite %s on loopback\n",
              static_cast<long long>(sizeMb), static_cast<long long>(block / (1024 * 1024)),
              chosenBlock ? "chosen" : "the client's default, as the agent uses it", rounds,
              disk ? "on disk" : "in memory");
  std::printf("median (lowest-highest round):\n");
  std::printf("upload   client %s MiB/s   curl %s MiB/s   ratio %s (goal >= 0.90)\n",
              bench::Text(bench::Summarise(Throughputs(size, libUps)), 1).c_str(),
              bench::Text(bench::Summarise(Throughputs(size, curlUps)), 1).c_str(),
              bench::Text(bench::RatioPerRound(curlUps, libUps)).c_str());
  std::printf("download client %s MiB/s   curl %s MiB/s   ratio %s (goal >= 0.90)\n",
              bench::Text(bench::Summarise(Throughputs(size, libDowns)), 1).c_str(),
              bench::Text(bench::Summarise(Throughputs(size, curlDowns)), 1).c_str(),
              bench::Text(bench::RatioPerRound(curlDowns, libDowns)).c_str());
  std::printf("ratio = curl time / client time of the same round\n");
  std::printf("peak resident memory of the client process during the upload: %.1f MiB (goal < 64)\n",
              peakUploadKb / 1024.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
