// Display-free pieces of the agent program: copy-data payloads, the update list, the time text
// of a finished run, snapshot names, the autostart entry.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <set>

#include "DataBackup/Steward/host/CopyData.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/host/UpdateCheck.h"
#include "DataBackup/Uplift/UpdateList.h"
#include "DataBackup/Steward/session/SnapshotZip.h"
#include "DataBackup/Steward/session/VoSyncManager.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using namespace steward;

// Packs each number as four little-endian bytes, the word form both payload parsers read. The
// elements are int64_t so that one braced list can hold -1 as well as 0xffffffff without a
// narrowing error. Only the low 32 bits go out, so these two give the same bytes, ff ff ff ff.
std::vector<uint8_t> Le32(std::initializer_list<int64_t> words) {
  std::vector<uint8_t> out;
  for (int64_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((static_cast<uint64_t>(w) >> (8 * i)) & 0xff));
  return out;
}

// A backup list is a header of two words, the count first, then two words per item, so a count of
// 2 needs 8 + 2 * 8 = 24 bytes. More bytes than that are accepted and ignored; fewer refuse the
// whole list.
TEST(CopyDataPayload, BackupLists) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<size_t> items;  // nullopt: refused
  };
  // The two extreme counts aim at size sums done in 32 bits: INT32_MIN * 8 wraps to 0, which would
  // make the bare 8-byte header look complete, and 0x7fffffff * 8 wraps to -8. Either must be
  // refused before an item is read.
  std::vector<Case> cases = {
      {"empty list", Le32({0, 0}), 0},
      {"one item", Le32({1, 0, 7, 1}), 1},
      {"two items and trailing bytes", Le32({2, 0, 7, 0, 8, 1, 99}), 2},
      {"no header", {}, std::nullopt},
      {"half a header", Le32({1}), std::nullopt},
      {"count beyond the payload", Le32({2, 0, 7, 0}), std::nullopt},
      {"negative count", Le32({-1, 0, 7, 0}), std::nullopt},
      {"most negative count", Le32({INT32_MIN, 0}), std::nullopt},
      {"count that overflows a multiplication", Le32({0x7fffffff, 0, 7, 0}), std::nullopt},
      {"a byte short", [] { auto p = Le32({1, 0, 7, 0}); p.pop_back(); return p; }(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBackupList(c.payload);
    // Fatal on a mismatch, because the size check below dereferences c.items whenever the parser
    // returned a list.
    ASSERT_EQ(got.has_value(), c.items.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.items);
    }
  }
  // Fixes the order and width of the item's words: sequence number first, kept signed, then the
  // flag word. 0x10001 would come back as 1 if the flag were cut to 16 bits.
  auto two = ParseBackupList(Le32({2, 0, 7, 0, -5, 0x10001}));
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].JobDetailSeq, 7);
  EXPECT_EQ((*two)[1].JobDetailSeq, -5);
  EXPECT_EQ((*two)[1].permanent, 0x10001);
}

// A restore list has a header of one word and one word per item, so {3, 1, 2} brings 12 bytes
// where 16 are needed. Items are unsigned here, unlike the sequence numbers of a backup list:
// 0xffffffff stays a large number, while a count of -1 is refused.
TEST(CopyDataPayload, RestoreLists) {
  EXPECT_EQ(ParseRestoreList(Le32({0}))->size(), 0u);
  auto got = ParseRestoreList(Le32({2, 10, 0xffffffff}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], 0xffffffffu);
  EXPECT_FALSE(ParseRestoreList(Le32({3, 1, 2})));
  EXPECT_FALSE(ParseRestoreList(Le32({-1, 1})));
  EXPECT_FALSE(ParseRestoreList({}));
}

