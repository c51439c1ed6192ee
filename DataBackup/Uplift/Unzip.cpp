/*
 * Reads an archive both through libzip and by raw descriptor, and takes it only when the two agree
 * on the entry count and on each entry's sizes and CRC. The headers that pass become entries_,
 * whose positions are also libzip's indexes. Stream is the one path from stored bytes to content:
 * it inflates or passes them through, counts and checksums them, and hands pieces to a sink that
 * fills a string or a file. Open has to succeed before either extraction, and a fault comes back
 * as false or 0 with the reason in error_.
 */
#include "DataBackup/Uplift/Unzip.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace uplift {
namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUtf8 = 1u << 11;
// Size of the streaming buffers and also the cap on one write, so progress is reported, and a
// cancel noticed, at least once per 64 KiB written.
constexpr size_t kPiece = 65536;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped. Reaching the
// end of the file before n bytes counts as a failure, so true means the whole buffer is filled.
bool ReadAt(int fd, uint64_t offset, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset + got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The date packs years since 1980, month and day in 7, 4 and 5 bits; the time packs hour, minute
// and two-second units in 5, 6 and 5. Date 0x5C25 with time 0x6BCF gives 2026-01-05 13:30:30.
std::chrono::system_clock::time_point DosTime(uint16_t date, uint16_t time) {
  plat::LocalTime t;
  t.year = 1980 + (date >> 9);
  t.month = (date >> 5) & 0x0f;
  t.day = date & 0x1f;
  t.hour = time >> 11;
  t.minute = (time >> 5) & 0x3f;
  t.second = (time & 0x1f) * 2;
  // A date field of 0 gives month 0 and day 0, which is no day; the entry then gets the current
  // time instead of failing the archive.
  if (t.month < 1 || t.month > 12 || t.day < 1) return std::chrono::system_clock::now();
  return plat::FromLocal(t);
}

// nullopt means the file could not be opened or read. It is kept apart from the value 0, which is
// the correct CRC of an empty file.
std::optional<uint32_t> FileCrc(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uLong crc = crc32(0L, Z_NULL, 0);
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(r));
  }
  ::close(fd);
  return static_cast<uint32_t>(crc);
}

}  // namespace

U_Unzip::~U_Unzip() { Close(); }

// Can be called in any state and more than once. error_ is left alone, so a reason set before or
// after closing survives.
void U_Unzip::Close() {
  if (za_ != nullptr) zip_discard(za_);
  za_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  entries_.clear();
}

// The result is false in every case, so a caller can record the reason and fail in one expression,
// as in "return Fail(...)" or "ok = Fail(...)".
bool U_Unzip::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

uint64_t U_Unzip::GetTotalSize() const {
  uint64_t total = 0;
  for (const auto& e : entries_) total += e.size;
  return total;
}

