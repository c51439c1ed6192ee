#include "DataBackup/Vaultory/Syncwright/TextFileRead.h"

#include <fstream>
#include <iterator>

#include "platform/text.h"

namespace VaultorySync {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Splits decoded characters into lines: CR LF, a lone CR and a lone LF each end one line; the
// text after the last terminator is the last line (empty when the file ends with a break).
class LineSplitter {
 public:
  explicit LineSplitter(std::vector<std::string>& lines) : lines_(lines) {}
  void Put(char32_t c) {
    if (pendingCr_) {
      pendingCr_ = false;
      if (c == U'\n') return;  // CR LF ends one line only
    }
    if (c == U'\r' || c == U'\n') {
      lines_.push_back(std::move(cur_));
      cur_.clear();
      pendingCr_ = (c == U'\r');
      return;
    }
    plat::AppendUtf8(cur_, c);
  }
  void Finish() { lines_.push_back(std::move(cur_)); }

 private:
  std::vector<std::string>& lines_;
  std::string cur_;
  bool pendingCr_ = false;
};

// Length of a well-formed UTF-8 sequence at i (1-4), 0 when the byte does not start one.
size_t Utf8SequenceAt(const std::string& b, size_t i, char32_t& cp) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  unsigned char c = u(i);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    // Decoded whole: four replacement characters would corrupt a valid character above U+FFFF.
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > b.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (u(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

CTextFileRead::CTextFileRead(const std::filesystem::path& hostPath, std::string codePage)
    : codePage_(std::move(codePage)) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  open_ = true;
  Decode(bytes);
}

void CTextFileRead::Decode(const std::string& b) {
  size_t start = 0;
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    encoding_ = UNI16_LE, start = 2;
  } else if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF) {
    encoding_ = UNI16_BE, start = 2;
  } else if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xEF && static_cast<unsigned char>(b[1]) == 0xBB &&
             static_cast<unsigned char>(b[2]) == 0xBF) {
    encoding_ = UTF_8, start = 3;
  } else {
    encoding_ = ASCII;
  }

  LineSplitter out(lines_);
  if (encoding_ == UNI16_LE || encoding_ == UNI16_BE) {
    bool le = encoding_ == UNI16_LE;
    auto unit = [&](size_t i) -> char16_t {
      auto lo = static_cast<unsigned char>(b[le ? i : i + 1]);
      auto hi = static_cast<unsigned char>(b[le ? i + 1 : i]);
      return static_cast<char16_t>(lo | (hi << 8));
    };
    for (size_t i = start; i + 1 < b.size(); i += 2) {
      char16_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
        char16_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          out.Put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      out.Put((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
  } else if (encoding_ == UTF_8) {
    for (size_t i = start; i < b.size();) {
      char32_t cp = 0;
      size_t n = Utf8SequenceAt(b, i, cp);
      if (n == 0) {
        out.Put(kReplacement);  // a broken byte stands for itself only
        ++i;
      } else {
        out.Put(cp);
        i += n;
      }
    }
  } else {
    // ANSI: CR and LF never occur inside a double-byte character, so lines split on the bytes
    // and each line is converted whole.
    std::string cp = codePage_.empty() ? plat::AnsiCodePage() : codePage_;
    std::string line;
    auto flush = [&] {
      std::string text;
      if (auto u = plat::CodePageToUtf8(line, cp)) {
        text = std::move(*u);
      } else if (plat::IsValidUtf8(line)) {
        text = line;
      } else {
        for (unsigned char c : line) plat::AppendUtf8(text, c < 0x80 ? c : kReplacement);
      }
      for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        size_t n = Utf8SequenceAt(text, i, c);
        if (n == 0) c = kReplacement, n = 1;
        out.Put(c);
        i += n;
      }
      line.clear();
    };
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i] == '\r' || b[i] == '\n') {
        flush();
        out.Put(static_cast<unsigned char>(b[i]));
      } else {
        line += b[i];
      }
    }
    flush();
  }
  out.Finish();
}

bool CTextFileRead::ReadLine(std::string& line) {
  line.clear();
  if (Eof()) return false;
  line = lines_[next_++];
  return true;
}

bool CTextFileRead::ReadAll(std::string& all, const std::string& separator) {
  all.clear();
  if (!open_) return false;
  bool first = true;
  std::string line;
  while (ReadLine(line)) {
    if (!first) all += separator;
    all += line;
    first = false;
  }
  return true;
}

}  // namespace VaultorySync
