// Pieces of the client that need no server.
#include <gtest/gtest.h>

#include "DataBackup/Relaycall/tests/fixture_env.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace relaytest {
namespace {

// Each case starts from a fresh client whose error text is "keep", so errAfter tells "left alone"
// from "overwritten". A known code with text, such as "#250busy", keeps its full string and stores
// "busy". "#999" becomes "#000", yet "#999점검 중" still stores its text. "#300done", "#777x", the
// too short "#1" and a plain date pass through untouched.
TEST(ResultCodes, NormalisationTable) {
  struct Case {
    std::string in, out, errAfter;
  } cases[] = {
      {"", "#000", "keep"},           {"#100", "#100", "keep"},      {"#100아이디 없음", "#100아이디 없음", "아이디 없음"},
      {"#250busy", "#250busy", "busy"},   {"#999", "#000", "keep"},      {"#999점검 중", "#000", "점검 중"},
      {"#300done", "#300done", "keep"}, {"#777x", "#777x", "keep"},  {"#1", "#1", "keep"},
      {"2026-01-05 09:00:00", "2026-01-05 09:00:00", "keep"},
  };
  InstallRoot root;
  for (const auto& c : cases) {
    CRelaycall client;
    // Seeding goes through the same function under test. The assertion below stops the test if
    // storing the text fails, since every later "keep" depends on it.
    std::string seed = "#001keep";
    relaycall::CheckResultCode(&client, seed);
    ASSERT_EQ(client.GetErrInfo(), "keep");
    // CheckResultCode rewrites its argument in place, so it gets a copy and c.in stays readable in
    // failure messages.
    std::string r = c.in;
    relaycall::CheckResultCode(&client, r);
    EXPECT_EQ(r, c.out) << c.in;
    EXPECT_EQ(client.GetErrInfo(), c.errAfter) << c.in;
  }
}

TEST(Records, CellsAreBuiltAndReadBack) {
  InstallRoot root;
  CRelaycall c;
  std::vector<STR_RECORD_INFO> v;
  // A name made of blanks still takes a slot in the vector, which is why five records are counted
  // below. Reading that slot returns 0 and leaves both outputs as they were.
  c.SetVecRecData(&v, "T", "   ", std::string("x"));
  // The name is trimmed to "Avg" and the double is rounded to a whole number, so 2.6 reads back as
  // "3".
  c.SetVecRecData(&v, "T", " Avg ", 2.6);
  c.SetVecRecData(&v, "T", "N", -5);
  // The largest uint64_t would come back as -1 if the cell passed through a signed 64-bit type.
  c.SetVecRecData(&v, "T", "Big", uint64_t(18446744073709551615ULL));
  c.SetVecRecData(&v, "T", "Long", std::string(300, 'a'));
  ASSERT_EQ(v.size(), 5u);
  std::string name = "unchanged", value = "unchanged";
  EXPECT_EQ(c.GetRecData(v[0], name, value), 0);
  EXPECT_EQ(name, "unchanged");
  ASSERT_EQ(c.GetRecData(v[1], name, value), 1);
  EXPECT_EQ(name, "Avg");
  EXPECT_EQ(value, "3");
  EXPECT_EQ(int32_t{v[1].valueType}, 2);  // a copy: the record is packed
  c.GetRecData(v[2], name, value);
  EXPECT_EQ(value, "-5");
  c.GetRecData(v[3], name, value);
  EXPECT_EQ(value, "18446744073709551615");
  c.GetRecData(v[4], name, value);
  EXPECT_EQ(value.size(), 255u) << "cut to the field";
  // An unknown value type must give an empty value. The variable still holds 255 characters from
  // the previous read, so the check also shows that the old text is cleared.
  STR_RECORD_INFO odd = v[2];
  odd.valueType = 9;
  c.GetRecData(odd, name, value);
  EXPECT_EQ(value, "");
}

TEST(Records, TextFieldsNeverSplitAPairAndNeverOverrun) {
  STR_LOG_INFO l;
  relaycall::ZeroRecord(l);
  // The product code field has room for a single character of text, so "DX" is cut to "D".
  relaycall::SetText(l.productCode, "DX");
  EXPECT_EQ(relaycall::GetText(l.productCode), "D");
  // The emoji takes two UTF-16 units. Storing just its first half would fit but leave a lone
  // surrogate, which has no valid UTF-8 form, so the whole character is dropped and 19 letters
  // remain.
  relaycall::SetText(l.userId, std::string(19, 'a') + "\U0001F600");  // the pair would need units 20 and 21
  EXPECT_EQ(relaycall::GetText(l.userId), std::string(19, 'a'));
}

// The refusal code depends on the call: the two table version calls answer "#000", the other list,
// backup, sync and space calls "#001". Callers that compare codes rely on this difference.
TEST(Client, OperationsWithoutLoginOrWithoutServerAnswerAtOnce) {
  InstallRoot root;
  CRelaycall c;
  std::vector<STR_FILE_LIST> files(1);
  std::vector<STR_RECORD_INFO> cells(2);
  std::vector<STR_BK_ST_LOG_DETAIL> del;
  EXPECT_EQ(c.GetTblVerList("a", "D", &files), "#000");
  EXPECT_EQ(c.SetTblVerList("a", "D", &files), "#000");
  EXPECT_EQ(c.FinishRestore(&files), "#001");
  EXPECT_EQ(c.SetForeverList("", "", &files), "#001");
  EXPECT_EQ(c.StartBackup("a", "D"), "#001");
  EXPECT_EQ(c.FinishBackup("a", "D"), "#001");
  EXPECT_EQ(c.GetDelDataList("a", "D", &del, 0, 0, ""), "#001");
  EXPECT_EQ(c.GetSyncLastData("a", "D", &cells, "T", "0", "9"), "#001");
  EXPECT_EQ(c.GetSyncRecData("a", "D", &cells, "T", "0", "9"), "#001");
  EXPECT_EQ(c.SetSyncRecData("a", "D", &cells, 0), "#001");
  EXPECT_EQ(c.GetUsingSpace("", 3, 2), "#001");
  // An empty third argument gives "#000", while an empty first argument gives "#100".
  EXPECT_EQ(c.Login("a", "b", "", "1"), "#000");
  EXPECT_EQ(c.Login("", "b", "D", "1"), "#100");
  // The list starts with three entries, so finding it empty shows that a failed query clears old
  // content and doesn't leave stale users behind.
  std::vector<STR_USER_INFO> users(3);
  EXPECT_EQ(c.GetUserInfoList("", "", "", &users), "0");
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(CRelaycall::GetClientVer(), 20140321UL);
  EXPECT_EQ(c.CustomInfo1("", "", "", ""), "");
  EXPECT_EQ(c.GetErrCode(), "");
}

TEST(Client, CopiesKeepTheirOwnTransport) {
  InstallRoot root;
  CRelaycall a;
  std::string seed = "#120text";
  relaycall::CheckResultCode(&a, seed);
  // The copy constructor and the assignment operator are separate code paths, so each is checked
  // for carrying the error text over.
  CRelaycall b(a);
  EXPECT_EQ(b.GetErrInfo(), "text");
  CRelaycall c;
  c = a;
  EXPECT_EQ(c.GetErrInfo(), "text");
}

TEST(Encoding, UrlEncodeEveryByteAndHashOverUtf16) {
  // Letters are escaped too, unlike in usual URL encoding, and a space becomes %20, not a plus
  // sign. Text outside ASCII is escaped byte by byte from its UTF-8 form, so "가" gives three
  // escapes.
  EXPECT_EQ(relaycall::UrlEncode("abc"), "%61%62%63");
  EXPECT_EQ(relaycall::UrlEncode(" +"), "%20%2B");
  EXPECT_EQ(relaycall::UrlEncode("가"), "%EA%B0%80");
  EXPECT_EQ(relaycall::UrlEncode(""), "");
  // This is SHA-1 in upper-case hex over the UTF-16 units, so it differs from the familiar digest
  // of the three bytes "abc". The empty string gives the SHA-1 of no input, which shows that no
  // terminator is hashed.
  EXPECT_EQ(relaycall::MakeHashCode("abc"), "9F04F41A848514162050E3D68C1A7ABB441DC2B5");
  EXPECT_EQ(relaycall::MakeHashCode(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Encoding, HostStemCdataAndMasking) {
  EXPECT_EQ(relaycall::HostStem("http://cert1.vaultory.co.kr/CertifyService/", ".co.kr"), "cert1.vaultory");
  // The suffix is missing from a numeric host, so there is no stem and the result is empty.
  EXPECT_EQ(relaycall::HostStem("http://127.0.0.1/CertifyService/", ".co.kr"), "");
  // A "]]>" inside the text would end the CDATA section early. Each one is split: "]]" stays in
  // the first section, which is closed, and ">" opens the next. A parser joins them back to the
  // same text.
  EXPECT_EQ(relaycall::CdataSafe("a]]>b]]>"), "a]]]]><![CDATA[>b]]]]><![CDATA[>");
  EXPECT_EQ(relaycall::CdataSafe("plain ]] >"), "plain ]] >");
  std::string r = "<ResultData Result=\"@secret\" Token=\"@tok123456\" Hash=\"AB\"/>";
  // The result and its hash together would give away the hash suffix of the token: all three go.
  EXPECT_EQ(relaycall::MaskReply(r), "<ResultData Result=\"****\" Token=\"****\" Hash=\"****\"/>");
  // The value ends at the quote that opened it, so the double quote inside single quotes doesn't
  // stop the mask. The output uses double quotes whatever the input had.
  EXPECT_EQ(relaycall::MaskReply("<a Token = '@x\"y' />"), "<a Token = \"****\" />");
  // Repeated attributes are all masked. "Tokens" is a longer name and the last Token has no equals
  // sign, so both stay.
  EXPECT_EQ(relaycall::MaskReply("Token=\"@a\" Token=\"@b\" Tokens Token\"x\""),
            "Token=\"****\" Token=\"****\" Tokens Token\"x\"");
  EXPECT_EQ(relaycall::MaskReply("<a Token=\"@cut short"), "<a Token=\"****\"") << "a cut reply hides the rest";
  // The log gets a bounded head of a long reply, cut between characters, masked.
  std::string page = "<a Hash=\"H1\">" + std::string(10000, 'x') + "가";
  std::string head = relaycall::LogHead(page);
  EXPECT_LT(head.size(), 4096u);
  EXPECT_EQ(head.rfind("<a Hash=\"****\">xx", 0), 0u);
  EXPECT_TRUE(plat::IsValidUtf8(head));
  EXPECT_NE(head.find("(10016 bytes)"), std::string::npos) << head.substr(head.size() - 40);
  // The cut would fall inside "가", so it moves back to byte 2047. The note gives the full size:
  // 2047 plus two characters of three bytes is 2053.
  EXPECT_EQ(relaycall::LogHead(std::string(2047, 'x') + "가나"), std::string(2047, 'x') + "... (2053 bytes)");
  // Values of any length from outside (a scan, no recursion).
  std::string longReply = "<a Result=\"@" + std::string(1000000, 'x') + "\" Token=\"@" + std::string(1000000, 'y') + "\"/>";
  EXPECT_EQ(relaycall::MaskReply(longReply), "<a Result=\"****\" Token=\"****\"/>");
  EXPECT_EQ(relaycall::GetInternetErrorText(12154), "Invalid Query Request");
  // A code without a text of its own gives "UnKnown".
  EXPECT_EQ(relaycall::GetInternetErrorText(12003), "UnKnown");
  EXPECT_EQ(relaycall::GetInternetErrorText(12006).rfind("Unrecognized Scheme", 0), 0u);
  EXPECT_EQ(relaycall::GetPageName(10), "SyncDataSetJ.aspx");
  // An index outside the page table, above or below, gives an empty name.
  EXPECT_EQ(relaycall::GetPageName(13), "");
  EXPECT_EQ(relaycall::GetLoginPageName(2), "QvCheck.aspx");
  EXPECT_EQ(relaycall::GetLoginPageName(-1), "");
}

TEST(Transport, RepliesAreParsedWholeAndCutAfterTheLastBracket) {
  std::string xml = "<?xml version=\"1.0\"?>\r\n<response><ResultData Result=\"가나\" /></response>";
  // The stated length includes the line break after the XML. The parser keeps it in the body and
  // ExtractXml then drops it by cutting after the last ">".
  auto plain = relaycall::ParseHttpReply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size() + 2) +
                                         "\r\n\r\n" + xml + "\r\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(relaycall::ExtractXml(plain->body), xml);
  // Chunks that split a Korean character are joined before decoding.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < xml.size(); i += 4) {
    std::string piece = xml.substr(i, 4);
    // The chunk size is hexadecimal and counts bytes, not characters.
    chunked += plat::Format("%x\r\n", int(piece.size())) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto c = relaycall::ParseHttpReply(chunked);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->body, xml);
  // Read to the close: Content-Length is not looked at, and cut framing keeps what arrived.
  struct Cut {
    std::string reply, body;
  };
  // The chunked text ends with a two-byte chunk and then "0\r\n\r\n". Dropping 5 bytes loses just
  // the terminator, so the XML is whole; dropping 9 also loses the last chunk's data, so two bytes
  // are missing. The huge size would overflow if added to a position, and must mean "take what is
  // there". A size that isn't hex ends the body at "abcd". Headers without a closing blank line
  // still give the status, with an empty body.
  const Cut cuts[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "short"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n가나다", "가나다"},
      {chunked.substr(0, chunked.size() - 5), xml},
      {chunked.substr(0, chunked.size() - 9), xml.substr(0, xml.size() - 2)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\n" + xml, xml},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\nmore", "abcd"},
      {"HTTP/1.1 200 OK\r\nServer: x", ""},
  };
  for (const auto& k : cuts) {
    auto r = relaycall::ParseHttpReply(k.reply);
    ASSERT_TRUE(r.has_value()) << k.reply;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body) << k.reply;
  }
  // No value means that there was no HTTP status line. An error status such as 500 is still a
  // parsed reply, so callers must check status themselves.
  EXPECT_FALSE(relaycall::ParseHttpReply("").has_value());
  EXPECT_FALSE(relaycall::ParseHttpReply("garbage\r\n\r\n<?xml?>").has_value());
  EXPECT_EQ(relaycall::ParseHttpReply("HTTP/1.1 500 Internal Server Error\r\n\r\nx")->status, 500);
  EXPECT_EQ(relaycall::ExtractXml("no bracket"), "no bracket");
  // A bracket at position zero doesn't count as a place to cut, so the text comes back unchanged.
  EXPECT_EQ(relaycall::ExtractXml(">only at zero"), ">only at zero");
}

