/*
 * Converts text between UTF-8, UTF-16, wide strings and named code pages, and cuts, compares and
 * trims strings. Outside iconv, multi-byte UTF-8 is read through DecodeUtf8 and written through
 * AppendUtf8, so damaged input turns into U+FFFD in the same way in each conversion. Code page
 * work goes through Pump, whose callback decides what happens at input iconv rejects: writing to a
 * code page substitutes a question mark and goes on, while reading from one fails as a whole.
 */
#include "platform/text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/registry.h"

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. Invalid or overlong sequences, surrogates and
// values above U+10FFFF yield U+FFFD and consume one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
  // below 0x80, and is rejected.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A cut sequence also consumes one byte, so EB B0 at the end of the input yields two
  // replacements, one for each byte.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      // Only the lead byte is passed over, because the byte that broke the sequence may start a
      // character of its own: C3 61 gives U+FFFD and then a.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  // The lead byte test lets F5 to F7 through, so values above U+10FFFF are stopped here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Walks UTF-16 units, calling f(codepoint, unitCount) per code point; lone surrogates are U+FFFD.
template <typename F>
void ForEachUtf16(std::u16string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits of the value above 0x10000: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = U+1F600.
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      f(cp);
      i += 2;
    } else {
      f((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : static_cast<char32_t>(u));
      ++i;
    }
  }
}

// Re-encodes the input so that it is well-formed UTF-8 (invalid bytes become U+FFFD).
std::string SanitizeUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) AppendUtf8(out, DecodeUtf8(s, i));
  return out;
}

// "949" -> "CP949"; other names pass to iconv as they are.
std::string IconvName(const std::string& codePage) {
  // all_of is true for an empty range, so the empty check keeps an empty name from turning into a
  // bare CP.
  if (!codePage.empty() && std::all_of(codePage.begin(), codePage.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // These two numbers are exceptions to the CP prefix and map to the Unicode encodings they
    // stand for on Windows.
    if (codePage == "65001") return "UTF-8";
    if (codePage == "1200") return "UTF-16LE";
    return "CP" + codePage;
  }
  return codePage;
}

// Owns one conversion descriptor and closes it on destruction. Copying is deleted because two
// owners would close the same descriptor twice. Callers must check ok() before using get().
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(::iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as -1 cast to the handle type, not as null.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

// Does not check cp: a surrogate or a value above U+10FFFF would be written as malformed UTF-8, so
// callers in this file replace those first. Example: U+BC31 becomes EB B0 B1.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a sequence of one to three bytes gives one unit, and four bytes give
  // two.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // For U+1F600 the remainder is 0xF600: the top bits 0x3D give D83D and the low ten bits
      // 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3);
  ForEachUtf16(utf16, [&](char32_t cp) { AppendUtf8(out, cp); });
  return out;
}

std::string Utf8ToUtf16LeBytes(std::string_view utf8) { return Utf16ToLeBytes(Utf8ToUtf16(utf8)); }

std::string Utf16ToLeBytes(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 2);
  for (char16_t c : utf16) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::string Utf16LeBytesToUtf8(std::string_view bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2 + 1);
  // Stops before a last odd byte, which has no partner to form a unit with.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  std::string out = Utf16ToUtf8(u);
  if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);  // a dangling half unit
  return out;
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  // Stores one code point per element without surrogate pairs, which relies on wchar_t being wide
  // enough for values up to U+10FFFF. WideToUtf8 reads it back under the same assumption.
  for (size_t i = 0; i < utf8.size();) out += static_cast<wchar_t>(DecodeUtf8(utf8, i));
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (wchar_t w : wide) {
    auto cp = static_cast<char32_t>(w);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    AppendUtf8(out, cp);
  }
  return out;
}

std::string AnsiCodePage() { return Setting("AnsiCodePage", "CP949"); }

