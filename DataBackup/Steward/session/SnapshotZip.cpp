/*
 * Packs one file into a ZIP with a single bzip2 entry. The input is cut into pieces, each
 * compressed on its own as a one-block stream or taken from a cache by digest; JoinBlocks then
 * drops their headers and trailers and splices the blocks at bit level, and ZipAround puts the ZIP
 * records around the result. WriteBzip2Zip drives this and turns to libzip when the size, a
 * changing source or a failed join rules it out. The cache is the state shared between calls:
 * emptied at the start, refilled after packing.
 */
#include "DataBackup/Steward/session/SnapshotZip.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

namespace steward {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
constexpr size_t kHeaderBits = 32;  // "BZh9"

// `bits` bits of `s` from bit `pos`, most significant first.
uint64_t BitsAt(std::string_view s, size_t pos, int bits) {
  // There is no bounds check: the caller keeps pos + bits within `s`. Bit 10, for example, is in
  // byte 1 and is shifted down by 7 - 2 = 5.
  uint64_t v = 0;
  for (int i = 0; i < bits; ++i) {
    const size_t p = pos + static_cast<size_t>(i);
    v = (v << 1) | ((static_cast<uint8_t>(s[p >> 3]) >> (7 - (p & 7))) & 1u);
  }
  return v;
}

// Appends bit fields to a byte string. Between calls fewer than 8 bits wait in the low end of
// acc_, so a Put of 32 bits brings it to 39 at most and cannot overflow.
class BitWriter {
 public:
  void Put(uint64_t v, int bits) {  // bits <= 32
    acc_ = (acc_ << bits) | (v & ((uint64_t{1} << bits) - 1));
    n_ += bits;
    while (n_ >= 8) {
      // The cast keeps the low 8 bits only; bits already written still stand above them until the
      // mask after the loop clears them.
      out_.push_back(static_cast<char>(acc_ >> (n_ - 8)));
      n_ -= 8;
    }
    acc_ &= (uint64_t{1} << n_) - 1;
  }
  // Bits [from, to) of `s`; `from` is on a byte boundary.
  void Copy(std::string_view s, size_t from, size_t to) {
    size_t p = from;
    for (; p + 8 <= to; p += 8) Put(static_cast<uint8_t>(s[p >> 3]), 8);
    // The tail of under 8 bits: copying [32, 45) moves one whole byte, then the 5 bits from 40.
    if (p < to) Put(BitsAt(s, p, static_cast<int>(to - p)), static_cast<int>(to - p));
  }
  std::string Finish() {
    // Zero bits fill up the last byte. The string is moved out, so the writer is done after this
    // call.
    if (n_ > 0) Put(0, 8 - n_);
    return std::move(out_);
  }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

std::optional<std::string> CompressPiece(std::string_view piece) {
  // Room for bzip2's worst case, 1% and 600 bytes over the input: 700000 bytes get 707600. `len`
  // goes in as the capacity and comes back as the real length.
  std::string out(piece.size() + piece.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(piece.data()),
                               static_cast<unsigned>(piece.size()), 9, 0, 0) != BZ_OK)
    return std::nullopt;
  out.resize(len);
  return out;
}

void Le16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low byte first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature of a local header.
void Le32(std::string& s, uint32_t v) {
  Le16(s, v & 0xffff);
  Le16(s, v >> 16);
}

// A ZIP of one bzip2 entry around an already compressed stream; sizes under 4 GiB.
std::string ZipAround(const std::string& entry, std::string_view packed, uint32_t crc, uint64_t size) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  // DOS time counts seconds in twos: 13:45:30 gives 13<<11 | 45<<5 | 15 = 28079.
  const uint32_t dosTime = static_cast<uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  // tm_year counts from 1900 and DOS years from 1980, so 2024 is 124 - 80 = 44; an earlier year is
  // held at 0 instead of going negative.
  const uint32_t dosDate = static_cast<uint32_t>((std::max(t.tm_year - 80, 0) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  constexpr uint32_t kVersion = 46;  // bzip2
  constexpr uint32_t kBzip2 = 12;
  // These 26 bytes are the same in the local header and the central directory; one writer for both
  // keeps the two records in agreement.
  auto common = [&](std::string& s) {
    Le16(s, kVersion);
    Le16(s, 0);  // flags
    Le16(s, kBzip2);
    Le16(s, dosTime);
    Le16(s, dosDate);
    Le32(s, crc);
    Le32(s, static_cast<uint32_t>(packed.size()));
    Le32(s, static_cast<uint32_t>(size));
    Le16(s, static_cast<uint32_t>(entry.size()));
    Le16(s, 0);  // extra
  };
  std::string z;
  z.reserve(packed.size() + 2 * entry.size() + 128);
  Le32(z, 0x04034b50);
  common(z);
  z += entry;
  z.append(packed.data(), packed.size());
  const uint32_t cdOffset = static_cast<uint32_t>(z.size());
  Le32(z, 0x02014b50);
  // The high byte 3 tells readers that the upper half of the external attributes is a Unix file
  // mode.
  Le16(z, (3u << 8) | kVersion);  // made on Unix
  common(z);
  Le16(z, 0);                // comment
  Le16(z, 0);                // disk
  Le16(z, 0);                // internal attributes
  Le32(z, 0100644u << 16);   // external attributes: a plain file
  Le32(z, 0);                // local header offset
  z += entry;
  const uint32_t cdSize = static_cast<uint32_t>(z.size()) - cdOffset;
  Le32(z, 0x06054b50);
  Le16(z, 0);
  Le16(z, 0);
  Le16(z, 1);
  Le16(z, 1);
  Le32(z, cdSize);
  Le32(z, cdOffset);
  Le16(z, 0);
  return z;
}

bool WriteWithLibzip(const fs::path& zipPath, const std::string& entry, const fs::path& source) {
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  zip_source_t* src = zip_source_file(z, source.c_str(), 0, -1);
  const zip_int64_t idx = src ? zip_file_add(z, entry.c_str(), src, ZIP_FL_OVERWRITE) : -1;
  // Once zip_file_add succeeds the archive owns the source; until then it has to be freed here.
  // The file itself is read in zip_close, so it must stay in place until then.
  if (idx < 0) {
    if (src) zip_source_free(src);
    zip_discard(z);
    return false;
  }
  zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_BZIP2, 0);
  return zip_close(z) == 0;
}

// `asked` threads, or when 0 one a usable core (at most 8).
unsigned Threads(unsigned asked) {
  if (asked != 0) return asked;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the cores this process may run on, which can be fewer than the
  // machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return std::min(static_cast<unsigned>(CPU_COUNT(&set)), 8u);
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// The raw digest bytes, not hex. An empty result means failure, and PackPieces then neither looks
// the piece up nor keeps it.
std::string Digest(std::string_view piece) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(piece.data(), piece.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Each piece compressed on up to `threads` threads (0: one a usable core), or taken from `old` by
// its digest; with `fresh`, the pieces by their digests go there.
std::vector<std::optional<std::string>> PackPieces(const std::vector<std::string_view>& pieces, unsigned threads,
                                                   const Bzip2PieceCache::Pieces* old,
                                                   Bzip2PieceCache::Pieces* fresh, PackCount* count) {
  // One slot a piece: each thread writes only the index it drew, so no lock is needed and the
  // order of the input is kept.
  std::vector<std::optional<std::string>> packed(pieces.size());
  std::vector<std::string> digests(fresh != nullptr ? pieces.size() : 0);
  std::atomic<size_t> compressed{0};
  {
    const unsigned n = static_cast<unsigned>(
        std::min<size_t>(Threads(threads), std::max<size_t>(1, pieces.size())));
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
        try {
          if (fresh != nullptr) {
            digests[i] = Digest(pieces[i]);
            if (old != nullptr && !digests[i].empty()) {
              auto hit = old->find(digests[i]);
              if (hit != old->end()) {
                packed[i] = hit->second;
                continue;
              }
            }
          }
          packed[i] = CompressPiece(pieces[i]);
          compressed.fetch_add(1);
        } catch (...) {
          // An exception leaving a thread would end the process; here it becomes a missing piece,
          // for which JoinBlocks returns nullopt.
          packed[i].reset();
        }
      }
    };
    // Declared after `next` and `work`, so it is destroyed, and its threads joined, before what
    // they refer to goes. The calling thread is the n-th worker.
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }  // joined
  // Runs after the join, so the map needs no lock. Equal pieces share one entry, as emplace keeps
  // the first.
  if (fresh != nullptr) {
    for (size_t i = 0; i < pieces.size(); ++i)
      if (packed[i] && !digests[i].empty()) fresh->emplace(digests[i], *packed[i]);
  }
  if (count != nullptr) *count = {pieces.size(), compressed.load()};
  return packed;
}

// The blocks of one-block streams joined into one stream; nullopt when one is missing or is not
// one block.
std::optional<std::string> JoinBlocks(const std::vector<std::optional<std::string>>& packed, bool empty) {
  BitWriter w;
  w.Put('B', 8);
  w.Put('Z', 8);
  w.Put('h', 8);
  w.Put('9', 8);
  uint32_t combined = 0;
  for (const auto& piece : packed) {
    if (!piece) return std::nullopt;
    const std::string_view s = *piece;
    // Empty input has no block to splice, and its one compressed piece is already the whole
    // stream.
    if (empty) return std::string(s);  // header and end only
    const size_t total = s.size() * 8;
    // The least a one-block stream can hold: the 32-bit header, then 48 bits of mark and 32 of CRC
    // for both the block and the end.
    if (total < kHeaderBits + 80 + 80 || BitsAt(s, kHeaderBits, 48) != kBlockMagic) return std::nullopt;
    const auto blockCrc = static_cast<uint32_t>(BitsAt(s, kHeaderBits + 48, 32));
    // One block: the stream's CRC is the block's.
    size_t end = 0;
    // The end mark and CRC take the last 80 bits before 0 to 7 padding bits, so each padding is
    // tried: with 800 bits and 3 of padding they start at bit 717. The CRC must match as well as
    // the mark.
    for (size_t pad = 0; pad < 8 && end == 0; ++pad) {
      const size_t at = total - 80 - pad;
      if (BitsAt(s, at, 48) == kEndMagic && BitsAt(s, at + 48, 32) == blockCrc) end = at;
    }
    if (end == 0) return std::nullopt;
    w.Copy(s, kHeaderBits, end);
    // bzip2's stream CRC: rotate left by one, then xor, so the order of blocks counts. After
    // 0x80000001, a block CRC of 2 gives 3 ^ 2 = 1.
    combined = ((combined << 1) | (combined >> 31)) ^ blockCrc;
  }
  w.Put(kEndMagic >> 16, 32);
  w.Put(kEndMagic & 0xffff, 16);
  w.Put(combined, 32);
  return w.Finish();
}

}  // namespace