TEST(SyncText, RowsBecomeTheServiceText) {
  InstallRoot root;
  CRelaycall c;
  std::vector<STR_RECORD_INFO> v;
  // A "#START" cell marks the beginning of a row and is not itself sent as a column. The five
  // cells here therefore make two rows.
  c.SetVecRecData(&v, "#START", "", 0);
  c.SetVecRecData(&v, "BACKUP_JOB", "Seq", 5);
  c.SetVecRecData(&v, "BACKUP_JOB", "JobName", std::string("A'B"));
  c.SetVecRecData(&v, "#START", "", 0);
  c.SetVecRecData(&v, "BACKUP_JOB", "Seq", 6);
  // Count is 5 because it covers every cell passed in, the two row markers included. Numbers go
  // out bare and text in single quotes, so the apostrophe in "A'B" is replaced by U+2032, which
  // cannot end the quoted value.
  EXPECT_EQ(relaycall::CXmlComponent::BuildSyncText(v, 1),
            "{\"PkCode\":\"BACKUP_JOB\", \n\"tblName\":\"BACKUP_JOB\", \n\"Gubun\":\"1\", \n\"Count\":\"5\", \n"
            "\"DATA\":[{\"N\":\"Seq,JobName\",\"V\":\"5,'A\u2032B'\"},\n{\"N\":\"Seq\",\"V\":\"6\"}\n]}\n");
}

