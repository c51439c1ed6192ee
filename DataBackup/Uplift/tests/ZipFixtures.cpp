/*
 * Builds zip archives for tests in two independent ways, with helpers to write bytes and read back
 * modes. MakeWithLibzip queues entries on an open handle and leaves the writing to the final
 * close. MakeByHand grows two strings in step, local records with their data and the central
 * directory, then joins them and appends the end record. Its fields go out little-endian without
 * consistency checks, so an entry can contradict its own data.
 */
#include "DataBackup/Uplift/tests/ZipFixtures.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

namespace ziptest {

bool MakeWithLibzip(const std::filesystem::path& path, const std::vector<LibzipEntry>& entries, const char* password) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source only points into e.content, which libzip reads during zip_close, so entries
      // must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) {
        // The archive takes ownership of the source only when the add succeeds; after a failure it
        // is still ours to free.
        zip_source_free(src);
        zip_discard(za);
        return false;
      }
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (idx < 0) {
      zip_discard(za);
      return false;
    }
    // The Unix mode sits in the upper 16 bits: octal 0100755 is 0x81ED and becomes 0x81ED0000.
    if (e.unixMode != 0)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
    if (e.aes && zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password) != 0) {
      zip_discard(za);
      return false;
    }
  }
  return zip_close(za) == 0;
}

namespace {
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
// Negative window bits give raw deflate, without zlib header or trailer, as zip entries need. With
// finish false the sync flush emits all input up to a byte boundary but marks no block as final.
std::string Deflate(const std::string& in, bool finish) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}
}  // namespace

std::string MakeByHand(const std::vector<HandEntry>& entries, const std::string& comment) {
  std::string body, central;
  for (const auto& e : entries) {
    const std::string data = e.deflate ? Deflate(e.content, e.finishDeflate) : e.content;
    // The CRC covers the uncompressed content, and the delta wraps at 32 bits: empty content (CRC
    // 0) with delta -1 gives 0xFFFFFFFF.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())) +
                              e.crcDelta);
    const bool descriptor = e.flags & 8;
    // Must be taken before the local header is appended. After a first stored entry with a 5-byte
    // name and 3 data bytes, the next offset is 30 + 5 + 3 = 38, or 54 with the 16-byte
    // descriptor.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    const uint16_t method = e.deflate ? 8 : 0;
    // Local header: with a data descriptor the CRC and sizes there are zero.
    Put32(body, 0x04034b50);
    Put16(body, 20);
    Put16(body, e.flags);
    Put16(body, method);
    Put16(body, 0x6000);  // 12:00
    // DOS date, years counted from 1980: 46 << 9 | 1 << 5 | 5.
    Put16(body, 0x5C25);  // 2026-01-05
    Put32(body, descriptor ? 0 : crc);
    Put32(body, descriptor ? 0 : static_cast<uint32_t>(data.size()));
    Put32(body, descriptor ? 0 : static_cast<uint32_t>(e.content.size()));
    Put16(body, static_cast<uint16_t>(e.rawName.size()));
    Put16(body, 0);
    body += e.rawName;
    body += data;
    if (descriptor) {
      Put32(body, 0x08074b50);
      Put32(body, crc);
      Put32(body, static_cast<uint32_t>(data.size()));
      Put32(body, static_cast<uint32_t>(e.content.size()));
    }
    Put32(central, 0x02014b50);
    Put16(central, static_cast<uint16_t>((e.system << 8) | 20));
    Put16(central, 20);
    Put16(central, e.flags);
    Put16(central, method);
    Put16(central, 0x6000);
    Put16(central, 0x5C25);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(data.size()));
    Put32(central, static_cast<uint32_t>(e.content.size()));
    Put16(central, static_cast<uint16_t>(e.rawName.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, e.externalAttr);
    Put32(central, offset);
    central += e.rawName;
  }
  std::string out = body + central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  // The central directory starts where the local records end, so its offset is the size of body.
  Put32(out, static_cast<uint32_t>(body.size()));
  Put16(out, static_cast<uint16_t>(comment.size()));
  out += comment;
  return out;
}

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// Follows symbolic links, so a dangling one also counts as missing. The mask drops the file type
// but keeps setuid, setgid and sticky: 0100644 gives "0644", 04755 gives "4755".
std::string ModeText(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "<missing>";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

}  // namespace ziptest
