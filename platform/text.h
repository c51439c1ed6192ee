#pragma once
// Text conversions. Inside, text is UTF-8 in std::string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace plat {

// UTF-8 <-> UTF-16 code units. Invalid input bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-8 <-> UTF-16LE byte strings (hash inputs, wire fields defined on UTF-16).
std::string Utf8ToUtf16LeBytes(std::string_view utf8);
// UTF-16 units as little-endian bytes, two per unit (lone surrogates kept).
std::string Utf16ToLeBytes(std::u16string_view utf16);
std::string Utf16LeBytesToUtf8(std::string_view bytes);

// UTF-8 <-> wchar_t (UTF-32 here), for libraries that take wchar_t strings.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// The "ANSI" code page of the programs: CP949 unless the setting says otherwise.
std::string AnsiCodePage();

// Code page conversions through iconv. Characters that the target cannot hold
// become '?' (as the Windows conversions do); nullopt only when the code page is unknown.
std::optional<std::string> Utf8ToCodePage(std::string_view utf8, const std::string& codePage);
// Bytes that are invalid in the source code page make the conversion fail (nullopt).
std::optional<std::string> CodePageToUtf8(std::string_view bytes, const std::string& codePage);
inline std::optional<std::string> Utf8ToAnsi(std::string_view utf8) { return Utf8ToCodePage(utf8, AnsiCodePage()); }
inline std::optional<std::string> AnsiToUtf8(std::string_view bytes) { return CodePageToUtf8(bytes, AnsiCodePage()); }

// Appends one code point (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// Length in UTF-16 code units (what the programs count as "characters").
size_t Utf16Length(std::string_view utf8);
// The first n UTF-16 units; never splits a surrogate pair (the pair is dropped whole).
std::string Utf16Left(std::string_view utf8, size_t n);
// Units from position start (in UTF-16 units), at most n of them.
std::string Utf16Mid(std::string_view utf8, size_t start, size_t n = std::string::npos);

// ASCII case folding and case-insensitive comparison (Windows names compare this way).
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Trim spaces, tabs, CR and LF at both ends.
std::string Trim(std::string_view s);

// printf-style formats of the programs: plat::Format("%04d-%s", 1, "x").
template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

}  // namespace plat