std::optional<std::string> JoinedBzip2(std::string_view data, size_t piece, unsigned threads) {
  if (piece == 0) return std::nullopt;
  const unsigned n = Threads(threads);
  size_t count = std::max<size_t>(1, (data.size() + piece - 1) / piece);
  if (threads == 0 && count > 1) {
    // As many pieces for every thread: rounded up to a multiple of the threads, each smaller.
    count = (count + n - 1) / n * n;
    piece = (data.size() + count - 1) / count;
    count = (data.size() + piece - 1) / piece;
  }
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(data.substr(std::min(i * piece, data.size()), piece));
  return JoinBlocks(PackPieces(pieces, n, nullptr, nullptr, nullptr), data.empty());
}

// Leaves the cache empty while a stream is being made. A second caller in that time finds nothing
// and compresses all its pieces; the last Keep wins.
Bzip2PieceCache::Pieces Bzip2PieceCache::Take() {
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(pieces_, {});
}

void Bzip2PieceCache::Keep(Pieces pieces) {
  std::lock_guard<std::mutex> g(mu_);
  pieces_ = std::move(pieces);
}

size_t Bzip2PieceCache::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return pieces_.size();
}

Bzip2PieceCache& SnapshotPieceCache() {
  static Bzip2PieceCache cache;
  return cache;
}

