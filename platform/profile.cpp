/*
 * Reads and changes INI-style settings files, always as a whole: a call loads the lines, works on
 * them and, for a change, hands the full text to WriteFileAtomic. SectionOf and EntryOf interpret
 * single lines, and FindSection gives the line range in which keys are looked up. Names compare
 * without case, and lines that a change does not concern, comments included, are carried over.
 * Writers hold a FileWriteLock from before the read until after the store, so that none overwrites
 * another's change; readers take no lock.
 */
#include "platform/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/root.h"
#include "platform/text.h"

namespace plat::profile {
namespace {

namespace fs = std::filesystem;

// One mutex for all files, held as long as a FileWriteLock lives. It is not recursive, so a
// function holding the lock must not call another writer.
std::mutex gWriteMu;

// The file's lines without line ends. A UTF-8 BOM is dropped; a file that is not UTF-8 is read
// in the ANSI code page (files written by older tools).
std::vector<std::string> ReadLines(const fs::path& file, bool* exists = nullptr) {
  std::vector<std::string> lines;
  auto bytes = ReadFileBytes(file);
  // Lets the caller tell a file that could not be read from an empty one, as both give no lines.
  if (exists != nullptr) *exists = bytes.has_value();
  if (!bytes) return lines;
  std::string text = std::move(*bytes);
  // Left in place, the mark would stick to the first line and hide a section header there.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!IsValidUtf8(text)) {
    if (auto converted = AnsiToUtf8(text)) text = std::move(*converted);
  }
  size_t pos = 0;
  // Text ending in a line break yields no extra empty line: "a\r\nb\r\n" gives "a" and "b".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  return lines;
}

// Section name of a header line ("[name]"), or nullopt.
std::optional<std::string> SectionOf(const std::string& line) {
  std::string t = Trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  // The first ']' ends the name and the rest of the line is ignored, so "[a] x" names section a.
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return Trim(std::string_view(t).substr(1, close - 1));
}

// Key and value of an entry line ("key = value"), or false for comments and other lines.
bool EntryOf(const std::string& line, std::string& key, std::string& value) {
  std::string t = Trim(line);
  // Only ';' starts a comment; "#a=b" is an entry with the key "#a".
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  // The first '=' splits the line, so a value may contain more of them.
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(std::string_view(t).substr(0, eq));
  value = Trim(std::string_view(t).substr(eq + 1));
  // Quotes come off after trimming, and only one matching pair, so they can protect outer spaces
  // in a value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

// [begin, end) line range of the body of the first section named `section`; begin is the header.
bool FindSection(const std::vector<std::string>& lines, std::string_view section, size_t& begin, size_t& end) {
  // For the lines "[a]", "x=1", "[b]" and section a, begin is 0 and end is 2. Both stay unset when
  // nothing is found.
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionOf(lines[i]);
    if (!name || !EqualsNoCase(*name, section)) continue;
    begin = i;
    end = i + 1;
    while (end < lines.size() && !SectionOf(lines[end])) ++end;
    return true;
  }
  return false;
}

// A line break in a value would start a new line in the file and could pass for another entry or
// header. The length 3 is given because the set itself contains a NUL.
bool HasBadChar(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Serialises writers of one file between processes (the lock lives in the runtime folder,
// not beside the file) and threads.
class FileWriteLock {
 public:
  // guard_ is initialised before this body runs, so the thread lock is always taken before the
  // file lock.
  explicit FileWriteLock(const fs::path& file) : guard_(gWriteMu) {
    std::error_code ec;
    fs::path abs = fs::absolute(file, ec);
    // The normalised absolute path gives different spellings of one path the same lock name. Two
    // files with equal hashes would merely share a lock.
    size_t h = std::hash<std::string>{}(abs.lexically_normal().string());
    char name[64];
    std::snprintf(name, sizeof name, "profile-%zx.lock", h);
    // Without a usable runtime folder the write goes on under the thread lock alone, as when
    // the lock file cannot be opened.
    try {
      fd_ = ::open((RuntimeDir() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } catch (const std::exception&) {
      fd_ = -1;
    }
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the flock; the mutex follows when guard_ is destroyed after
  // this body.
  ~FileWriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

bool Store(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  // Each line gets CRLF, so a file that had bare LF line ends is converted by its first change.
  for (const auto& l : lines) text += l + "\r\n";
  return WriteFileAtomic(file, text, 0600);  // the user's settings and server aliases: the user's alone
}

}  // namespace

std::string GetString(const fs::path& file, std::string_view section, std::string_view key,
                      std::string_view defaultValue) {
  auto lines = ReadLines(file);
  size_t b = 0, e = 0;
  std::string s = Trim(section), k = Trim(key);
  if (!FindSection(lines, s, b, e)) return std::string(defaultValue);
  // The first matching entry wins, and an empty value is returned as it is, not replaced by the
  // default.
  std::string lk, lv;
  for (size_t i = b + 1; i < e; ++i)
    if (EntryOf(lines[i], lk, lv) && EqualsNoCase(lk, k)) return lv;
  return std::string(defaultValue);
}

int GetInt(const fs::path& file, std::string_view section, std::string_view key, int defaultValue) {
  const std::string kMissing("\x01");
  std::string v = GetString(file, section, key, kMissing);
  if (v == kMissing) return defaultValue;
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  // At least one digit must follow the sign. Text after the digits is ignored: "12px" gives 12,
  // "px" the default.
  if (i >= v.size() || v[i] < '0' || v[i] > '9') return defaultValue;
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // The cap is one above the largest int, so that -2147483648 can still be formed. "3000000000"
    // stops at 2147483648 and is cut to 2147483647 below.
    if (n > 0x7FFFFFFFLL + 1) n = 0x7FFFFFFFLL + 1;
  }
  if (neg) n = -n;
  if (n > 0x7FFFFFFFLL) n = 0x7FFFFFFFLL;
  return static_cast<int>(n);
}

bool WriteString(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  std::string s = Trim(section), k = Trim(key);
  if (s.empty() || k.empty()) return false;
  if (HasBadChar(section) || HasBadChar(key) || HasBadChar(value)) return false;
  // A ']' would end the header early, and the section would read back under a shorter name.
  if (s.find(']') != std::string::npos) return false;
  // Such a key would be split at the wrong place or be read back as a header or comment.
  if (k.find('=') != std::string::npos || k[0] == '[' || k[0] == ';') return false;

  FileWriteLock lock(file);
  auto lines = ReadLines(file);
  std::string entry = k + "=" + std::string(value);
  size_t b = 0, e = 0;
  // A file that does not exist has no lines either, so it is created here with just this section.
  if (!FindSection(lines, s, b, e)) {
    lines.push_back("[" + s + "]");
    lines.push_back(entry);
    return Store(file, lines);
  }
  std::string lk, lv;
  for (size_t i = b + 1; i < e; ++i) {
    if (EntryOf(lines[i], lk, lv) && EqualsNoCase(lk, k)) {
      // Keeps the key's spelling from the file: writing NAME over "name=1" leaves "name".
      lines[i] = lk + "=" + std::string(value);
      return Store(file, lines);
    }
  }
  // Steps back over blank lines at the section's end. With "[a]", "x=1", "" and "[b]", at goes
  // from 3 to 2, and the blank line still separates the sections.
  size_t at = e;
  while (at > b + 1 && Trim(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
  return Store(file, lines);
}

bool DeleteKey(const fs::path& file, std::string_view section, std::string_view key) {
  FileWriteLock lock(file);
  bool exists = false;
  auto lines = ReadLines(file, &exists);
  if (!exists) return true;
  size_t b = 0, e = 0;
  std::string s = Trim(section), k = Trim(key);
  if (!FindSection(lines, s, b, e)) return true;
  std::string lk, lv;
  bool changed = false;
  // Goes backwards, so erasing a line does not shift those still to be checked. Every duplicate is
  // removed, as a remaining one would become the value that GetString finds.
  for (size_t i = e; i-- > b + 1;) {
    if (EntryOf(lines[i], lk, lv) && EqualsNoCase(lk, k)) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    }
  }
  // With nothing removed, the file is not rewritten and the call counts as a success.
  return !changed || Store(file, lines);
}

bool DeleteSection(const fs::path& file, std::string_view section) {
  FileWriteLock lock(file);
  bool exists = false;
  auto lines = ReadLines(file, &exists);
  if (!exists) return true;
  std::string s = Trim(section);
  bool changed = false;
  size_t b = 0, e = 0;
  // A name may head several sections; each round removes one with its whole body, comments
  // included, until none is left.
  while (FindSection(lines, s, b, e)) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b), lines.begin() + static_cast<std::ptrdiff_t>(e));
    changed = true;
  }
  return !changed || Store(file, lines);
}

std::vector<std::string> SectionNames(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& line : ReadLines(file)) {
    auto name = SectionOf(line);
    if (!name) continue;
    bool seen = false;
    // Names differing only in case count once, with the spelling that comes first in the file.
    for (const auto& o : out) seen = seen || EqualsNoCase(o, *name);
    if (!seen) out.push_back(*name);
  }
  return out;
}

std::vector<std::string> KeyNames(const fs::path& file, std::string_view section) {
  std::vector<std::string> out;
  auto lines = ReadLines(file);
  size_t b = 0, e = 0;
  // Only the first section of that name is listed, the same one GetString reads.
  if (!FindSection(lines, Trim(section), b, e)) return out;
  std::string k, v;
  for (size_t i = b + 1; i < e; ++i) {
    if (!EntryOf(lines[i], k, v)) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || EqualsNoCase(o, k);
    if (!seen) out.push_back(k);
  }
  return out;
}

}  // namespace plat::profile
