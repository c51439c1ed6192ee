/*
 * Checks the client's signing functions against fixed answers, without a service or network. They
 * form a chain: StringToSign lays out the request as text, HmacSha256 signs that text with the
 * key, and Base64Encode puts the result into the authorization header. A mistake in one link makes
 * the service refuse requests with no hint of the cause, so each link has tests of its own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "libs/CloudBlob/CloudBlob.h"

using namespace cloudblob;

namespace {
std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The bytes are taken as unsigned: a negative char would give a negative index into the digits.
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
}  // namespace

TEST(Signing, Base64RoundTripsAndRejectsBadText) {
  // Lengths one to six go twice through the three padding forms. The last text has an explicit
  // length, because its leading zero byte would otherwise end it.
  for (std::string s : std::vector<std::string>{"f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fooba"), "Zm9vYmE=");
  std::string out;
  EXPECT_FALSE(Base64Decode("abc", out));     // not a whole group
  EXPECT_FALSE(Base64Decode("ab$d", out));    // not an alphabet character
  EXPECT_FALSE(Base64Decode("", out));
}

TEST(Signing, ShippedStyleKeyWithLooseLastGroupDecodesTo64Bytes) {
  std::string key = "Tz4mVq8LrXp2Yc9KdHs6Wn1QfBj7Ug3ZaEo5Ni0RlMy8Cv2Xb4Sk6Jt1Pe9Gw3Dh7Fu5Aq0Ir2Ox6Lz8Ym4K+/==";
  std::string out;
  ASSERT_TRUE(Base64Decode(key, out));
  // 88 characters are 22 groups of three bytes, and two padding signs take off two: 66 - 2 = 64.
  // The last character before the padding sets bits that belong to no byte; they must be dropped,
  // not refused.
  EXPECT_EQ(out.size(), 64u);
}

TEST(Signing, HmacSha256KnownAnswer) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Signing, UrlEncodingKeepsUnreservedAndOptionallySlashes) {
  EXPECT_EQ(UrlEncode("a b/c~d.e_f-g", true), "a%20b/c~d.e_f-g");
  EXPECT_EQ(UrlEncode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(UrlEncode("백업 1", true), "%EB%B0%B1%EC%97%85%201");
  EXPECT_EQ(UrlEncode("x+y=z&", false), "x%2By%3Dz%26");
}

TEST(Signing, HttpDateIsRfc1123Gmt) {
  EXPECT_EQ(HttpDate(1255297753), "Sun, 11 Oct 2009 21:49:13 GMT");
}

TEST(Signing, StringToSignOrdersHeadersAndQuery) {
  SignInput in;
  in.method = "PUT";
  in.account = "acct";
  // The path already starts with the account, and signing puts the account in front once more,
  // hence /acct/acct/ below.
  in.urlPath = "/acct/d-user/dir/a%20b.7z";
  in.query = {{"comp", "block"}, {"blockid", "YmxvY2s="}};
  // Given out of order and in mixed case; the signed text has the x-ms- names in lower case and
  // sorted.
  in.headers = {{"x-ms-version", "2021-08-06"}, {"X-MS-Date", "Sun, 11 Oct 2009 21:49:13 GMT"},
                {"Content-Length", "5"}, {"Content-Type", "application/xml"}};
  EXPECT_EQ(StringToSign(in),
            "PUT\n\n\n5\n\napplication/xml\n\n\n\n\n\n\n"
            "x-ms-date:Sun, 11 Oct 2009 21:49:13 GMT\nx-ms-version:2021-08-06\n"
            "/acct/acct/d-user/dir/a%20b.7z\nblockid:YmxvY2s=\ncomp:block");
}

TEST(Signing, ZeroContentLengthSignsAsEmptyAndRootPathIsSlash) {
  SignInput in;
  in.method = "GET";
  in.account = "acct";
  in.urlPath = "";
  in.query = {{"comp", "list"}, {"prefix", "d-"}};
  in.headers = {{"Content-Length", "0"}};
  EXPECT_EQ(StringToSign(in), "GET\n\n\n\n\n\n\n\n\n\n\n\n/acct/\ncomp:list\nprefix:d-");
}

TEST(Signing, AuthorizationCarriesAccountAndBase64Signature) {
  SignInput in;
  in.method = "GET";
  in.account = "acct";
  in.urlPath = "/c/b";
  // The key is passed as raw bytes, already decoded from Base64.
  std::string auth = AuthorizationHeader(in, "key");
  EXPECT_EQ(auth, "SharedKey acct:" + Base64Encode(HmacSha256("key", StringToSign(in))));
}

TEST(Signing, CanonicalQueryIsLowerCaseSortedRawAndJoinsRepeatedNames) {
  SignInput in;
  in.method = "GET";
  in.account = "acct";
  in.urlPath = "/d-user";
  // Values are signed as they are, not as they are encoded in the URL.
  in.query = {{"restype", "container"}, {"Comp", "list"}, {"prefix", "세무 a+b/c%d"}, {"include", "metadata"},
              {"include", "copy"}, {"marker", "2!96!MDAwMDE1IXN5bl8y=="}};
  // Accept is neither one of the fixed header lines nor an x-ms- header, so it is left out of the
  // signed text. The two include values end up on one line, sorted and joined by a comma.
  in.headers = {{"Accept", "*/*"}, {"X-Ms-Version", "2021-08-06"}, {"x-ms-client-request-id", "7"},
                {"If-Match", "\"0x1\""}, {"Range", "bytes=0-9"}};
  EXPECT_EQ(StringToSign(in),
            "GET\n\n\n\n\n\n\n\n\"0x1\"\n\n\nbytes=0-9\n"
            "x-ms-client-request-id:7\nx-ms-version:2021-08-06\n"
            "/acct/d-user\ncomp:list\ninclude:copy,metadata\nmarker:2!96!MDAwMDE1IXN5bl8y==\n"
            "prefix:세무 a+b/c%d\nrestype:container");
}