namespace {

// Feeds `in` through the converter onto `out`. Where it meets input it cannot convert, asks
// onBad(position): the count of input bytes to pass over (after writing any substitute), or 0
// to give up (false).
template <typename OnBad>
bool Pump(Iconv& cv, std::string& in, std::string& out, OnBad&& onBad) {
  char* inp = in.data();
  size_t inLeft = in.size();
  std::vector<char> buf(4096);
  while (inLeft > 0) {
    char* outp = buf.data();
    size_t outLeft = buf.size();
    size_t r = ::iconv(cv.get(), &inp, &inLeft, &outp, &outLeft);
    // Output is saved before the error is looked at: iconv may have converted a good prefix first,
    // and a substitute added by the callback must come after it.
    out.append(buf.data(), buf.size() - outLeft);
    // E2BIG only means the buffer is full. The input pointer has already moved on, so the loop
    // continues with the buffer emptied.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // iconv leaves the input pointer at the start of the rejected sequence, so the difference is
      // its byte position.
      size_t skip = onBad(static_cast<size_t>(inp - in.data()));
      if (skip == 0) return false;
      inp += skip;
      inLeft -= skip;
      ::iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  // Flush any shift state.
  char* outp = buf.data();
  size_t outLeft = buf.size();
  ::iconv(cv.get(), nullptr, nullptr, &outp, &outLeft);
  out.append(buf.data(), buf.size() - outLeft);
  return true;
}

}  // namespace

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, const std::string& codePage) {
  Iconv cv(IconvName(codePage), "UTF-8");
  if (!cv.ok()) return std::nullopt;
  // Cleaning first means the callback below meets whole characters. A stray byte becomes U+FFFD,
  // and one question mark if the target lacks that character.
  std::string in = SanitizeUtf8(utf8);
  std::string out;
  out.reserve(in.size() + 16);
  // A character the target cannot hold (the input is well-formed): write '?' and skip it.
  Pump(cv, in, out, [&](size_t pos) {
    size_t next = pos;
    DecodeUtf8(in, next);
    out += '?';
    // Decoding consumes at least one byte, so this is never 0 and Pump cannot give up. That is why
    // its result is not tested.
    return next - pos;
  });
  return out;
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, const std::string& codePage) {
  Iconv cv("UTF-8", IconvName(codePage));
  if (!cv.ok()) return std::nullopt;
  // iconv takes a pointer to non-const input, hence the copy.
  std::string in(bytes);
  std::string out;
  out.reserve(in.size() * 2);
  if (!Pump(cv, in, out, [](size_t) { return size_t{0}; })) return std::nullopt;  // EILSEQ or EINVAL
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = DecodeUtf8(bytes, i);
    // A genuine U+FFFD in the input is valid and takes three bytes. Only a replacement that
    // consumed a single byte marks an error.
    if (cp == kReplacement && i == before + 1) return false;
  }
  return true;
}

size_t Utf16Length(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size();) n += DecodeUtf8(utf8, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string Utf16Mid(std::string_view utf8, size_t start, size_t n) {
  // Keeps the code points whose units lie wholly inside [start, start + n).
  size_t end = (n == std::string::npos || start + n < start) ? std::string::npos : start + n;
  std::string out;
  size_t unit = 0;
  for (size_t i = 0; i < utf8.size();) {
    if (end != std::string::npos && unit >= end) break;
    char32_t cp = DecodeUtf8(utf8, i);
    size_t width = cp >= 0x10000 ? 2 : 1;
    // For ab, an emoji and c with start 0 and n 3, the emoji covers units 2 and 3 and would end at
    // 4, past the cut, so it is dropped. With start 3 it begins at 2, too early, and is dropped as
    // well.
    if (unit >= start && (end == std::string::npos || unit + width <= end)) AppendUtf8(out, cp);
    unit += width;
  }
  return out;
}

std::string Utf16Left(std::string_view utf8, size_t n) { return Utf16Mid(utf8, 0, n); }

// Suits UTF-8, where bytes of multi-byte characters never fall in the ASCII range. In CP949 the
// second byte of a character can look like a letter and would be changed.
std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so strings of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  // For a string of blanks b reaches e, and the result is empty.
  return std::string(s.substr(b, e - b));
}

}  // namespace plat
