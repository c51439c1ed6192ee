#pragma once
// Archives for the extractor and installer tests: made with libzip, and by hand where a test
// needs what no tool writes (CP949 names, wrong CRCs, data descriptors, unfinished deflate).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ziptest {

struct LibzipEntry {
  std::string name;     // UTF-8; ending in "/" makes a folder
  std::string content;
  bool deflate = true;
  unsigned unixMode = 0;  // 0: libzip's default
  bool aes = false;       // AES-256 with the archive's password
};
// Writes the archive with libzip; false on failure.
bool MakeWithLibzip(const std::filesystem::path& path, const std::vector<LibzipEntry>& entries,
                    const char* password = nullptr);

struct HandEntry {
  std::string rawName;         // bytes as stored
  std::string content;
  uint16_t flags = 0;          // general-purpose flags (bit 3: sizes after the data)
  bool deflate = false;
  bool finishDeflate = true;   // false: the deflate stream is flushed but never ended
  int64_t crcDelta = 0;        // added to the CRC written in both headers
  uint8_t system = 0;          // "version made by" high byte (3: Unix)
  uint32_t externalAttr = 0;
};
// Writes an archive by hand; `comment` goes after the end record.
std::string MakeByHand(const std::vector<HandEntry>& entries, const std::string& comment = {});

bool WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A file's permission bits as "0755" ("<missing>" when it is not there).
std::string ModeText(const std::filesystem::path& path);

}  // namespace ziptest
