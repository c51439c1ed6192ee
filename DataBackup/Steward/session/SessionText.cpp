/*
 * Converts UTF-8 text for SQL literals and URLs, replaces substrings and cuts text to a length.
 * The functions keep no state between calls; EscapeSqlText finishes through ReplaceAll, and
 * lengths are counted in UTF-16 units.
 */
#include "DataBackup/Steward/session/SessionText.h"

#include "platform/text.h"

namespace steward {

std::string EscapeSqlText(std::string_view text) {
  // Through the ANSI code page and back, one character at a time so that a missing character
  // becomes '?' instead of failing the whole text.
  std::string through;
  std::u16string w = plat::Utf8ToUtf16(text);
  for (size_t i = 0; i < w.size(); ++i) {
    // A high surrogate is taken together with the unit after it, so a character outside the BMP is
    // converted whole and yields at most one '?'.
    size_t n = (w[i] >= 0xD800 && w[i] < 0xDC00 && i + 1 < w.size()) ? 2 : 1;
    std::string ch = plat::Utf16ToUtf8(std::u16string_view(w).substr(i, n));
    i += n - 1;
    auto ansi = plat::Utf8ToAnsi(ch);
    auto back = ansi ? plat::AnsiToUtf8(*ansi) : std::nullopt;
    through += back && !back->empty() ? *back : std::string("?");
  }
  // Doubling comes last so that apostrophes produced by the code page conversion are covered too.
  return ReplaceAll(through, "'", "''");
}

std::string UrlEncodeUtf8(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  if (text.empty() || what.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    // Continues after the match, so inserted text is never searched again; replacing ' with ''
    // could not end otherwise.
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string SplitAtLength(std::string_view text, size_t n) {
  if (plat::Utf16Length(text) <= n) return std::string(text);
  std::u16string w = plat::Utf8ToUtf16(text);
  size_t controls = 0;
  // Keeps a CR LF pair whole: "ab\r\ncd" cut at 3 leaves one control character next, so 4 units
  // are taken; cut at 2 it leaves two, and the cut stays.
  for (size_t i = n; i < w.size() && (w[i] < 32 || w[i] == 127); ++i) ++controls;
  size_t take = controls % 2 == 1 ? n + 1 : n;
  return plat::Utf16Left(text, take);
}

}  // namespace steward