TEST(UpdateList, NewerPackage) {
  // The Down "0" entry has by far the larger version. Code that ignored Down would therefore
  // answer 1 for an installed 2013000000, where 0 is expected.
  const std::string list =
      "<?xml version=\"1.0\"?><list><packages>"
      "<p Down=\"0\" Name=\"2099010100.zip\" FileSize=\"1,000\"/>"
      "<p Down=\"1\" Name=\"2012020105.zip\" FileSize=\"2,000\"/></packages></list>";
  struct Case {
    const char* name;
    std::string text, installed;
    int expected;
  };
  // Where a name is the reason for refusal in the last group, the entry carries a FileSize; where
  // the size is missing, the name is a good one. Each of these four cases so has a single reason
  // to give 0. Sizes with a thousands comma, as in the shared list, are accepted.
  std::vector<Case> cases = {
      {"a larger ten-digit version", list, "2012020100", 1},
      {"the same version", list, "2012020105", 0},
      {"a newer one offered with Down 0 only", list, "2013000000", 0},
      {"a stray character before the document", "x" + list, "2012020100", 1},
      {"blanks around it", "\n  " + list + "\n", "2012020100", 1},
      {"not XML", "<list><packages>", "2012020100", 0},
      {"empty", "", "2012020100", 0},
      {"no installed version", list, "", 1},
      {"a name that is no version", "<l><p><x Down=\"1\" Name=\"../../evil.zip\"/></p></l>", "1", 0},
      {"a name with a command in it", "<l><p><x Down=\"1\" Name=\"9999999999;rm.zip\"/></p></l>", "1", 0},
      // Names the updater refuses never make the agent start it.
      {"a folder before the version", "<l><p><x Down=\"1\" Name=\"pkg/2030010100.zip\" FileSize=\"1\"/></p></l>",
       "2012020100", 0},
      {"eleven digits", "<l><p><x Down=\"1\" Name=\"99999999999.zip\" FileSize=\"1\"/></p></l>", "2012020100", 0},
      {"a parent folder", "<l><p><x Down=\"1\" Name=\"../2026121800.zip\" FileSize=\"1\"/></p></l>", "2012020100", 0},
      {"no size", "<l><p><x Down=\"1\" Name=\"2026121800.zip\"/></p></l>", "2012020100", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUpdateXml(c.text, c.installed), c.expected);
    // The agent's yes or no must agree with the updater's own reading of the same text. If the two
    // drifted apart, the agent could start an updater that finds nothing to fetch, or pass over a
    // package it would take.
    EXPECT_EQ(ParseUpdateXml(c.text, c.installed), uplift::NewerPackages(c.text, c.installed, "").empty() ? 0 : 1);
  }
  // [LOGIN_TYPE] Id "Hollin" offers the Down "0" entry to both alike.
  EXPECT_EQ(ParseUpdateXml(list, "2013000000", "hollin"), 1);
  // Newer means strictly greater; an equal version must give false, or an up-to-date installation
  // would be offered its own package again.
  EXPECT_TRUE(IsNewerVersion("2012020101", "2012020100"));
  EXPECT_FALSE(IsNewerVersion("2012020100", "2012020100"));
  // The host goes into the address as given, port included.
  EXPECT_EQ(UpdateListAddress("up.example:8080"), "http://up.example:8080/BKUpdate/update.xml");
}

// The marker changes at 13, not at 12, and hours are reduced by 12 from 13 on. So 12:30 keeps the
// morning marker, 13:05 becomes 01:05 with the afternoon one, and midnight stays 00 instead of
// turning into 12.
TEST(BackupEndTime, MorningUpToTwelveAfternoonFromThirteen) {
  plat::LocalTime t{2026, 1, 5, 12, 30};
  EXPECT_EQ(FormatBackupEndTime(t), "2026-01-05 오전 12:30");
  t.hour = 13;
  t.minute = 5;
  EXPECT_EQ(FormatBackupEndTime(t), "2026-01-05 오후 01:05");
  // The minute is still 5 from the step before, hence 00:05.
  t.hour = 0;
  EXPECT_EQ(FormatBackupEndTime(t), "2026-01-05 오전 00:05");
}