struct AdapterCase {
  const char* what;
  std::vector<relaycall::AdapterInfo> adapters;
  std::string address, mac;
};

TEST(Identity, AdapterWalk) {
  // An adapter with an address and a real gateway wins, even after one without a gateway, and its
  // zero MAC is kept as it is. Without such an adapter the walk falls back: of two candidates the
  // later is taken, and a zero MAC is replaced by "ETC_" plus the address. With no address at all,
  // the description stands in for the MAC.
  const AdapterCase cases[] = {
      {"virtual then LAN",
       {{"v", "10.1.1.1", "", "00-00-00-00-00-00"}, {"lan", "192.168.0.10", "192.168.0.1", "00-11-22-33-44-55"}},
       "192.168.0.10", "00-11-22-33-44-55"},
      {"single qualifying with zero MAC", {{"x", "10.0.0.7", "10.0.0.1", "00-00-00-00-00-00"}}, "10.0.0.7",
       "00-00-00-00-00-00"},
      {"single without gateway, zero MAC", {{"x", "10.0.0.5", "", "00-00-00-00-00-00"}}, "10.0.0.5", "ETC_10.0.0.5"},
      {"gateway 0.0.0.0 does not qualify",
       {{"a", "10.0.0.5", "0.0.0.0", "AA-00-00-00-00-01"}, {"b", "10.0.0.6", "", "AA-00-00-00-00-02"}}, "10.0.0.6",
       "AA-00-00-00-00-02"},
      {"no address anywhere: the first adapter's description", {{"desc0", "", "", "00-00-00-00-00-00"}}, "",
       "desc0"},
  };
  for (const auto& c : cases) {
    std::string address, mac;
    relaycall::SelectAdapterAddress(c.adapters, address, mac);
    EXPECT_EQ(address, c.address) << c.what;
    EXPECT_EQ(mac, c.mac) << c.what;
  }
}