int U_Unzip::Open(const std::filesystem::path& path) {
  Close();
  error_.clear();
  path_ = path;
  // Undoes a half-done Open: entries already accepted are dropped with the handles, so a refusal
  // at the last entry leaves as little behind as one at the first.
  auto refuse = [&](std::string why) {
    Close();
    error_ = std::move(why);
    return 0;
  };
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return refuse("cannot open " + path.string());
  struct stat st {};
  // 22 bytes is the end record without a comment. The test also keeps fileSize - 22 below from
  // wrapping under zero.
  if (::fstat(fd_, &st) != 0 || st.st_size < 22) return refuse("not a ZIP archive (too short)");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  // The end record closes the file: no archive comment, central directory right before it.
  unsigned char end[22];
  if (!ReadAt(fd_, fileSize - 22, end, 22) || Le32(end) != kEndSig) return refuse("no end record at the end");
  const uint16_t count = Le16(end + 10);
  // The 32-bit fields are held in 64 bits so that the sums and differences below cannot wrap.
  const uint64_t cdSize = Le32(end + 12);
  const uint64_t cdOffset = Le32(end + 16);
  if (Le16(end + 4) != 0 || Le16(end + 6) != 0 || Le16(end + 8) != count || Le16(end + 20) != 0)
    return refuse("split archive or archive comment");
  // The first test guards the subtraction in the second. A file of 1000 bytes with a directory of
  // 200 must give the offset 778. It also bounds the buffer allocated for the directory by the
  // file's size.
  if (cdSize > fileSize - 22 || cdOffset != fileSize - 22 - cdSize)
    return refuse("central directory not right before the end record");
  if (count == 0) return refuse("archive without entries");
  std::string cd(cdSize, '\0');
  if (!ReadAt(fd_, cdOffset, cd.data(), cdSize)) return refuse("central directory unreadable");

  int err = 0;
  za_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // Without a handle libzip gives just a number, so a zip_error_t turns it into text. The text is
  // copied before zip_error_fini frees it.
  if (za_ == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return refuse("archive refused: " + why);
  }
  // With equal counts, index i of the loop below can be used for libzip's entry i, both in the
  // comparison here and later in Stream.
  if (zip_get_num_entries(za_, 0) != count) return refuse("entry count does not match");

  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  size_t pos = 0;
  for (uint16_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a central header. It must be inside the buffer before a field
    // is read; the variable lengths are checked next, before the name is taken.
    if (pos + 46 > cd.size() || Le32(p + pos) != kCentralSig) return refuse("central directory entry out of bounds");
    const unsigned char* h = p + pos;
    const uint8_t system = h[5];
    const uint16_t flags = Le16(h + 8), method = Le16(h + 10), time = Le16(h + 12), date = Le16(h + 14);
    const uint32_t crc = Le32(h + 16), csize = Le32(h + 20), usize = Le32(h + 24);
    const uint16_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
    const uint32_t extAttr = Le32(h + 38), localOffset = Le32(h + 42);
    if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) return refuse("central directory entry out of bounds");
    std::string raw(reinterpret_cast<const char*>(h + 46), nameLen);
    pos += 46 + static_cast<size_t>(nameLen) + extraLen + commentLen;

    // In a 32-bit field this value says that the real one is in a ZIP64 extra field, so it must
    // not be used as a size or offset.
    if (csize == 0xffffffffu || usize == 0xffffffffu || localOffset == 0xffffffffu)
      return refuse("ZIP64 entries are not supported: " + raw);
    if (flags & kFlagEncrypted) return refuse("encrypted entry: " + raw);
    if (flags & kFlagDescriptor) return refuse("entry with a data descriptor: " + raw);
    if (method != 0 && method != 8) return refuse("unsupported method " + std::to_string(method) + ": " + raw);
    if (method == 0 && csize != usize) return refuse("stored entry with two sizes: " + raw);

    Entry e;
    std::optional<std::string> name;
    // A name flagged as UTF-8 that is not valid UTF-8 leaves `name` empty and is refused below; it
    // is not tried in the ANSI code page.
    if (flags & kFlagUtf8) {
      if (plat::IsValidUtf8(raw)) name = raw;
    } else {
      name = plat::AnsiToUtf8(raw);
    }
    if (!name) return refuse("entry name in no known encoding");
    // Done before the folder, length and containment checks, so that all of them see one kind of
    // separator.
    for (char& c : *name)
      if (c == '\\') c = '/';
    // The upper half of the attributes is a Unix mode only when the creating system is 3 (Unix):
    // 0x81A40000 then gives a regular file with 0644. For other systems it counts as 0, and the
    // link test cannot match.
    const unsigned unixMode = system == 3 ? (extAttr >> 16) : 0;
    if ((unixMode & S_IFMT) == S_IFLNK) return refuse("link entry: " + *name);
    // One sign of three is enough: a trailing slash, the DOS directory bit 0x10 or the Unix file
    // type.
    e.folder = (!name->empty() && name->back() == '/') || (extAttr & 0x10) || (unixMode & S_IFMT) == S_IFDIR;
    if (name->size() >= 2 && (*name)[1] == ':') return refuse("entry name with a drive: " + *name);
    // Names no file system here can hold are refused before anything is written.
    if (name->size() >= PATH_MAX) return refuse("entry name too long");
    // Parts are measured in bytes of the UTF-8 form, because a Hangul syllable of two bytes in
    // CP949 takes three there. The end of the name closes the last part.
    for (size_t b = 0; b < name->size();) {
      size_t end = name->find('/', b);
      if (end == std::string::npos) end = name->size();
      if (end - b > NAME_MAX) return refuse("entry name with a part longer than " + std::to_string(NAME_MAX) + " bytes");
      b = end + 1;
    }
    // This root serves just to test the name at opening time; ExtractAll joins the name again with
    // its real target.
    if (!plat::JoinInside("/x", *name)) return refuse("entry name leads outside the folder: " + *name);
    if (e.folder && name->back() != '/') name->push_back('/');
    e.name = *name;
    e.compressedSize = csize;
    e.size = usize;
    e.crc = crc;
    e.method = method;
    e.mtime = DosTime(date, time);
    // The mask turns 0775 into 0755 and 0666 into 0644. Without any Unix permission bits the DOS
    // read-only bit decides between 0444 and 0644.
    if (unixMode & 0777)
      e.mode = unixMode & 0755;  // never writable by group or others
    else
      e.mode = (extAttr & 0x01) ? 0444 : 0644;
    if (e.folder && e.size != 0) return refuse("folder entry with content: " + e.name);

    // The local header must agree: same method and flags, sizes and CRC in place.
    unsigned char lh[30];
    if (static_cast<uint64_t>(localOffset) + 30 > cdOffset || !ReadAt(fd_, localOffset, lh, 30) ||
        Le32(lh) != kLocalSig)
      return refuse("local header out of bounds: " + e.name);
    const uint16_t lflags = Le16(lh + 6), lmethod = Le16(lh + 8);
    if ((lflags & kFlagDescriptor) || lmethod != method || Le32(lh + 14) != crc || Le32(lh + 18) != csize ||
        Le32(lh + 22) != usize)
      return refuse("local header does not match the central directory: " + e.name);
    // The local header's own name and extra lengths count here, since its extra field may differ
    // in length from the central one. At offset 0 with a name of 8 bytes and no extra field, the
    // data starts at 38.
    e.dataOffset = static_cast<uint64_t>(localOffset) + 30 + Le16(lh + 26) + Le16(lh + 28);
    if (e.dataOffset + csize > cdOffset) return refuse("entry data out of bounds: " + e.name);

    zip_stat_t zs;
    zip_stat_init(&zs);
    // Stream reads the data through libzip, so libzip has to hold the same sizes and CRC that were
    // checked above.
    if (zip_stat_index(za_, i, 0, &zs) != 0 || zs.size != usize || zs.comp_size != csize || zs.crc != crc)
      return refuse("entry differs from the library's reading: " + e.name);
    entries_.push_back(std::move(e));
  }
  return 1;
}

