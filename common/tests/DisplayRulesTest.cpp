// The size shown for a day of backups (one rule for the agent's chart and the console) and the
// coloured static text's font settings.
#include <gtest/gtest.h>

#include "common/BackupSize.h"
#include "common/UStaticStyle.h"

namespace {

TEST(BackupSize, OneRuleForEveryDisplay) {
  struct Case {
    int64_t bytes;
    double megabytes;
    int64_t whole;
    const char* text;
  } cases[] = {
      {0, 0.0, 0, "0.00M"},
      {10485760, 12.058624, 12, "12.06M"},  // 10 MiB: the same day the console shows as 12 MB
      {1000000, 1.15, 1, "1.15M"},
      {999999, 1.14999885, 1, "1.15M"},
      {5000000000LL, 5750.0, 5750, "5750.00M"},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_NEAR(vo::BackupSizeMegabytes(c.bytes), c.megabytes, 1e-9);
    EXPECT_EQ(vo::BackupSizeWholeMegabytes(c.bytes), c.whole);
    EXPECT_EQ(vo::FormatBackupSizeM(c.bytes), c.text);
  }
}

TEST(UStaticStyle, SetFontAndDefaults) {
  vo::UStaticStyle s;
  EXPECT_EQ(s.font, (vo::FontDesc{"Tahoma", 12, 400}));
  EXPECT_EQ(s.textColour, vo::RGB(0, 0, 0));
  EXPECT_FALSE(s.transparent);
  s.SetFont("굴림", 16, true);
  EXPECT_EQ(s.font, (vo::FontDesc{"굴림", 16, 700}));
  s.SetFont("굴림", 13, false);
  EXPECT_EQ(s.font.weight, 400);
  EXPECT_EQ(vo::HostFontFace("굴림"), "NanumGothic");
  EXPECT_EQ(vo::HostFontFace("굴림체"), "NanumGothicCoding");
  EXPECT_EQ(vo::HostFontFace("Tahoma"), "NanumGothic");
}

}  // namespace
