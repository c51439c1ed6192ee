/*
 * Checks the text helpers on Korean, emoji and damaged input: conversion between UTF-8, UTF-16 and
 * code pages, cutting by UTF-16 units, the ANSI code page setting and the small ASCII helpers.
 * Expected values are spelled as raw bytes where the encoding itself is under test; round trips
 * cover the rest.
 */
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/text.h"
#include "testing/sandbox/Sandbox.h"

namespace {

const std::string kKorean = "백업 완료: 회사 데이터";  // Hangul syllables, all in CP949
const std::string kEmoji = "\xF0\x9F\x98\x80";          // U+1F600, a surrogate pair in UTF-16

TEST(Text, Utf16RoundTripAndLength) {
  std::string s = "a" + kKorean + kEmoji + "z";
  std::u16string u = plat::Utf8ToUtf16(s);
  EXPECT_EQ(plat::Utf16ToUtf8(u), s);
  // The emoji counts as two units, so the length agrees with the UTF-16 size and not with the
  // number of characters.
  EXPECT_EQ(plat::Utf16Length(s), u.size());
  EXPECT_EQ(plat::Utf16Length(kEmoji), 2u);
  EXPECT_EQ(plat::Utf16LeBytesToUtf8(plat::Utf8ToUtf16LeBytes(s)), s);
  // 백 is U+BC31, stored low byte first as 31 BC. The explicit length 4 is needed because the
  // expected string holds a zero byte.
  EXPECT_EQ(plat::Utf8ToUtf16LeBytes("A\xEB\xB0\xB1"), std::string("A\0\x31\xBC", 4));  // "A백"
  EXPECT_EQ(plat::WideToUtf8(plat::Utf8ToWide(s)), s);
}

TEST(Text, InvalidInputBecomesReplacement) {
  // The literals are split so that b is not read as one more hex digit of the \xFF escape.
  EXPECT_EQ(plat::Utf16ToUtf8(plat::Utf8ToUtf16("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(plat::Utf16ToUtf8(std::u16string{u'x', 0xD800}), "x\xEF\xBF\xBD");  // lone high surrogate
  EXPECT_FALSE(plat::IsValidUtf8("\xC0\xAF"));                                    // overlong '/'
  EXPECT_FALSE(plat::IsValidUtf8("\xED\xA0\x80"));                                // encoded surrogate
  EXPECT_FALSE(plat::IsValidUtf8("\xEB\xB0"));                                    // cut sequence
  EXPECT_TRUE(plat::IsValidUtf8(kKorean + kEmoji));
}

TEST(Text, CuttingInUtf16UnitsNeverSplitsAPair) {
  struct Case {
    std::string in;
    size_t start, n;
    std::string want;
  } cases[] = {
      {"ab" + kEmoji + "c", 0, 3, "ab"},                 // the pair would straddle the cut: dropped whole
      {"ab" + kEmoji + "c", 0, 4, "ab" + kEmoji},
      {"ab" + kEmoji + "c", 3, 2, "c"},                  // starting inside the pair skips it
      {"ab" + kEmoji + "c", 2, 2, kEmoji},
      {"ab" + kEmoji + "c", 1, std::string::npos, "b" + kEmoji + "c"},
      {"백업완료", 1, 2, "업완"},
      {"백업완료", 0, 10, "백업완료"},
      {"abc", 5, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::Utf16Mid(c.in, c.start, c.n), c.want) << c.in << " " << c.start << " " << c.n;
    EXPECT_TRUE(plat::IsValidUtf8(plat::Utf16Mid(c.in, c.start, c.n)));
  }
  EXPECT_EQ(plat::Utf16Left(kEmoji + kEmoji, 3), kEmoji);
  EXPECT_EQ(plat::Utf16Left(kEmoji, 1), "");
}

TEST(Text, Cp949RoundTripOfKorean) {
  auto bytes = plat::Utf8ToCodePage(kKorean, "CP949");
  ASSERT_TRUE(bytes);
  // "백" is B9 E9 in CP949.
  EXPECT_EQ(bytes->substr(0, 2), "\xB9\xE9");
  auto back = plat::CodePageToUtf8(*bytes, "CP949");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kKorean);
  // Numeric code page names work too; a syllable outside KS X 1001 ("똠" is in CP949's extension).
  auto ext = plat::Utf8ToCodePage("똠", "949");
  ASSERT_TRUE(ext);
  EXPECT_EQ(plat::CodePageToUtf8(*ext, "949").value_or(""), "똠");
}

TEST(Text, UnmappableBecomesQuestionMarkAndBadBytesFail) {
  EXPECT_EQ(plat::Utf8ToCodePage("a" + kEmoji + "b", "CP949").value_or("<none>"), "a?b");
  // The stray byte first becomes U+FFFD, which CP949 cannot hold, so it ends as a question mark
  // too.
  EXPECT_EQ(plat::Utf8ToCodePage("x\xFFy", "CP949").value_or("<none>"), "x?y");  // invalid UTF-8 input
  EXPECT_FALSE(plat::CodePageToUtf8("\xB9", "CP949"));                            // cut double-byte character
  EXPECT_FALSE(plat::Utf8ToCodePage("a", "NO-SUCH-CODEPAGE"));
  // The fallback text tells a failed conversion apart from a successful empty result.
  EXPECT_EQ(plat::Utf8ToCodePage("", "CP949").value_or("<none>"), "");
}

TEST(Text, AnsiCodePageFollowsTheSetting) {
  testing_support::ScopedMachineRoot root;
  // The default has to be checked before the setting is written below.
  EXPECT_EQ(plat::AnsiCodePage(), "CP949");
  EXPECT_EQ(plat::Utf8ToAnsi("백").value_or(""), "\xB9\xE9");
  ASSERT_TRUE(plat::SetSetting("AnsiCodePage", "CP1252"));
  EXPECT_EQ(plat::AnsiCodePage(), "CP1252");
  EXPECT_EQ(plat::Utf8ToAnsi("\xC3\xA9").value_or(""), "\xE9");  // é
}

TEST(Text, CaseAndTrimAndFormat) {
  EXPECT_TRUE(plat::EqualsNoCase("SOFTWARE\\Vaultory", "software\\VAULTORY"));
  EXPECT_FALSE(plat::EqualsNoCase("abc", "abd"));
  // Only a and z change: the bytes of é and 백 are all 0x80 or above, outside the ASCII letters.
  EXPECT_EQ(plat::ToUpperAscii("aé백z"), "Aé백Z");
  EXPECT_EQ(plat::Trim(" \t\r\nx y\r\n"), "x y");
  EXPECT_EQ(plat::Trim("   "), "");
  EXPECT_EQ(plat::Format("[%04d-%02d] %s %d%%", 7, 3, "백업", -1), "[0007-03] 백업 -1%");
  // A std::string can be passed for %s directly.
  EXPECT_EQ(plat::Format("%s", std::string("x")), "x");
}

}  // namespace