TEST(SnapshotNames, OnlyThePartsFormsPass) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Accepted names are "syn_" or "syncsyn_", a run of digits and "_DB.zip", matched over the whole
  // name and with regard to case. The digit limits are tested from both sides: 14 and 17 pass, 13
  // and 18 do not. A folder in front or an extension behind also refuses the name.
  std::vector<Case> cases = {
      {"syn_20260105101500_DB.zip", true},
      {"syncsyn_20260105101500123_DB.zip", true},
      {"syn_202601051015001_DB.zip", true},
      {"syn_2026010510150_DB.zip", false},      // 13 digits
      {"syn_202601051015001234_DB.zip", false}, // 18 digits
      {"../syn_20260105101500_DB.zip", false},
      {"dir/syn_20260105101500_DB.zip", false},
      {"syn_20260105101500_DB.zip.exe", false},
      {"xsyn_20260105101500_DB.zip", false},
      {"syn_2026010510150a_DB.zip", false},
      {"syn_20260105101500_db.zip", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSnapshotName(c.name).has_value(), c.ok) << c.name;
}

TEST(SnapshotNames, OrderedByTheTimeTheyStandFor) {
  // Six names go in and four come out: the junk name and the one with a parent folder are dropped,
  // not sorted to an end. A 14-digit stamp has to compare with 17-digit ones by time, so 10:15:01
  // follows 10:15:00.123.
  auto ordered = OrderSnapshots({"syncsyn_20260105101500123_DB.zip", "syn_20260105101501_DB.zip", "junk.zip",
                                 "syn_20260104235959_DB.zip", "syncsyn_20260105101500000_DB.zip",
                                 "../syn_20991231000000_DB.zip"});
  std::vector<std::string> names;
  for (const auto& n : ordered) names.push_back(n.name);
  // By text "syn_..." would come before every "syncsyn_..." and the 17-digit stamps after all
  // 14-digit ones; by time they interleave.
  EXPECT_EQ(names, (std::vector<std::string>{"syn_20260104235959_DB.zip", "syncsyn_20260105101500000_DB.zip",
                                             "syncsyn_20260105101500123_DB.zip", "syn_20260105101501_DB.zip"}));
}

// Bytes that make every kind of input: text, noise, and runs of four (the most RLE1 grows a block).
std::string SnapshotBytes(size_t n, int kind) {
  std::string s(n, '\0');
  // A fixed seed gives the same bytes on each run. The multiplication wraps in 32 bits, and the
  // noise takes the top byte because the low bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The text is 38 characters long, so the index stays before its terminator. Kind 2 yields
    // "aaaabbbb...": bzip2's first run-length step writes four equal bytes as those four plus a
    // count, so 4 bytes become 5.
    s[i] = kind == 0 ? static_cast<char>("insert into BACKUP_START_LOG 20261217 "[i % 38])
           : kind == 1 ? static_cast<char>(x >> 24)
                       : static_cast<char>('a' + (i / 4) % 26);
  }
  return s;
}

std::string Bunzip(const std::string& packed, size_t size) {
  // One byte of room beyond the expected size lets a stream that gives one byte too many show up
  // as a longer string, and keeps the buffer non-empty for size 0.
  std::string out(size + 1, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  // len is the capacity going in and the bytes written coming out. Decompression ends with the
  // first stream, so several streams laid end to end would give back just the first part and fail
  // the caller's comparison. The cast is needed because the C interface takes a non-const source.
  if (BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(packed.data()),
                                 static_cast<unsigned>(packed.size()), 0, 0) != BZ_OK)
    return "<not one valid bzip2 stream>";
  out.resize(len);
  return out;
}

TEST(SnapshotZip, PiecesJoinIntoOneStreamThatGivesBackTheBytes) {
  for (int kind = 0; kind < 3; ++kind) {
    // With pieces of 1000 bytes the sizes cover no input, both sides of a piece's edge, and 5555,
    // which makes five full pieces and one of 555.
    for (size_t n : {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{5555}}) {
      const std::string data = SnapshotBytes(n, kind);
      auto one = JoinedBzip2(data, 1000, 1);
      auto three = JoinedBzip2(data, 1000, 3);
      ASSERT_TRUE(one && three) << kind << " " << n;
      EXPECT_EQ(*one, *three) << "the threads change nothing";
      EXPECT_EQ(Bunzip(*one, n), data) << kind << " " << n;
    }
  }
  // A piece of the real size stays one block even when RLE1 grows it most.
  const std::string worst = SnapshotBytes(2 * kBzip2Piece + 5, 2);
  auto packed = JoinedBzip2(worst);
  ASSERT_TRUE(packed);
  EXPECT_EQ(Bunzip(*packed, worst.size()), worst);
}