TEST(Identity, UpdateIniVersionAndAliases) {
  InstallRoot root;
  // Before a version is written the answer is ten zeros, not an empty string.
  EXPECT_EQ(relaycall::GetIniVersion(), "0000000000");
  plat::profile::WriteString(root.UpdateIni(), "VERSION", "Version", "2026010501");
  EXPECT_EQ(relaycall::GetIniVersion(), "2026010501");
  // Values are stored in lower case and the user id is matched without regard to case, so "USER01"
  // below finds what "User01" saved.
  EXPECT_TRUE(relaycall::SetIniServerInfo("User01", "CertA", "DbA"));
  EXPECT_EQ(plat::profile::GetString(root.UpdateIni(), "SERVER", "UserId"), "user01");
  std::string cert = "x", db = "y";
  EXPECT_TRUE(relaycall::GetIniServerInfo("USER01", cert, db));
  EXPECT_EQ(cert, "certa");
  EXPECT_EQ(db, "dba");
  EXPECT_FALSE(relaycall::GetIniServerInfo("other", cert, db));
  // An entry with an empty database name counts as incomplete. The lookup then fails and leaves
  // cert at "x", so callers keep their own defaults.
  relaycall::SetIniServerInfo("user01", "certa", "");
  cert = "x";
  EXPECT_FALSE(relaycall::GetIniServerInfo("user01", cert, db));
  EXPECT_EQ(cert, "x");
  // Line breaks never reach the file.
  EXPECT_FALSE(relaycall::SetIniServerInfo("user01\r\n[VERSION]", "a", "b"));
  EXPECT_TRUE(relaycall::IsHostLabel("db-01"));
  // "]", "=" and line breaks have a meaning in an INI file, so a label holding them could change
  // its structure.
  for (const char* bad : {"", "a b", "a]", "a=b", "a\nb", "가"}) EXPECT_FALSE(relaycall::IsHostLabel(bad)) << bad;
}