// Takes the entry's raw bytes from libzip and inflates them here, which lets it notice bytes after
// the deflate end or a wrong length. The sink gets its pieces before the CRC is known, so a caller
// must throw away what it received when this returns false.
bool U_Unzip::Stream(size_t index, const std::function<bool(const char*, size_t)>& sink) {
  if (za_ == nullptr || index >= entries_.size()) return Fail("no such entry");
  const Entry& e = entries_[index];
  zip_file_t* zf = zip_fopen_index(za_, index, ZIP_FL_COMPRESSED);
  if (zf == nullptr) return Fail("cannot read entry " + e.name + ": " + zip_strerror(za_));
  std::vector<char> in(kPiece), out(kPiece);
  uint64_t readTotal = 0, outTotal = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  // A stored entry has no end mark of its own, so it counts as ended from the start and passes the
  // final test for an unfinished stream.
  bool ok = true, ended = e.method == 0;
  z_stream zs{};
  // Negative window bits select raw deflate, which is what a ZIP holds, without a zlib header or
  // trailer.
  if (e.method == 8 && inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
    zip_fclose(zf);
    return Fail("inflate could not start");
  }
  // The size is tested before the sink is called: for an entry of 100 bytes, a piece that would
  // bring the total to 101 is refused and the sink never sees it.
  auto emit = [&](const char* data, size_t n) {
    outTotal += n;
    if (outTotal > e.size) return Fail("entry longer than its size: " + e.name);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    return sink(data, n);
  };
  while (ok && readTotal < e.compressedSize) {
    zip_int64_t n = zip_fread(zf, in.data(), std::min<uint64_t>(in.size(), e.compressedSize - readTotal));
    // 0 is a fault as well as a negative result, because the loop runs only while bytes are still
    // due.
    if (n <= 0) {
      ok = Fail("entry data cut short: " + e.name);
      break;
    }
    readTotal += static_cast<uint64_t>(n);
    if (e.method == 0) {
      ok = emit(in.data(), static_cast<size_t>(n));
      continue;
    }
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    // One piece of input may fill the output buffer many times over, so inflate is called until it
    // has taken all of it.
    while (ok && zs.avail_in > 0) {
      // `ended` outlives the piece, so this catches surplus bytes in the same piece and in a later
      // one.
      if (ended) {
        ok = Fail("data after the end of the deflate stream: " + e.name);
        break;
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        ok = Fail("broken deflate data: " + e.name);
        break;
      }
      size_t produced = out.size() - zs.avail_out;
      if (produced > 0) ok = emit(out.data(), produced);
      if (rc == Z_STREAM_END) ended = true;
      if (rc == Z_OK && produced == 0 && zs.avail_in == 0) break;
    }
  }
  // Output still held back by inflate once all input is in.
  while (ok && e.method == 8 && !ended) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    zs.next_in = nullptr;
    zs.avail_in = 0;
    // With no input left, inflate gives more output, reaches its end, or produces nothing. The
    // last case leaves `ended` false and is reported below as a stream that does not end.
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = out.size() - zs.avail_out;
    if (produced > 0) ok = emit(out.data(), produced);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (produced == 0) {
      break;
    }
  }
  // The loops leave by break and not by return, so that the inflate state and the entry handle are
  // released here on failure too.
  if (e.method == 8) inflateEnd(&zs);
  zip_fclose(zf);
  // Comes before the final tests so that the first reason, a sink's "cancelled" among them, is not
  // overwritten.
  if (!ok) return false;
  if (!ended) return Fail("deflate stream does not end: " + e.name);
  if (outTotal != e.size) return Fail("entry size does not match: " + e.name);
  if (static_cast<uint32_t>(crc) != e.crc) return Fail("CRC mismatch: " + e.name);
  return true;
}