TEST(SnapshotZip, ALargeSnapshotIsOneBzip2EntryThatLibzipReads) {
  testing_support::ScopedMachineRoot root;
  for (size_t n : {size_t{4096}, 3 * kBzip2Piece + 17}) {
    const auto source = root.Path() / "SynDB.db3";
    const auto zipPath = root.Path() / "syncsyn_20261217000000000_DB.zip";
    const std::string data = SnapshotBytes(n, 0) + SnapshotBytes(n / 3, 1);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the packer opens the file.
    std::ofstream(source, std::ios::binary) << data;
    ASSERT_TRUE(WriteBzip2Zip(zipPath, "SynDB.db3", source)) << n;
    int err = 0;
    // ZIP_CHECKCONS makes libzip compare the directory at the end of the archive with the entry's
    // local header, which a plain open would not do.
    zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(z, nullptr) << n << " error " << err;
    ASSERT_EQ(zip_get_num_entries(z, 0), 1);
    EXPECT_STREQ(zip_get_name(z, 0, 0), "SynDB.db3");
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat_index(z, 0, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_BZIP2);
    EXPECT_EQ(st.size, data.size());
    // The spare byte lets the last read still ask for data at the end of the entry. The loop then
    // stops on a true end, and an entry that is too long changes the compared size.
    std::string back(data.size() + 1, '\0');
    zip_file_t* f = zip_fopen_index(z, 0, 0);
    ASSERT_NE(f, nullptr);
    size_t got = 0;
    for (zip_int64_t r; (r = zip_fread(f, back.data() + got, back.size() - got)) > 0;) got += static_cast<size_t>(r);
    EXPECT_EQ(zip_fclose(f), 0) << "the entry's CRC holds";
    zip_close(z);
    back.resize(got);
    EXPECT_EQ(back, data) << n;
  }
}

// Pages of rows as a snapshot holds them: each page its own, from its number.
std::string Pages(const std::vector<int>& numbers) {
  std::string s;
  for (int n : numbers) {
    std::string page(kPageUnit, ' ');
    // The seed depends on the page number alone, so a page has the same bytes wherever it stands.
    // The tests that insert pages rest on this.
    uint32_t x = 2654435761u * static_cast<uint32_t>(n + 1);
    for (size_t i = 0; i < page.size(); i += 48) {
      x = x * 1103515245u + 12345u;
      const std::string row = "run " + std::to_string(n) + " " + std::to_string(x >> 8) + " 20261217_000001P.7z|";
      // Cut to what is left of the page, since replace would otherwise lengthen it and shift the
      // pages behind it off their unit.
      page.replace(i, std::min(row.size(), page.size() - i), row.substr(0, page.size() - i));
    }
    s += page;
  }
  return s;
}

