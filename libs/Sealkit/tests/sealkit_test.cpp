/*
 * Checks both overload families by round trip and by refusal. Sealed output is random, so the
 * tests compare recovered text and character range instead of fixed cipher strings. Output buffers
 * start filled with 'x', which makes the clearing done by the library visible.
 */
#include "libs/Sealkit/Sealkit.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Stricter than the ASCII range: space and control characters fail too. An empty string passes.
bool PlainAscii(const std::u16string& s) {
  for (char16_t c : s)
    if (c == 0 || c > 0x7E || c < 0x21) return false;
  return true;
}

const std::u16string kKey = u"bcdlanternmoss";

TEST(Sealkit, CipherRoundTripsAnyUtf16Text) {
  // The lone 0xD800 is not valid UTF-16 and must still come back unchanged, because the library
  // treats the text as plain units.
  const std::vector<std::u16string> cases = {
      u"", u"a", u"user01", u"가나다라 마바사", u"\U0001F600 emoji", std::u16string(1, char16_t(0xD800)) + u"lone",
      u"quote\" amp& lt< ]]>", std::u16string(5000, u'한')};
  for (const auto& text : cases) {
    auto enc = sealkit::Encipher(kKey, text);
    ASSERT_TRUE(enc.has_value());
    EXPECT_TRUE(PlainAscii(*enc)) << "cipher text must be plain ASCII";
    auto dec = sealkit::Decipher(kKey, *enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, text);
  }
}

TEST(Sealkit, CipherIsFreshEachTimeAndRefusesOtherKeysAndTampering) {
  auto a = sealkit::Encipher(kKey, u"secret");
  auto b = sealkit::Encipher(kKey, u"secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(sealkit::Decipher(u"xcdlanternmoss", *a).has_value());
  std::u16string t = *a;
  // The replacement differs from whatever character is there. For this text it is unit 38 of 77,
  // which falls in the last byte of the nonce.
  t[t.size() / 2] = t[t.size() / 2] == u'A' ? u'B' : u'A';
  EXPECT_FALSE(sealkit::Decipher(kKey, t).has_value());
  EXPECT_FALSE(sealkit::Decipher(kKey, u"plain text").has_value());
  // Cutting 3 of the 75 base64 characters leaves 72, still valid base64 for 54 bytes, so it is the
  // tag check that refuses.
  EXPECT_FALSE(sealkit::Decipher(kKey, a->substr(0, a->size() - 3)).has_value());
}

TEST(Sealkit, BufferEntriesKeepTheClientsLimits) {
  std::vector<char16_t> out(sealkit::kCipherOutUnits, u'x');
  std::u16string text = u"홍길동";
  ASSERT_EQ(sealkit::Encipher(kKey.c_str(), text.c_str(), out.data(), out.size()), sealkit::kOk);
  std::u16string enc(out.data());
  std::vector<char16_t> back(sealkit::kCipherOutUnits, u'x');
  ASSERT_EQ(sealkit::Decipher(kKey.c_str(), enc.c_str(), back.data(), back.size()), sealkit::kOk);
  EXPECT_EQ(std::u16string(back.data()), text);

  // A text whose cipher text cannot fit the 102,400-unit buffer leaves an empty output.
  std::u16string big(60000, u'z');
  EXPECT_EQ(sealkit::Encipher(kKey.c_str(), big.c_str(), out.data(), out.size()), sealkit::kTooLong);
  EXPECT_EQ(out[0], 0);
  // A refused cipher text leaves an empty output too.
  EXPECT_EQ(sealkit::Decipher(u"other", enc.c_str(), back.data(), back.size()), sealkit::kRefused);
  EXPECT_EQ(back[0], 0);
}

TEST(Sealkit, PackRoundTripsAndReportsItsSize) {
  std::u16string text = u"{\"PkCode\":\"BACKUP_JOB\", \n\"DATA\":[{\"N\":\"Seq,JobName\",\"V\":\"5,'급여 A′B'\"}\n]}\n";
  auto packed = sealkit::Pack(text);
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(PlainAscii(*packed));
  EXPECT_EQ(sealkit::PackedSize(text.c_str()), int(packed->size()));
  auto back = sealkit::Unpack(*packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);

  std::vector<char16_t> out(sealkit::kPackOutUnits, u'x');
  ASSERT_EQ(sealkit::Pack(text.c_str(), out.data(), out.size()), sealkit::kOk);
  EXPECT_EQ(std::u16string(out.data()), *packed);
}

TEST(Sealkit, PackRefusesWhatDoesNotFitAndUnpackRefusesGarbage) {
  std::mt19937 rng(7);
  std::u16string noise;
  // The fixed seed repeats the same noise on each run. A unit carries about 14 random bits, so
  // even ideal compression leaves some 350,000 bytes, far over the limit once in base64.
  for (int i = 0; i < 200000; ++i) noise.push_back(char16_t(0x4E00 + rng() % 20000));
  EXPECT_FALSE(sealkit::Pack(noise).has_value());
  std::vector<char16_t> out(sealkit::kPackOutUnits, u'x');
  EXPECT_NE(sealkit::Pack(noise.c_str(), out.data(), out.size()), sealkit::kOk);
  EXPECT_EQ(out[0], 0);

  EXPECT_FALSE(sealkit::Unpack(u"Z1!!!!").has_value());
  EXPECT_FALSE(sealkit::Unpack(u"hello").has_value());
  auto packed = sealkit::Pack(std::u16string(100000, u'a'));
  ASSERT_TRUE(packed.has_value());
  // 1000 units allow 2000 bytes, and the first chunk already yields more.
  EXPECT_FALSE(sealkit::Unpack(*packed, 1000).has_value()) << "output guard";
  // Four characters are three bytes, so the cut falls inside the checksum that ends the zlib
  // stream.
  EXPECT_FALSE(sealkit::Unpack(packed->substr(0, packed->size() - 4)).has_value()) << "truncated";
}

}  // namespace