// On failure `crc` keeps its old value and `content` may hold the pieces that came before the
// fault.
int U_Unzip::ExtractEntry(size_t index, uint32_t& crc, std::string& content) {
  content.clear();
  if (!Stream(index, [&](const char* d, size_t n) {
        content.append(d, n);
        return true;
      }))
    return 0;
  // Stream has already compared the computed CRC with this one, so the header's value is the
  // content's.
  crc = entries_[index].crc;
  return 1;
}

// `target` itself is neither created nor removed here, so it must exist. The two lists record what
// was made, in order, for the cleanup at the end.
int U_Unzip::ExtractAll(const std::filesystem::path& target) {
  error_.clear();
  if (za_ == nullptr || entries_.empty()) {
    error_ = "no archive open";
    return 0;
  }
  std::vector<std::filesystem::path> createdFolders, writtenFiles;
  uint64_t written = 0;
  bool ok = true;

  // Walks up from `folder` to the first one that exists, then creates the missing ones from the
  // top down: with only a there, a/b/c collects c and b and creates b, then c. Just the folders
  // made here are recorded, so those that stood before survive a cleanup.
  auto makeFolders = [&](const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto f = folder; !f.empty() && f != target && !std::filesystem::exists(f, ec); f = f.parent_path()) {
      if (ec) return Fail("cannot reach folder " + f.string());
      missing.push_back(f);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!std::filesystem::create_directory(*it, ec) || ec) return Fail("cannot create folder " + it->string());
      createdFolders.push_back(*it);
    }
    return std::filesystem::is_directory(folder, ec) || Fail("not a folder: " + folder.string());
  };

  // Every fault is a result: nothing of a package may throw past the extractor.
  try {
    for (size_t i = 0; ok && i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      auto dest = plat::JoinInside(target, e.name);
      if (!dest) {
        ok = Fail("entry name leads outside the folder: " + e.name);
        break;
      }
      if (dest->native().size() >= PATH_MAX) {
        ok = Fail("path too long: " + e.name);
        break;
      }
      if (e.folder) {
        ok = makeFolders(*dest);
        continue;
      }
      // A file's folders need not be listed before it, or at all; they are made from its name.
      if (!(ok = makeFolders(dest->parent_path()))) break;
      std::error_code ec;
      // Tested first, because the remove below would also take a link or an empty folder.
      if (std::filesystem::is_symlink(*dest, ec) || std::filesystem::is_directory(*dest, ec)) {
        ok = Fail("entry would replace a folder or link: " + e.name);
        break;
      }
      std::filesystem::remove(*dest, ec);
      // The file stays private to its owner until its content is verified; the entry's mode is set
      // after that. O_NOFOLLOW makes the open fail if a link has appeared at the name since the
      // test.
      int fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        ok = Fail("cannot create " + dest->string());
        break;
      }
      // Recorded before the first byte is written, so that a half-written file is cleaned up too.
      writtenFiles.push_back(*dest);
      ok = Stream(i, [&](const char* data, size_t n) {
        size_t off = 0;
        while (off < n) {
          size_t piece = std::min(kPiece, n - off);
          ssize_t w = ::write(fd, data + off, piece);
          if (w <= 0) return Fail("write failed: " + dest->string());
          off += static_cast<size_t>(w);
          written += static_cast<uint64_t>(w);
          // `written` runs on over all entries, so it can be set against GetTotalSize(). A cancel
          // leaves as a failed write does: the sink returns false and Stream stops.
          if (progress_ && progress_(written)) return Fail("cancelled");
        }
        return true;
      });
      // close may be the first call to report a failed write. An earlier reason is kept.
      if (::close(fd) != 0 && ok) ok = Fail("write failed: " + dest->string());
      if (!ok) break;
      // Read back what is on disk and check it once more.
      auto crc = FileCrc(*dest);
      if (!crc || *crc != e.crc) {
        ok = Fail("written file does not match its CRC: " + e.name);
        break;
      }
      ::chmod(dest->c_str(), e.mode);
      // The times are set last, since writing the content would have changed them.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.mtime.time_since_epoch()).count();
      struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
      ::utimensat(AT_FDCWD, dest->c_str(), times, 0);
    }
  } catch (const std::exception& ex) {
    ok = Fail(std::string("extraction failed: ") + ex.what());
  }
  if (!ok) {
    // Everything this extraction wrote goes again, the newest first; folders only when empty.
    std::error_code ec;
    // Files go before folders, as rmdir takes only an empty folder.
    for (auto it = writtenFiles.rbegin(); it != writtenFiles.rend(); ++it) std::filesystem::remove(*it, ec);
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) ::rmdir(it->c_str());
    return 0;
  }
  return 1;
}

}  // namespace uplift