// The end is exclusive: Numbers(0, 400) gives 0 to 399.
std::vector<int> Numbers(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(SnapshotZip, PiecesEndWhereThePagesSaySoAShiftMovesThemWhole) {
  const std::string before = Pages(Numbers(0, 400));
  std::vector<int> shifted = Numbers(0, 400);
  // 1000 lies outside 0 to 399, so the new page equals none of the others.
  shifted.insert(shifted.begin() + 3, 1000);  // one page more near the start
  const std::string after = Pages(shifted);
  // The set holds views into `before`, which must stay alive and unchanged while it is used;
  // lookups compare the bytes, not the addresses.
  std::set<std::string_view> old;
  std::string joined;
  const auto pieces = PagePieces(before);
  for (size_t i = 0; i < pieces.size(); ++i) {
    old.insert(pieces[i]);
    joined += pieces[i];
    EXPECT_LE(pieces[i].size(), kMaxPageUnits * kPageUnit);
    // The last piece is exempt, as it takes whatever pages remain.
    if (i + 1 < pieces.size()) EXPECT_GE(pieces[i].size(), kMinPageUnits * kPageUnit);
  }
  EXPECT_TRUE(joined == before);
  EXPECT_GT(pieces.size(), 400 / kMaxPageUnits);
  size_t moved = 0, fresh = 0;
  // Cuts at fixed distances would put different pages into nearly every piece after the insertion,
  // and few would be found again. Cuts chosen from the pages' content fall back into step soon
  // after it.
  for (std::string_view p : PagePieces(after)) (old.count(p) ? moved : fresh)++;
  EXPECT_LE(fresh, 2u) << "only the pieces around the new page differ";
  EXPECT_GE(moved, pieces.size() - 2);
}

// The cache gives the same stream as packing afresh: a changed page is compressed again, never
// taken from the cache by its place.
TEST(SnapshotZip, CachedPiecesGiveTheSameStreamAndOnlyChangedOnesAreCompressed) {
  std::vector<int> numbers = Numbers(0, 300);
  const std::string first = Pages(numbers);
  numbers.insert(numbers.begin() + 10, 5000);
  // Index 200 is counted after the insertion, so this replaces the page that was number 199. With
  // the page appended below, the second snapshot differs in three places.
  numbers[200] = 7000;  // a page in the middle changed
  numbers.push_back(9000);
  const std::string second = Pages(numbers);
  Bzip2PieceCache cache;
  PackCount count;
  auto a = PagedBzip2(first, &cache, 3, &count);
  ASSERT_TRUE(a);
  // The cache starts empty, so the first stream has to compress each of its pieces and leaves as
  // many in the cache.
  EXPECT_EQ(count.compressed, count.pieces);
  EXPECT_EQ(cache.Size(), count.pieces);
  EXPECT_TRUE(Bunzip(*a, first.size()) == first);
  // Going back to the first snapshot is a test of its own: the cache then holds the second one's
  // pieces, so those around the changed places must be compressed once more.
  for (const std::string* data : {&second, &first}) {
    auto cached = PagedBzip2(*data, &cache, 3, &count);
    auto afresh = PagedBzip2(*data, nullptr, 2);
    ASSERT_TRUE(cached && afresh);
    EXPECT_TRUE(*cached == *afresh) << "the cached stream differs from a fresh one";
    EXPECT_TRUE(Bunzip(*cached, data->size()) == *data) << "the cached stream does not give back the bytes";
    EXPECT_GE(count.compressed, 1u);
    // Room for two pieces at each of the three changed places.
    EXPECT_LE(count.compressed, 6u) << "of " << count.pieces;
    EXPECT_EQ(cache.Size(), count.pieces) << "the cache holds the last stream's pieces only";
  }
}

TEST(Autostart, EntryWrittenReplacedAndRemoved) {
  testing_support::ScopedMachineRoot root;
  plat::autostart::Entry e{"Vaultory", "/opt/v 1/Uplift%", "/opt/v 1", "Vaultory 바로가기"};
  EXPECT_FALSE(plat::autostart::Exists("Vaultory"));
  ASSERT_TRUE(plat::autostart::Write("Vaultory", e));
  EXPECT_EQ(plat::autostart::EntryPath("Vaultory"), root.Path() / "autostart" / "Vaultory.desktop");
  std::ifstream in(plat::autostart::EntryPath("Vaultory"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // In the Exec key of a desktop entry a percent sign starts a field code, so a literal one is
  // doubled, and the quotes keep the blank inside one argument. Path takes its value as it is.
  EXPECT_NE(text.find("Exec=\"/opt/v 1/Uplift%%\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Path=/opt/v 1\n"), std::string::npos);
  // Texts that would add keys or break the quoting are refused, and the entry stays as it was.
  plat::autostart::Entry bad = e;
  // Written as is, the line break would end the Name line and begin a second Exec line.
  bad.name = "x\nExec=/bin/evil";
  EXPECT_FALSE(plat::autostart::Write("Vaultory", bad));
  bad = e;
  bad.program = "/opt/\"x\"/Uplift";
  EXPECT_FALSE(plat::autostart::Write("Vaultory", bad));
  // The first argument becomes the file name, so a parent folder in it would place the entry
  // outside the autostart folder.
  EXPECT_FALSE(plat::autostart::Write("../x", e));
  // Read again after three refused writes: a refusal must leave the earlier file byte for byte as
  // it was.
  std::ifstream again(plat::autostart::EntryPath("Vaultory"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
  EXPECT_TRUE(plat::autostart::Remove("Vaultory"));
  EXPECT_FALSE(plat::autostart::Exists("Vaultory"));
}

}  // namespace
