// Shared Key signing of Blob service requests.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "libs/CloudBlob/CloudBlob.h"

namespace cloudblob {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a Base64 character, or -1 for anything else. '=' also gives -1, so
// padding has to be cut off before the call.
int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with zero bits. "A" (0x41)
  // gives 16 and 16, so "QQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whitespace and line breaks are refused like any other foreign character. On a false return, out
// may already hold the bytes decoded before the bad character.
bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  // At most two '=' are taken as padding; a third one reaches B64Value and fails the decode.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int v = B64Value(static_cast<unsigned char>(text[i]));
    if (v < 0) return false;
    // Old bits may shift out of the top of acc; only the lowest 13 at most are still needed. For
    // "QQ==", 12 bits come in, one byte goes out and 4 bits stay behind.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits of the last group are ignored.
  return true;
}

// Returns the 32 raw digest bytes, not hex; they may contain zeros, so use the string's length.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string UrlEncode(std::string_view text, bool keepSlash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps bytes above 127 valid for isalnum and keeps c >> 4 within the hex
  // table. A space becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string HttpDate(int64_t unixSeconds) {
  time_t t = unixSeconds < 0 ? std::time(nullptr) : static_cast<time_t>(unixSeconds);
  struct tm g {};
  gmtime_r(&t, &g);
  // Fixed English names keep the date independent of the process locale. Time 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
                months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// The service rebuilds this text from the request it receives, so line order, empty lines and
// values must match what is sent exactly.
std::string StringToSign(const SignInput& in) {
  // Expects a lower-case name and returns the first match. An absent header yields an empty
  // string, yet its line break is still written, since the fields are told apart by position.
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : in.headers) {
      if (Lower(k) == name) return v;
    }
    return {};
  };
  std::string s = in.method + "\n";
  s += header("content-encoding") + "\n";
  s += header("content-language") + "\n";
  std::string length = header("content-length");
  // A zero length is signed as an empty line, even though the header itself says 0.
  s += (length == "0" ? std::string() : length) + "\n";
  s += header("content-md5") + "\n";
  s += header("content-type") + "\n";
  s += header("date") + "\n";
  s += header("if-modified-since") + "\n";
  s += header("if-match") + "\n";
  s += header("if-none-match") + "\n";
  s += header("if-unmodified-since") + "\n";
  s += header("range") + "\n";

  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : in.headers) {
    std::string lk = Lower(k);
    if (lk.rfind("x-ms-", 0) == 0) ms.emplace_back(lk, v);
  }
  // Names are lower-cased before sorting, so the caller's spelling and order of headers don't
  // affect the signature.
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";

  // A path-style URL already starts with the account, which then appears twice: "/acct" +
  // "/acct/cont/a%20b".
  s += "/" + in.account + (in.urlPath.empty() ? std::string("/") : in.urlPath);
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : in.query) q.emplace_back(Lower(k), v);
  // Sorting by name, then value, puts repeated names side by side for the join below. include=b,
  // comp=list, include=a ends as "\ncomp:list\ninclude:a,b".
  std::sort(q.begin(), q.end());
  for (size_t i = 0; i < q.size(); ++i) {
    // Repeated names are joined with commas.
    if (i > 0 && q[i].first == q[i - 1].first) {
      s += "," + q[i].second;
    } else {
      s += "\n" + q[i].first + ":" + q[i].second;
    }
  }
  return s;
}

// Takes the key as decoded bytes, not its Base64 text. Headers added or changed after this call
// are not covered by the signature.
std::string AuthorizationHeader(const SignInput& in, std::string_view decodedKey) {
  return "SharedKey " + in.account + ":" + Base64Encode(HmacSha256(decodedKey, StringToSign(in)));
}

}  // namespace cloudblob