std::vector<std::string_view> PagePieces(std::string_view data) {
  std::vector<std::string_view> pieces;
  size_t from = 0, units = 0;
  for (size_t at = 0; at < data.size(); at += kPageUnit) {
    const std::string_view unit = data.substr(at, kPageUnit);
    ++units;
    // A cut depends on the unit's own bytes and the units since the last cut, so after a changed
    // page the cuts can fall back into step. Pieces stay within 64 * 4096 = 262144 bytes, well
    // under kBzip2Piece.
    const bool ends = units >= kMaxPageUnits ||
                      (units >= kMinPageUnits && std::hash<std::string_view>{}(unit) % kPieceEndOdds == 0);
    if (ends || at + unit.size() == data.size()) {
      pieces.push_back(data.substr(from, at + unit.size() - from));
      from = at + unit.size();
      units = 0;
    }
  }
  if (pieces.empty()) pieces.push_back(data);
  return pieces;
}

std::optional<std::string> PagedBzip2(std::string_view data, Bzip2PieceCache* cache, unsigned threads,
                                      PackCount* count) {
  Bzip2PieceCache::Pieces old, fresh;
  if (cache != nullptr) old = cache->Take();
  auto packed = PackPieces(PagePieces(data), threads, &old, cache != nullptr ? &fresh : nullptr, count);
  // Replaces the old set, so pieces no longer in the data drop out and the cache does not grow
  // from run to run.
  if (cache != nullptr) cache->Keep(std::move(fresh));
  return JoinBlocks(packed, data.empty());
}