TEST(Identity, LoginFillsTheIdentityCache) {
  InstallRoot root;
  // The identity cache belongs to the process, so a test that ran earlier could have filled it.
  // Without the reset the empty MAC check below would depend on test order.
  relaycall::ResetProcessCachesForTest();
  CRelaycall c;
  EXPECT_EQ(c.GetMacAddress(), "");
  // The client was created before this call and still sees the new values, because it reads the
  // shared cache and holds no copy from its construction.
  relaycall::RefreshIdentity();
  EXPECT_EQ(c.GetMacAddress(), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(c.GetIP().rfind("0000000000^192.168.0.10^", 0), 0u) << c.GetIP();
  std::string ip = c.GetIP();
  // Three separators mean four fields; the first two, version and address, are checked above.
  EXPECT_EQ(std::count(ip.begin(), ip.end(), '^'), 3);
}

}  // namespace
}  // namespace relaytest

namespace relaytest {
namespace {

// Programs writing at once rotate the log once: the full log becomes the old one whole and every
// line written around the rotation lands in the new log.
TEST(RequestLog, RotationIsOnceWhenProgramsWriteAtOnce) {
  testing_support::ScopedMachineRoot root;
  auto log = root.Folder("logs") / "Relaycall.log";
  auto old = root.Folder("logs") / "Relaycall.old.log";
  constexpr off_t kLimit = 64 * 1024;
  constexpr int kWriters = 8;
  // The race depends on timing, so one round could pass by luck.
  for (int round = 0; round < 30; ++round) {
    // With the old log gone, the one found after the round must come from this round's rotation.
    std::filesystem::remove(old);
    {
      std::ofstream f(log, std::ios::binary | std::ios::trunc);
      // One byte over the limit makes a rotation due as soon as the writers start. The inner scope
      // closes the stream, so the full size is on disk by then.
      f << std::string(kLimit + 1, 'x');
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    // The index is captured by value because the loop changes it while threads are running; the
    // rest is shared by reference and outlives the joins.
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        ready.fetch_add(1);
        // Each thread spins until all eight have arrived, so the appends start as close together
        // as possible.
        while (ready.load() < kWriters) {
        }
        relaycall::AppendToLog(log, "line" + std::to_string(i) + "\n", kLimit);
      });
    for (auto& t : writers) t.join();
    // A second rotation would replace the old log with the short new one, and a line appended too
    // late would make it longer. The exact size rules out both.
    ASSERT_EQ(std::filesystem::file_size(old), uintmax_t(kLimit + 1)) << "round " << round;
    std::ifstream f(log, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    for (int i = 0; i < kWriters; ++i)
      ASSERT_NE(text.str().find("line" + std::to_string(i) + "\n"), std::string::npos) << "round " << round;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RequestLog, KeptAcrossClientsAndRotatedWhenLarge) {
  InstallRoot root;
  // The service hosts are mapped to a local port, so the test doesn't depend on the network.
  plat::SetSetting(relaycall::kHostMapSetting,
                   "svc.vaultory.co.kr=127.0.0.1:1;cert1.vaultory.co.kr=127.0.0.1:1;cert2.vaultory.co.kr=127.0.0.1:1");
  {
    std::ofstream big(root.LogFile(), std::ios::binary);
    big << std::string(4 * 1024 * 1024 + 10, 'x');
  }
  FakeTime time;
  relaycall::Options o = time.Options();
  // The fake clock is handed over through the options, which makes the timestamp checked below
  // predictable.
  CRelaycall c(o);
  EXPECT_EQ(c.GetDateTime(), "#000");  // nothing listens: both paths fail at once
  auto old = root.InstallDir() / "Relaycall.old.log";
  ASSERT_TRUE(std::filesystem::exists(old));
  EXPECT_EQ(std::filesystem::file_size(old), 4u * 1024 * 1024 + 10);
  std::string log = root.ReadLog();
  // The log begins with this call's first line, so rotation happened before anything was written
  // and none of the old filler remains.
  EXPECT_EQ(log.rfind("[2026-01-05 09:00:00:000]GetDateTime-Start-0\r\n", 0), 0u) << log.substr(0, 60);
  // On Linux 111 is the error for a refused connection. The lines that follow show the second path
  // being tried and failing too, before the end line is written.
  EXPECT_NE(log.find("]GetLastError() = [111]\r\nhttp://svc.vaultory.co.kr/CertifyService/DefDateTime.aspx\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("]==========Socket Connect Fail SendRequest2 연결 시도\r\n"), std::string::npos);
  EXPECT_NE(log.find("]!bSend\r\n"), std::string::npos);
  EXPECT_NE(log.find("]GetDateTime-End\r\n"), std::string::npos);
}

}  // namespace
}  // namespace relaytest
