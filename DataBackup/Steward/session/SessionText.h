#pragma once
// Small text helpers the agent shares.
#include <string>
#include <string_view>

namespace steward {

// Through the ANSI code page and back (characters it lacks become '?'), then every ' doubled.
std::string EscapeSqlText(std::string_view text);
// Every UTF-8 byte as "%XX" (upper-case hex), letters and digits included.
std::string UrlEncodeUtf8(std::string_view text);
// Every occurrence replaced left to right; empty text or pattern: the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with);
// The first n characters (UTF-16 units); n + 1 when the rest begins with an odd number of
// control characters; the whole text when not longer than n.
std::string SplitAtLength(std::string_view text, size_t n);

}  // namespace steward