bool WriteBzip2Zip(const fs::path& zipPath, const std::string& entry, const fs::path& source, Bzip2PieceCache* cache) {
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return false;
  fs::remove(zipPath, ec);
  // Small files gain nothing from pieces, and from 0xffffffff bytes on the 32-bit size fields of
  // ZipAround do not suffice. What passes is also never empty, which mmap would refuse.
  if (size <= kBzip2Piece || size >= 0xffffffffull) return WriteWithLibzip(zipPath, entry, source);
  // Read into a buffer whose pages are all made at once: page by page, a fresh buffer of this
  // size costs a fault a page.
  void* buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (buffer == MAP_FAILED) return false;
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{buffer, size};
  {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    for (ssize_t r; got < size && (r = ::read(fd, static_cast<char*>(buffer) + got, size - got)) != 0;) {
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      got += static_cast<size_t>(r);
    }
    char more = 0;
    // One byte more is asked for to notice a file that grew since its size was taken; a shorter
    // one shows in `got`.
    const bool longer = got == size && ::read(fd, &more, 1) > 0;
    ::close(fd);
    if (got != size || longer) return WriteWithLibzip(zipPath, entry, source);
  }
  const std::string_view data(static_cast<const char*>(buffer), size);
  const std::optional<std::string> packed = PagedBzip2(data, cache);
  if (!packed || packed->size() >= 0xffffffffull) return WriteWithLibzip(zipPath, entry, source);
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const std::string z = ZipAround(entry, *packed, crc, data.size());
  std::FILE* f = std::fopen(zipPath.c_str(), "wbe");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(z.data(), 1, z.size(), f) == z.size();
  // Buffered data may fail to reach the disk only at fclose, so both results count, and a partial
  // zip is removed.
  if (std::fclose(f) != 0 || !ok) {
    fs::remove(zipPath, ec);
    return false;
  }
  return true;
}

}  // namespace steward
