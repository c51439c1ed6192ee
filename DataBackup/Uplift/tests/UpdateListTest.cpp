// update.xml: which entries are queued, in which order and with which size.
#include <gtest/gtest.h>

#include "DataBackup/Uplift/UpdateList.h"

namespace {

using uplift::NewerPackages;
using uplift::PackageEntry;

// Wraps raw F elements in the Update and List elements, so a test spells out just the entries it
// is about.
std::string List(const std::string& entries) { return "<Update><List>" + entries + "</List></Update>"; }

// With 2026010500 installed, six entries shrink to two: the equal and the older version drop out,
// Down="0" drops 2026010502, and the repeated 2026010501 counts once. 2026010503 stands first in
// the list but comes out last, which shows the sorting.
TEST(UpdateList, NewerEntriesAreQueuedInNameOrder) {
  std::string xml = List(
      "<F Down=\"1\" Name=\"2026010503.zip\" FileSize=\"1,000,000\"/>"
      "<F Down=\"1\" Name=\"2026010500.zip\" FileSize=\"5\"/>"  // the installed version itself
      "<F Down=\"1\" Name=\"2026010499.zip\" FileSize=\"5\"/>"  // older
      "<F Down=\"1\" Name=\"2026010501.zip\" FileSize=\"12\"/>"
      "<F Down=\"0\" Name=\"2026010502.zip\" FileSize=\"7\"/>"  // not offered
      "<F Down=\"1\" Name=\"2026010501.zip\" FileSize=\"12\"/>");  // listed twice
  auto q = NewerPackages(xml, "2026010500", "");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (PackageEntry{"2026010501.zip", "2026010501", 12}));
  EXPECT_EQ(q[1], (PackageEntry{"2026010503.zip", "2026010503", 1000000}));
}

// The entry has Down="0", so the login type alone decides whether it is queued.
TEST(UpdateList, LoginTypeHollinInAnyCaseOffersEveryEntry) {
  std::string xml = List("<F Down=\"0\" Name=\"2026010502.zip\" FileSize=\"7\"/>");
  EXPECT_EQ(NewerPackages(xml, "2026010500", "hollin").size(), 1u);
  EXPECT_EQ(NewerPackages(xml, "2026010500", "HOLLIN").size(), 1u);
  EXPECT_TRUE(NewerPackages(xml, "2026010500", "other").empty());
}

TEST(UpdateList, EmptyInstalledVersionTakesEverythingAndAByteOrderMarkLoads) {
  // These three bytes are the UTF-8 byte order mark, placed before the root element.
  std::string xml = "\xEF\xBB\xBF" + List("<F Down=\"1\" Name=\"2026010502.zip\" FileSize=\"7\"/>");
  EXPECT_EQ(NewerPackages(xml, "", "").size(), 1u);
  // Text that does not parse and empty text both give an empty queue rather than an error.
  EXPECT_TRUE(NewerPackages("not xml <", "", "").empty());
  EXPECT_TRUE(NewerPackages("", "", "").empty());
}

TEST(UpdateList, OnlyTenDigitZipNamesAndSizesThatParsePass) {
  struct Case {
    const char* name;
    const char* size;
    bool queued;
  } cases[] = {
      {"2026010502.zip", "7", true},
      {"2026010502.ZIP", "7", false},
      {"../2026010502.zip", "7", false},
      {"..\\..\\2026010502.zip", "7", false},
      {"202601050.zip", "7", false},
      {"20260105021.zip", "7", false},
      {"2026010502.zip.exe", "7", false},
      {"/etc/2026010502.zip", "7", false},
      {"2026010502.zip", "", false},
      {"2026010502.zip", "12a", false},
      {"2026010502.zip", "-5", false},
      {"2026010502.zip", "99999999999999999999", false},
      {"2026010502.zip", "6,442,450,944", true},  // 6 GiB
  };
  for (const auto& c : cases) {
    std::string xml = List(std::string("<F Down=\"1\" Name=\"") + c.name + "\" FileSize=\"" + c.size + "\"/>");
    // Installed version "1" sorts below 2026010502, so the version check passes and the name or
    // the size decides each case.
    auto q = NewerPackages(xml, "1", "");
    EXPECT_EQ(q.size(), c.queued ? 1u : 0u) << c.name << " " << c.size;
  }
  // 6 * 1024^3 = 6442450944 is above the 32-bit maximum of 4294967295, so a size cut to 32 bits
  // would fail here.
  EXPECT_EQ(*uplift::ParseFileSize("6,442,450,944"), 6442450944ull);
}

}  // namespace

namespace {

TEST(UpdateList, AStrayCharacterBeforeTheDocumentStillLoads) {
  std::string xml = "x<Update><List><F Down=\"1\" Name=\"2026010502.zip\" FileSize=\"7\"/></List></Update>";
  EXPECT_EQ(uplift::NewerPackages(xml, "2026010500", "").size(), 1u);
}

}  // namespace
