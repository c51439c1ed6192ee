/*
 * Plays the three hosts of a backup service on loopback ports, so that a client can be tested
 * against real sockets. An accept thread per host gives each connection its own thread, which
 * reads one request, has it checked and answered under a single lock, and writes the reply in the
 * normal or a deliberately broken way. Broken protocol rules are collected as violations, usually
 * without changing the answer, so a test has to ask for them. Tests set up accounts, faults and
 * data through the methods or through script text, which can also arrive over HTTP. Start must run
 * before addresses and ports mean anything, and Stop joins all the threads.
 */
#include "testing/backupserver/BackupServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <sstream>
#include <stdexcept>

#include "DataBackup/Relaycall/ServiceSettings.h"
#include "libs/Sealkit/Sealkit.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace backupserver {
namespace {

const char* const kVersionText = "20140321";

std::string Lower(std::string s) { return plat::ToLowerAscii(s); }

// Two upper-case digits per byte, high half first: 0x3F becomes "3F". Hashes are compared as text,
// so the case matters.
std::string Hex(const unsigned char* d, size_t n) {
  static const char* k = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(k[d[i] >> 4]);
    out.push_back(k[d[i] & 15]);
  }
  return out;
}

// Escapes text for XML content, and for a double-quoted attribute when `attribute` is set.
std::string XmlEscape(const std::string& s, bool attribute) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        // A double quote may stand as it is in element text, so outside attributes it is copied
        // like any other character.
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}
std::string XmlAttr(const std::string& s) { return XmlEscape(s, true); }
std::string XmlText(const std::string& s) { return XmlEscape(s, false); }

// Removes one pair of enclosing apostrophes; apostrophes inside the text stay as they are, and a
// lone apostrophe is returned unchanged.
std::string StripQuotes(const std::string& s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

// Which fields a page takes, in order, which are hashed after the version, which are enciphered
// in mode "#200".
struct PageRule {
  std::vector<std::string> fields;
  // The order counts: Handle joins the version and the plain values of these fields in this order
  // before it hashes them.
  std::vector<std::string> hashed;
  std::vector<std::string> enciphered;
  int family;  // 0 handshake, 1 fixed salt, 2 login, 3 gate data, 4 account, 5 list, 6 records
};

// Built once, on first use, and read-only afterwards. A page that is not in this table is answered
// with 404. The field lists must match a request's form exactly, order included, so adding a field
// here makes every client that does not send it a violation.
const std::map<std::string, PageRule>& Pages() {
  static const std::map<std::string, PageRule> pages = [] {
    std::map<std::string, PageRule> p;
    const std::vector<std::string> login = {"version", "userId", "userPw", "productCode", "macAddr", "ipAddr",
                                            "logCode", "hashCode"};
    const std::vector<std::string> gate = {"version", "userId", "data", "productCode", "macAddr", "ipAddr",
                                           "dbAlias", "hashCode"};
    const std::vector<std::string> account = {"version", "userId", "productCode", "macAddr", "ipAddr",
                                              "alias", "dbAlias", "hashCode"};
    const std::vector<std::string> records = {"version", "userId", "data", "stdt", "enddt", "productCode",
                                              "macAddr", "ipAddr", "dbAlias", "hashCode"};
    // A page without fields expects an empty body, and Handle skips the version and signature
    // checks for it.
    p["DefVersion.aspx"] = {{}, {}, {}, 0};
    p["DefDateTime.aspx"] = {{}, {}, {}, 1};
    p["DefCycleDays.aspx"] = {{"version", "userId", "productCode", "hashCode"}, {"userId", "productCode"}, {}, 1};
    p["DefUsingSpace.aspx"] = {{"version", "userId", "productCode", "gb", "pi", "dbAlias", "hashCode"},
                               {"userId", "productCode"}, {}, 1};
    for (const char* page : {"QvCommon.aspx", "QvCert.aspx", "QvCheck.aspx"})
      p[page] = {login, {"userId", "userPw", "productCode", "logCode"}, {"userId", "userPw"}, 2};
    for (const char* page : {"ForeverListSet.aspx", "DataDelListSet.aspx", "LogListSet.aspx", "SyncDataSetJ.aspx",
                             "FinishRestore.aspx"})
      p[page] = {gate, {"userId"}, {"userId"}, 3};
    for (const char* page : {"CreateAccount.aspx", "FinishBackup.aspx"})
      p[page] = {account, {"userId", "productCode"}, {}, 4};
    p["DataDelListGet.aspx"] = {{"version", "userId", "stdt", "enddt", "productCode", "macAddr", "ipAddr", "dbAlias",
                                 "hashCode"},
                                {"userId"}, {"userId"}, 5};
    p["JobListGetCheck.aspx"] = {{"version", "userId", "userPw", "productCode", "macAddr", "ipAddr", "logCode",
                                  "dbAlias", "hashCode"},
                                 {"userId", "userPw", "productCode", "logCode"}, {"userId", "userPw"}, 5};
    p["SyncLastDataGet.aspx"] = {records, {"userId"}, {"userId"}, 6};
    p["SyncDataGet.aspx"] = {records, {"userId"}, {"userId"}, 6};
    return p;
  }();
  return pages;
}

// What Handle decides and Serve carries out. Drop and Stall write nothing at all, and Huge ignores
// the body; the other modes send status and body, differing in framing, declared length or pace.
struct Reply {
  enum Mode { Normal, Chunked, Split, Drop, Stall, CutChunked, ShortBody, CharLength, Huge, Drip } mode = Normal;
  int status = 200;
  std::string body;
};

// Repeats until every byte is out, since send may take only part of the buffer. MSG_NOSIGNAL turns
// a client that hung up into a false result; without it SIGPIPE could end the whole test program.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Splits at `sep`; with `quoted` set, not inside texts in apostrophes (the sync text's values).
std::vector<std::string> SplitOn(const std::string& s, char sep, bool quoted = false) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuote = false;
  for (char c : s) {
    // Toggling on each apostrophe keeps 1,'a,b',2 at three pieces. A doubled apostrophe inside a
    // value toggles twice and so leaves the state unchanged. Empty input still gives one empty
    // piece.
    if (quoted && c == '\'') inQuote = !inQuote;
    if (c == sep && !inQuote) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// True when the text consists of nothing but %XX groups with upper-case digits: "%4A" passes,
// "%4a" and "J" do not, and empty text passes. The length test comes first so that i + 1 and i + 2
// stay inside the string.
bool FullyEscaped(const std::string& v) {
  if (v.size() % 3 != 0) return false;
  for (size_t i = 0; i < v.size(); i += 3)
    if (v[i] != '%' || !isxdigit(uint8_t(v[i + 1])) || !isxdigit(uint8_t(v[i + 2])) || islower(uint8_t(v[i + 1])) ||
        islower(uint8_t(v[i + 2])))
      return false;
  return true;
}

// The whole text of an element: every text and CDATA child, in order.
std::string AllText(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// A plain text search, not a JSON parser: it takes the first "name":" written without blanks and
// reads up to the next double quote. Numbers without quotes are not found, and escaped quotes
// would end the value early. A missing field gives an empty string.
std::string JsonField(const std::string& text, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  auto p = text.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  auto e = text.find('"', p);
  return e == std::string::npos ? std::string() : text.substr(p, e - p);
}

}  // namespace

// Hashes the UTF-16 little-endian form of the text, not its UTF-8 bytes: "A" goes in as the two
// bytes 41 00. The result is 40 upper-case hex digits.
std::string Sha1Upper(const std::string& utf8) {
  std::string bytes = plat::Utf8ToUtf16LeBytes(utf8);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return Hex(d, sizeof d);
}

// An escape that is cut short or has a non-hex digit is copied through unchanged rather than
// rejected. "%41+" gives "A " when plusIsBlank is set and "A+" when it is not.
std::string PercentDecode(const std::string& s, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
      out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns the first field of that name. A missing field and an empty one look the same to the
// caller; look at fields directly to tell them apart.
std::string Request::Field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

// The name is lowered before the lookup, so the keys in this table have to be lower case or they
// could never match. An unknown name gives nullopt, which the script command reports as an error.
std::optional<FaultKind> BackupServer::FaultFromName(const std::string& name) {
  static const std::map<std::string, FaultKind> names = {
      {"500", FaultKind::Http500}, {"500large", FaultKind::Http500Large},     {"404", FaultKind::Http404},          {"drop", FaultKind::Drop},
      {"stall", FaultKind::Stall},     {"chunked", FaultKind::Chunked},      {"split", FaultKind::Split},
      {"250", FaultKind::Busy250},     {"000", FaultKind::Code000},          {"wronghash", FaultKind::WrongHash},
      {"missing", FaultKind::MissingElement},
      {"badcipher", FaultKind::BadCipher}, {"plainresult", FaultKind::PlainResult},
      {"cutchunked", FaultKind::CutChunked}, {"shortbody", FaultKind::ShortBody},
      {"charlength", FaultKind::CharLength}, {"huge", FaultKind::Huge},
      {"drip", FaultKind::Drip}};
  auto it = names.find(Lower(name));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Everything the threads share. The host names, salts, listeners and ports are set before the
// threads start and are read without a lock; mu guards the state from accounts to violations, and
// connMu guards only the connection list. Neither mutex is taken while the other is held, and new
// code should keep it so.
struct BackupServer::Impl {
  Config cfg;
  // Host index, the same for every array here and for Request::host: 0 is the primary, 1 and 2 are
  // the two cert hosts.
  std::string hostNames[3];
  std::string domainSuffix, handshakeSalt, fixedSalt, keySuffix;

  int listenFd[3] = {-1, -1, -1};
  std::string boundAddr[3];
  uint16_t port[3] = {0, 0, 0};
  // One byte written here wakes all three accept loops. Nobody reads it, so the pipe stays
  // readable until each loop has seen it.
  int wakePipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  // A counter rather than a flag: a stalled reply remembers the value it started with and ends
  // once the value differs. One increment frees the stalls that are waiting now, and later ones
  // wait afresh.
  std::atomic<uint64_t> stallRelease{0};
  std::vector<std::jthread> acceptors;
  std::mutex connMu;
  // The thread sets the flag as its last act, so joining a connection whose flag is set hardly
  // waits. The flag is shared because the thread holds its own reference to it.
  struct Conn {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Conn> connections;

  mutable std::mutex mu;
  std::map<std::string, Account> accounts;  // by lower-case user ID
  std::string serverTime;  // empty: the local time now moved by clockOffset, "yyyyMMddHHmmssfff"
  std::chrono::milliseconds clockOffset{0};
  // A fixed text wins over the moving clock, which is why the calls that set an offset also clear
  // the text. The caller holds mu.
  std::string ServerTime() const {
    if (!serverTime.empty()) return serverTime;
    return plat::Stamp17Of(plat::ToLocal(plat::DefaultClock().Now() + clockOffset));
  }
  std::map<std::pair<std::string, std::string>, std::string> cycleDays;
  std::string commMode = "#200";
  std::string version = "V2014";
  std::string token = "Tk7QmZx2Lp9R";
  // Tokens handed out by handshakes so far, without repeats. They are kept after the token
  // changes, so that a client still working with an earlier one can be deciphered.
  std::vector<std::string> issuedTokens;
  // Per lower-case user ID, the number pairs waiting to be fetched; each poll that succeeds takes
  // one from the front.
  std::map<std::string, std::deque<std::pair<int, int>>> commands;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> delList;
  std::map<std::pair<std::string, std::string>, std::vector<Row>> records;
  std::vector<Fault> faults;
  std::vector<Request> requests;
  std::vector<std::map<std::string, std::string>> logs;
  std::vector<FileListPost> fileLists;
  std::vector<int> deletedSeqs;
  std::vector<SyncPost> syncPosts;
  std::vector<std::string> violations;

  // Only records the text; the caller decides whether to go on, and must hold mu.
  void Violation(const std::string& page, const std::string& what) { violations.push_back(page + ": " + what); }

  // The part of the host name before the domain suffix: "a1.example.test" with the suffix
  // ".example.test" gives "a1". Empty when there is no suffix or the name does not contain it.
  std::string HostStem(int h) const {
    auto p = hostNames[h].find(domainSuffix);
    return (domainSuffix.empty() || p == std::string::npos) ? std::string() : hostNames[h].substr(0, p);
  }

  // Keys and the hash suffix are slices of the token in UTF-16 units (half a pair may be cut off).
  static std::u16string Units(const std::string& tok, size_t start, size_t n) {
    std::u16string t = plat::Utf8ToUtf16(tok);
    // substr throws when the start lies past the end, so a token that is too short gives an empty
    // slice instead.
    return start < t.size() ? t.substr(start, n) : std::u16string();
  }
  // Requests and replies use different slices of the same token. For the token "ABCDEFGHIJ" this
  // key starts with "BCD" and the reply key with "CDEF"; both end in the key suffix.
  std::u16string RequestKey(const std::string& tok) const { return Units(tok, 1, 3) + plat::Utf8ToUtf16(keySuffix); }
  std::u16string ReplyKey(const std::string& tok) const { return Units(tok, 2, 4) + plat::Utf8ToUtf16(keySuffix); }
  std::string ResultHash(const std::string& result, const std::string& tok) const {
    std::u16string text = plat::Utf8ToUtf16(result);
    // Only a token longer than 8 units adds to the hash. With "ABCDEFGHIJ" (10 units) "CDE" is
    // appended to the result; with "ABCDEFGH" the result is hashed alone.
    if (plat::Utf8ToUtf16(tok).size() > 8) text += Units(tok, 2, 3);
    std::string bytes = plat::Utf16ToLeBytes(text);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return Hex(d, sizeof d);
  }

  // Tries every token issued so far, then the current one, and returns the first text that opens.
  // nullopt means that no known token fits, which Handle takes as "not enciphered".
  std::optional<std::string> DecipherField(const std::string& value) const {
    std::vector<std::string> toks = issuedTokens;
    toks.push_back(token);
    for (const auto& t : toks) {
      auto r = sealkit::Decipher(RequestKey(t), plat::Utf8ToUtf16(value));
      if (r) return plat::Utf16ToUtf8(*r);
    }
    return std::nullopt;
  }

  bool badCipher = false;  // set while one request's reply is built
  // Replies are enciphered in two modes, while Handle demands enciphered request fields in "#200"
  // alone; in any other mode the text goes out as it is. With badCipher set the key gets a prefix,
  // so the reply is sealed under a key that the client does not derive.
  std::string EncipherReply(const std::string& text) const {
    if (commMode != "#200" && commMode != "#220") return text;
    std::u16string key = badCipher ? u"wrong" + ReplyKey(token) : ReplyKey(token);
    auto r = sealkit::Encipher(key, plat::Utf8ToUtf16(text));
    return r ? plat::Utf16ToUtf8(*r) : std::string();
  }

  std::optional<Fault> TakeFault(const std::string& page, int host) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->page.empty() && it->page != page) continue;
      if (it->host >= 0 && it->host != host) continue;
      // Copied before the count is lowered, since erase destroys the entry. Faults are tried in
      // the order they were added, and one with a count of 2 serves two matching requests before
      // it goes. An empty page or a negative host matches everything.
      Fault f = *it;
      if (--it->count <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // An account's own text replaces the built one entirely. In the built text an underscore inside
  // the user ID or the name would shift the fields after it.
  std::string LoginText(const Account& a) const {
    if (!a.loginText.empty()) return a.loginText;
    // 13 fields: the level in characters 2-3, the name at index 7, the aliases in fields 12 and 13.
    return "L20_" + a.userId + "_1_2_3_4_5_" + a.name + "_8_9_10_" + a.certAlias + "_" + a.dbAlias;
  }

  // The pointer leads into the map, so use it only while mu is held.
  Account* FindAccount(const std::string& userId) {
    auto it = accounts.find(Lower(userId));
    return it == accounts.end() ? nullptr : &it->second;
  }

  // The attributes must already be escaped. The extra markup follows ResultData as a sibling
  // inside the response element.
  static std::string Doc(const std::string& attrs, const std::string& extra = {}) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<response><ResultData " + attrs + " />" + extra +
           "</response>\r\n";
  }

  // The hash covers the result exactly as the client sees it after XML decoding, with its "@" and
  // still enciphered, so escaping happens only after hashing. The "@" before the token is not part
  // of the token that the keys and hashes use.
  std::string TokenAttrs(const std::string& result, const std::string& hashOverride) const {
    std::string hash = hashOverride.empty() ? ResultHash(result, token) : hashOverride;
    return "Version=\"" + XmlAttr(version) + "\" Result=\"" + XmlAttr(result) + "\" Hash=\"" + hash +
           "\" CommMode=\"" + XmlAttr(commMode) + "\" Token=\"@" + XmlAttr(token) + "\"";
  }

  // Handles one parsed request; returns the reply to write.
  Reply Handle(Request& rq) {
    // Held until the reply is built, so requests are handled one at a time. That is what lets
    // badCipher be a member and requests.back() keep meaning this request. Sending happens after
    // the lock is released, so a slow client does not block the others.
    std::lock_guard lk(mu);
    Reply reply;
    // The control path runs its body as script under the same lock. It returns before the request
    // is recorded, so driving the server over HTTP does not show up in the request list.
    if (rq.path.rfind("/__fixture", 0) == 0) {
      reply.body = ExecuteLocked(rq.body);
      return reply;
    }
    // Recorded before any check, so refused and faulted requests are listed too. The page and the
    // fields are filled into this copy as they become known.
    requests.push_back(rq);
    const std::string prefix = "/CertifyService/";
    if (rq.method != "POST" || rq.path.rfind(prefix, 0) != 0) {
      Violation(rq.path, "not a POST to the service folder");
      reply.status = 404;
      return reply;
    }
    rq.page = rq.path.substr(prefix.size());
    requests.back().page = rq.page;
    if (rq.page == "RestoreDailyLog.aspx") {
      // The agent's restore-log form: plain form fields, no signature; the agent ignores the answer.
      for (const auto& part : SplitOn(rq.body, '&')) {
        auto eq = part.find('=');
        std::string name = eq == std::string::npos ? part : part.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        if (!FullyEscaped(value)) Violation(rq.page, "field " + name + " not percent-encoded");
        requests.back().fields.emplace_back(name, PercentDecode(value));
      }
      reply.body = "OK";
      // Only these four kinds change this page's answer; any other matching fault is used up
      // without effect.
      if (std::optional<Fault> fault = TakeFault(rq.page, rq.host)) {
        if (fault->kind == FaultKind::Http500) reply.status = 500;
        if (fault->kind == FaultKind::Http404) reply.status = 404;
        if (fault->kind == FaultKind::Drop) reply.mode = Reply::Drop;
        if (fault->kind == FaultKind::Stall) reply.mode = Reply::Stall;
      }
      return reply;
    }
    auto rule = Pages().find(rq.page);
    // An unknown page under the service folder gets a 404 but no violation, unlike a wrong method
    // or folder above.
    if (rule == Pages().end()) {
      reply.status = 404;
      reply.body = "<html>not found</html>";
      return reply;
    }
    // Transport checks.
    auto cl = rq.headers.find("content-length");
    // Compared as text, so the header must be the plain decimal size. The body holds at most the
    // declared bytes, so a short body shows as a mismatch here, while surplus bytes are reported
    // by Serve through the x-fixture-extra mark.
    if (cl == rq.headers.end() || cl->second != std::to_string(rq.body.size()) || rq.headers.count("x-fixture-extra"))
      Violation(rq.page, "Content-Length missing or wrong");
    auto ct = rq.headers.find("content-type");
    if (!rq.body.empty() && (ct == rq.headers.end() || Lower(ct->second).find("application/x-www-form-urlencoded") ==
                                                            std::string::npos))
      Violation(rq.page, "form content type missing");

    // Taken after the transport checks but before the form is read. Kinds that return here skip
    // the field checks and store nothing. Kinds that break out go through the whole page, so a
    // ShortBody on a data page stores its payload even though the client gets a damaged answer.
    std::optional<Fault> fault = TakeFault(rq.page, rq.host);
    if (fault) {
      switch (fault->kind) {
        case FaultKind::Http500: reply.status = 500; reply.body = "<html><body>Server Error</body></html>"; return reply;
        case FaultKind::Http500Large:
          reply.status = 500;
          reply.body = "<ResultData Result=\"@SECRETRESULT\" Hash=\"SECRETHASH\" Token=\"@SECRETTOKEN\"/>" +
                       std::string(1 << 20, 'e');
          return reply;
        case FaultKind::Http404: reply.status = 404; reply.body = "<html>not found</html>"; return reply;
        case FaultKind::Drop: reply.mode = Reply::Drop; return reply;
        case FaultKind::Stall: reply.mode = Reply::Stall; return reply;
        case FaultKind::Chunked: reply.mode = Reply::Chunked; break;
        case FaultKind::Split: reply.mode = Reply::Split; break;
        case FaultKind::CutChunked: reply.mode = Reply::CutChunked; break;
        case FaultKind::ShortBody: reply.mode = Reply::ShortBody; break;
        case FaultKind::CharLength: reply.mode = Reply::CharLength; break;
        case FaultKind::Huge: reply.mode = Reply::Huge; return reply;
        case FaultKind::Drip: reply.mode = Reply::Drip; break;
        default: break;
      }
    }
    // Text that takes the place of the page's own answer. Families 2 and 3 still encipher it and
    // put "@" in front, families 1, 4, 5 and 6 send it as it stands, and the handshake, which has
    // no Result, ignores it.
    std::string forced;
    if (fault && fault->kind == FaultKind::Busy250) forced = "#250";
    if (fault && fault->kind == FaultKind::Code000) forced = "#000";
    if (fault && fault->kind == FaultKind::PlainResult) forced = "OK";
    bool wrongHash = fault && fault->kind == FaultKind::WrongHash;
    bool missing = fault && fault->kind == FaultKind::MissingElement;
    // Assigned for each request that gets this far, not just switched on, so the value from an
    // earlier request cannot leak into this reply.
    badCipher = fault && fault->kind == FaultKind::BadCipher;

    // Form fields: names in order, values percent-decoded.
    std::vector<std::pair<std::string, std::string>> fields;
    if (!rq.body.empty()) {
      for (const auto& part : SplitOn(rq.body, '&')) {
        auto eq = part.find('=');
        std::string name = eq == std::string::npos ? part : part.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        // Every value is sent as %XX escapes, byte by byte; only the integers written with
        // "%d" (gb, pi, and the date range of the deleted-data list) are plain.
        bool integerField = name == "gb" || name == "pi" || (rq.page == "DataDelListGet.aspx" &&
                                                             (name == "stdt" || name == "enddt"));
        if (!integerField && !FullyEscaped(value)) Violation(rq.page, "field " + name + " not percent-encoded");
        fields.emplace_back(name, PercentDecode(value));
      }
    }
    rq.fields = fields;
    requests.back().fields = fields;
    const PageRule& ps = rule->second;
    std::vector<std::string> names;
    for (auto& f : fields) names.push_back(f.first);
    // Compares whole lists, so a missing, extra, repeated or misplaced name is caught. The request
    // is still processed with what it has.
    if (names != ps.fields) {
      std::string got;
      for (auto& n : names) got += n + ",";
      Violation(rq.page, "field order " + got);
    }
    // Starts as the values sent. The enciphered ones are then replaced by their deciphered text,
    // which must happen before the signature check, because the client signs the plain values.
    // Missing names read as empty.
    std::map<std::string, std::string> plain;
    for (auto& f : fields) plain[f.first] = f.second;
    for (const auto& name : ps.enciphered) {
      const std::string& v = plain[name];
      auto dec = DecipherField(v);
      // In "#200" a value that no token opens is a violation and stays as sent. In the other modes
      // it is the reverse: a value that does open is the violation, but its plain text is used so
      // that the later checks still make sense.
      if (commMode == "#200") {
        if (!dec) Violation(rq.page, name + " not enciphered");
        else plain[name] = *dec;
      } else if (dec) {
        Violation(rq.page, name + " enciphered in mode " + commMode);
        plain[name] = *dec;
      }
    }
    if (!ps.fields.empty()) {
      // For DefCycleDays.aspx with user "u" and product "D" the signed text is "20140321uD". The
      // version sent is used here, not the expected one, so a wrong version is reported once and
      // not again as a bad signature.
      std::string signed_ = plain["version"];
      for (const auto& name : ps.hashed) signed_ += plain[name];
      if (plain["version"] != kVersionText) Violation(rq.page, "version " + plain["version"]);
      if (Sha1Upper(signed_) != plain["hashCode"]) Violation(rq.page, "hashCode does not sign the plain values");
    }
    // The address field has to end in "^" and the stem of the host that the request arrived on:
    // "^a1" for the host stem "a1". A client that goes to one host but names another is caught
    // this way.
    if (ps.family == 2 || ps.family == 3 || rq.page == "JobListGetCheck.aspx") {
      const std::string& ip = plain["ipAddr"];
      std::string tail = "^" + HostStem(rq.host);
      if (ip.size() < tail.size() || ip.compare(ip.size() - tail.size(), tail.size(), tail) != 0)
        Violation(rq.page, "ipAddr without the host stem: " + ip);
    }
    Account* acct = plain.count("userId") ? FindAccount(plain["userId"]) : nullptr;
    // The form carries aliases in lower case: an account with "DB1" expects "db1".
    if (acct != nullptr && plain.count("dbAlias") && plain["dbAlias"] != Lower(acct->dbAlias))
      Violation(rq.page, "dbAlias " + plain["dbAlias"]);

    switch (ps.family) {
      case 0: {  // handshake
        // For this fault the reply is well-formed XML that simply has no ResultData. In the
        // families below the page's work has been done by the time this is looked at.
        if (missing) { reply.body = "<?xml version=\"1.0\"?>\r\n<response></response>"; break; }
        // The handshake hash covers the version and its own salt only; the token cannot be part of
        // it, since the client is just learning it here.
        std::string hash = wrongHash ? Sha1Upper("wrong") : Sha1Upper(version + handshakeSalt);
        // Each token once: every plain-mode field is tried against all of them.
        if (std::find(issuedTokens.begin(), issuedTokens.end(), token) == issuedTokens.end())
          issuedTokens.push_back(token);
        reply.body = Doc("Version=\"" + XmlAttr(version) + "\" Hash=\"" + hash + "\" CommMode=\"" + XmlAttr(commMode) +
                         "\" Token=\"@" + XmlAttr(token) + "\"");
        break;
      }
      case 1: {  // fixed salt
        std::string result;
        if (rq.page == "DefDateTime.aspx") {
          result = ServerTime();
        } else if (rq.page == "DefCycleDays.aspx") {
          // Needs no account: a value set for this user and product wins, and everyone else gets
          // the defaults by product code.
          auto it = cycleDays.find({Lower(plain["userId"]), plain["productCode"]});
          if (it != cycleDays.end()) result = it->second;
          else result = plain["productCode"] == "D" ? "30" : plain["productCode"] == "D1" ? "2" : "#000";
        } else {
          result = acct ? acct->usingSpace : "#100";
        }
        if (!forced.empty()) result = forced;
        if (missing) { reply.body = "<?xml version=\"1.0\"?>\r\n<response></response>"; break; }
        // This family sends its result in plain text and hashes it with the fixed salt. The token
        // does not enter the hash, so the answer can be checked without a handshake.
        std::string hash = wrongHash ? Sha1Upper("wrong") : Sha1Upper(result + fixedSalt);
        reply.body = Doc("Version=\"" + XmlAttr(version) + "\" Result=\"" + XmlAttr(result) + "\" Hash=\"" + hash +
                         "\" CommMode=\"" + XmlAttr(commMode) + "\" Token=\"@" + XmlAttr(token) + "\"");
        break;
      }
      case 2: {  // login pages
        std::string answer;
        // The order matters: an unknown user gives "#100", a wrong password "#110", and the
        // account's own refusal is seen only with the right password.
        if (acct == nullptr) answer = "#100";
        else if (plain["userPw"] != acct->password) answer = "#110";
        else if (!acct->refusal.empty()) answer = acct->refusal;
        else answer = LoginText(*acct);
        if (!forced.empty()) answer = forced;
        if (missing) { reply.body = "<?xml version=\"1.0\"?>\r\n<response></response>"; break; }
        std::string result = "@" + EncipherReply(answer);
        reply.body = Doc(TokenAttrs(result, wrongHash ? Sha1Upper("wrong") : ""));
        break;
      }
      case 3: {  // data pages with a payload
        // A forced answer ("#250" busy, "#000") stores nothing.
        std::string answer = !forced.empty() ? forced : acct ? StorePayload(rq.page, plain["userId"], plain["data"]) : "#100";
        if (missing) { reply.body = "<?xml version=\"1.0\"?>\r\n<response></response>"; break; }
        reply.body = Doc(TokenAttrs("@" + EncipherReply(answer), wrongHash ? Sha1Upper("wrong") : ""));
        break;
      }
      case 4: {  // run start and end
        if (acct != nullptr && plain["alias"] != Lower(acct->certAlias)) Violation(rq.page, "alias " + plain["alias"]);
        // "@OK" goes out as it stands, not enciphered, even in the modes where other "@" results
        // are.
        std::string result = acct ? "@OK" : "#100";
        if (!forced.empty()) result = forced;
        if (missing) { reply.body = "<?xml version=\"1.0\"?>\r\n<response></response>"; break; }
        reply.body = Doc(TokenAttrs(result, wrongHash ? Sha1Upper("wrong") : ""));
        break;
      }
      case 5:
      case 6: {  // list pages
        std::string result, list;
        bool poll = rq.page == "JobListGetCheck.aspx";
        if (acct == nullptr) {
          result = "#100";
        } else if (poll && plain["userPw"] != acct->password) {
          result = "#110";
        } else if (poll && !acct->pollRefusal.empty()) {
          result = acct->pollRefusal;
        } else if (poll) {
          // A poll answers with the same text as a login and carries at most one waiting command
          // in the list beside it.
          result = "@" + EncipherReply(LoginText(*acct));
          list = "<Jobs>";
          auto& q = commands[Lower(acct->userId)];
          if (!q.empty()) {
            list += "<JobAttr><JobSeq>" + std::to_string(q.front().first) + "</JobSeq><JobDetailSeq>" +
                    std::to_string(q.front().second) + "</JobDetailSeq><userId>" + XmlText(acct->userId) +
                    "</userId></JobAttr>";
            // Removed as soon as it is written into the reply, so a command is delivered once. It
            // is gone even when a forced answer or a missing element then replaces the reply.
            q.pop_front();
          }
          list += "</Jobs>";
        } else if (ps.family == 5) {
          // Reading does not use the entries up, so a second request gets the same list. A user
          // without entries gets a count of 0 and an empty Files element.
          const auto& entries = delList[Lower(acct->userId)];
          result = "@" + EncipherReply(std::to_string(entries.size()));
          list = "<Files>";
          for (const auto& e : entries) {
            list += "<FileAttr>";
            // The field names become element names without escaping, so they have to be valid XML
            // names.
            for (const auto& [k, v] : e) list += "<" + k + ">" + XmlText(v) + "</" + k + ">";
            list += "</FileAttr>";
          }
          list += "</Files>";
        } else {
          const auto& rows = records[{Lower(acct->userId), plain["data"]}];
          size_t from = 0;
          // With 5 stored rows, SyncLastDataGet.aspx starts at index 4 and answers a count of 1,
          // while SyncDataGet.aspx starts at 0 and answers 5. The table is named by the data
          // field, and the date range does not narrow the rows.
          if (rq.page == "SyncLastDataGet.aspx" && !rows.empty()) from = rows.size() - 1;
          result = "@" + EncipherReply(std::to_string(rows.size() - from));
          list = "<Records>";
          for (size_t i = from; i < rows.size(); ++i) {
            list += "<RecordAttr>";
            for (const auto& c : rows[i])
              list += "<" + c.name + " gubun=\"" + std::to_string(c.type) + "\">" + XmlText(c.value) + "</" + c.name +
                      ">";
            list += "</RecordAttr>";
          }
          list += "</Records>";
        }
        // A forced answer comes without a list, so the client never sees an error code next to
        // real entries.
        if (!forced.empty()) { result = forced; list.clear(); }
        if (missing) { reply.body = "<?xml version=\"1.0\"?>\r\n<response><Other /></response>"; break; }
        reply.body = Doc(TokenAttrs(result, wrongHash ? Sha1Upper("wrong") : ""), list);
        break;
      }
    }
    return reply;
  }

  // Reads a list payload or a packed record text and stores it; returns the page's answer.
  std::string StorePayload(const std::string& page, const std::string& userId, const std::string& data) {
    if (page == "SyncDataSetJ.aspx") {
      // The record text is packed, unlike the XML payloads of the other data pages. Text that does
      // not unpack is answered "#000" and stores nothing.
      auto text = sealkit::Unpack(plat::Utf8ToUtf16(data));
      if (!text) {
        Violation(page, "data is not a packed text");
        return "#000";
      }
      SyncPost post;
      post.userId = userId;
      post.text = plat::Utf16ToUtf8(*text);
      post.pkCode = JsonField(post.text, "PkCode");
      post.tblName = JsonField(post.text, "tblName");
      post.gubun = std::atoi(JsonField(post.text, "Gubun").c_str());
      post.count = std::atoi(JsonField(post.text, "Count").c_str());
      size_t pos = 0;
      int cells = 0;
      // Each row is one object with a list of names in "N" and a list of values in "V". The loop
      // jumps from one {"N":" mark to the next; the steps of 6 and 7 are the lengths of the two
      // marks.
      while ((pos = post.text.find("{\"N\":\"", pos)) != std::string::npos) {
        pos += 6;
        auto vpos = post.text.find("\",\"V\":\"", pos);
        auto end = post.text.find("\"}", vpos);
        // A row without its values or its end stops the reading; the rows before it are already
        // stored.
        if (vpos == std::string::npos || end == std::string::npos) break;
        auto names = SplitOn(post.text.substr(pos, vpos - pos), ',');
        // Values may hold commas inside apostrophes, hence the quoted split; names are split
        // plainly. When the numbers differ, only the pairs present on both sides are kept.
        auto values = SplitOn(post.text.substr(vpos + 7, end - vpos - 7), ',', true);
        if (names.size() != values.size()) Violation(page, "row with " + std::to_string(names.size()) + " names");
        Row row;
        // The stored row is wider than the one sent: the user ID goes in front, and the server's
        // time is added at the end as LastDt.
        row.push_back({"userId", userId, 0});
        for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
          Cell c;
          c.name = names[i];
          const std::string& v = values[i];
          if (v.size() >= 2 && v.front() == '\'') {
            c.type = 0;
            c.value = StripQuotes(v);
          } else {
            c.value = v;
            long long n = std::atoll(v.c_str());
            // Types: quoted text is 0, 42 is 1, 2.5 is 2, and 3000000000, which does not fit in 32
            // bits, is 3.
            c.type = (v.find('.') != std::string::npos) ? 2 : (n > 2147483647LL || n < -2147483648LL) ? 3 : 1;
          }
          row.push_back(c);
        }
        row.push_back({"LastDt", ServerTime(), 0});
        // The expected count is one more than the names for each row, for the user ID but not for
        // LastDt: two rows of three names must declare 8.
        cells += int(names.size()) + 1;
        post.rows.push_back(row);
        // Kept under the same key that the record pages read, so rows sent by a client can be
        // fetched again at once.
        records[{Lower(userId), post.tblName}].push_back(row);
        pos = end;
      }
      if (post.count != cells) Violation(page, "Count " + std::to_string(post.count) + " for " + std::to_string(cells) + " cells");
      syncPosts.push_back(post);
      return "OK";
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8)) {
      Violation(page, "payload is not XML");
      return "#000";
    }
    auto root = doc.document_element();
    if (page == "LogListSet.aspx") {
      int n = 0;
      for (auto la : root.children("LogAttr")) {
        std::map<std::string, std::string> e;
        // Values arrive in apostrophes, so these are taken off before storing. A repeated element
        // name keeps the last value.
        for (auto c : la.children()) e[c.name()] = StripQuotes(AllText(c));
        logs.push_back(e);
        ++n;
      }
      if (root.attribute("Count").as_int() != n) Violation(page, "Count attribute");
      return "OK";
    }
    if (page == "DataDelListSet.aspx") {
      // An entry without a readable Seq is stored as 0, so the list has one number per DataAttr
      // element.
      for (auto da : root.children("DataAttr")) deletedSeqs.push_back(std::atoi(AllText(da.child("Seq")).c_str()));
      return "OK";
    }
    // Reached by the remaining two pages of this family, ForeverListSet.aspx and
    // FinishRestore.aspx; the page name is kept so that a test can tell them apart.
    FileListPost post;
    post.page = page;
    post.userId = userId;
    post.pkCode = root.attribute("PkCode").value();
    post.gubun = root.attribute("Gubun").as_int();
    post.count = root.attribute("Count").as_int();
    for (auto fa : root.children("FileAttr")) {
      std::map<std::string, std::string> e;
      for (auto c : fa.children()) e[c.name()] = StripQuotes(AllText(c));
      post.entries.push_back(e);
    }
    if (post.count != int(post.entries.size())) Violation(page, "Count attribute");
    fileLists.push_back(post);
    return "OK";
  }

  std::string ExecuteLocked(const std::string& script);

  // Handles a single request and returns; it never closes the socket itself, the thread that
  // called it does. Every loop in here looks at stopping, which keeps Stop from waiting long.
  void Serve(int fd, int host) {
    // Read the head and the body (Content-Length), with a bound on the wait.
    std::string data;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopping) {
      // The 4 is the blank line after the head. With the head ending at 100 and a Content-Length
      // of 20, the request is complete at 124 bytes.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 100);
      if (std::chrono::steady_clock::now() > deadline) break;
      if (pr <= 0) continue;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // A client that closes too early still has its request handled with the bytes that came,
      // provided the head was complete; the length check in Handle then reports it.
      if (r <= 0) break;
      data.append(buf, size_t(r));
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          std::string head = Lower(data.substr(0, headEnd));
          // The leading line break makes the name match only at the start of a header line. The
          // offset of 17 is the length of the searched text, and strtoul skips the blank that
          // follows.
          auto p2 = head.find("\r\ncontent-length:");
          if (p2 != std::string::npos) want = std::strtoul(head.c_str() + p2 + 17, nullptr, 10);
        }
      }
    }
    if (headEnd == std::string::npos) return;
    Request rq;
    rq.host = host;
    std::istringstream hs(data.substr(0, headEnd));
    std::string line;
    std::getline(hs, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::istringstream ls(line);
      ls >> rq.method >> rq.path;
    }
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto c = line.find(':');
      if (c == std::string::npos) continue;
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      rq.headers[Lower(line.substr(0, c))] = v;
    }
    rq.body = data.substr(headEnd + 4, want);
    {
      // Bytes beyond the declared length mean a wrong Content-Length.
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) data.append(buf, size_t(r));
      // The surplus may have come in with the body in the loop above or in the read just now. That
      // read does not wait, because a correct client has nothing more to send.
      if (data.size() > headEnd + 4 + want) rq.headers["x-fixture-extra"] = "1";
    }
    Reply reply = Handle(rq);
    // The caller closes the socket, so the client sees the connection end without a single byte of
    // reply.
    if (reply.mode == Reply::Drop) return;
    if (reply.mode == Reply::Stall) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Read when the stall begins, so only a release made after this point ends it. Otherwise it
      // lasts until the client hangs up, the server stops or 30 seconds pass.
      const uint64_t release = stallRelease.load();
      while (!stopping && stallRelease.load() == release && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          // Anything the client still sends is read and thrown away; the read is there to notice
          // when the connection closes.
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) break;  // the client gave up
        }
      }
      return;
    }
    std::string statusText = reply.status == 200 ? "200 OK" : reply.status == 404 ? "404 Not Found"
                                                                                  : "500 Internal Server Error";
    std::string head = "HTTP/1.1 " + statusText + "\r\nContent-Type: text/xml; charset=utf-8\r\nServer: fixture\r\n";
    if (reply.mode == Reply::Chunked) {
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      std::string out = head;
      // Small chunks put boundaries inside tags and multi-byte characters: a body of 16 bytes goes
      // out as chunks of 7, 7 and 2, then the closing 0 chunk.
      for (size_t i = 0; i < reply.body.size(); i += 7) {
        std::string piece = reply.body.substr(i, 7);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
        out += hex + piece + "\r\n";
      }
      out += "0\r\n\r\n";
      SendAll(fd, out.data(), out.size());
      return;
    }
    if (reply.mode == Reply::CutChunked) {
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      char hex[16];
      std::snprintf(hex, sizeof hex, "%zx\r\n", reply.body.size());
      std::string out = head + hex + reply.body + "\r\n";  // no final chunk
      SendAll(fd, out.data(), out.size());
      return;
    }
    if (reply.mode == Reply::Huge) {
      // Declares 64 MiB and sends it as 1,024 blocks of 64 KiB, made on the fly so that the whole
      // body is never held in memory.
      head += "Content-Length: " + std::to_string(64ull << 20) + "\r\nConnection: close\r\n\r\n";
      if (!SendAll(fd, head.data(), head.size())) return;
      std::string block(1 << 16, 'x');
      for (size_t sent = 0; sent < (64ull << 20) && !stopping; sent += block.size())
        if (!SendAll(fd, block.data(), block.size())) return;  // the client gave up
      return;
    }
    size_t length = reply.body.size();
    // Promises 100 bytes more than will come, so the connection ends before the client has the
    // full body.
    if (reply.mode == Reply::ShortBody) length += 100;
    // Counts UTF-16 units instead of bytes: "é" counts 1 but takes 2 bytes, so the declared length
    // falls short. A body of plain ASCII gets the correct length.
    if (reply.mode == Reply::CharLength) length = plat::Utf8ToUtf16(reply.body).size();
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + reply.body;
    if (reply.mode == Reply::Drip) {
      if (!SendAll(fd, head.data(), head.size())) return;
      // One byte every tenth of a second, starting the body over when it runs out, for up to 30
      // seconds. Data keeps arriving all the time, so a client that only limits the wait for each
      // read is not stopped by that limit.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (size_t i = 0; !stopping && std::chrono::steady_clock::now() < until; ++i) {
        char c = reply.body.empty() ? ' ' : reply.body[i % reply.body.size()];
        if (!SendAll(fd, &c, 1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    if (reply.mode == Reply::Split) {
      // Without TCP_NODELAY the kernel could gather these small writes into larger segments, and
      // the split would be lost.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Pieces of 5 bytes split multi-byte characters; the pauses make the client read each apart.
      for (size_t i = 0; i < out.size(); i += 5) {
        if (!SendAll(fd, out.data() + i, std::min<size_t>(5, out.size() - i))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return;
    }
    SendAll(fd, out.data(), out.size());
  }

  void AcceptLoop(int host) {
    while (!stopping) {
      pollfd p[2] = {{listenFd[host], POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      // Waits without a time limit, so the wake pipe is the only thing that ends an idle loop. An
      // interrupted poll just goes round again.
      if (::poll(p, 2, -1) <= 0) continue;
      if (stopping || (p[1].revents & POLLIN)) break;
      int fd = ::accept4(listenFd[host], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // All three accept loops share the list. Clearing out finished connections before adding one
      // keeps it from growing with every request of a long test.
      std::lock_guard lk(connMu);
      connections.remove_if([](Conn& c) { return c.done->load(); });  // joins finished ones
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back(Conn{done, std::jthread([this, fd, host, done] {
                                   Serve(fd, host);
                                   ::shutdown(fd, SHUT_RDWR);
                                   ::close(fd);
                                   *done = true;
                                 })});
    }
  }
};

// Runs script text line by line; the caller must hold mu. Commands that change something answer
// "ok", the listing commands print their lines, and an error does not stop the lines after it.
// Words are split at blanks first and decoded afterwards, so name=A%20B gives the value "A B".
std::string BackupServer::Impl::ExecuteLocked(const std::string& script) {
  std::string out;
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream ls(line);
    std::vector<std::string> w;
    std::string t;
    while (ls >> t) w.push_back(PercentDecode(t, false));
    if (w.empty() || w[0][0] == '#') continue;
    // Finds key=value among the words after the command, in any position; the first match wins,
    // and the default is used when there is none.
    auto opt = [&](const std::string& key, const std::string& def) {
      for (size_t i = 1; i < w.size(); ++i)
        if (w[i].rfind(key + "=", 0) == 0) return w[i].substr(key.size() + 1);
      return def;
    };
    const std::string& cmd = w[0];
    if (cmd == "account" && w.size() >= 3) {
      // Replaces the whole account: options left out go back to their defaults instead of keeping
      // earlier values.
      Account a;
      a.userId = w[1];
      a.password = w[2];
      a.refusal = opt("refusal", "");
      a.pollRefusal = opt("pollrefusal", "");
      a.name = opt("name", a.name);
      a.certAlias = opt("cert", a.certAlias);
      a.dbAlias = opt("db", a.dbAlias);
      a.loginText = opt("text", "");
      a.usingSpace = opt("space", a.usingSpace);
      accounts[Lower(a.userId)] = a;
      out += "ok\n";
    } else if (cmd == "time" && w.size() >= 2) {
      // Takes the whole rest of the line rather than one word, so the time may contain blanks.
      serverTime = PercentDecode(plat::Trim(line.substr(line.find(' ') + 1)), false);
      out += "ok\n";
    } else if (cmd == "clock" && w.size() >= 2) {
      serverTime.clear();
      clockOffset = std::chrono::milliseconds(std::strtoll(w[1].c_str(), nullptr, 10));
      out += "ok\n";
    } else if (cmd == "cycle" && w.size() >= 4) {
      cycleDays[{Lower(w[1]), w[2]}] = w[3];
      out += "ok\n";
    } else if (cmd == "commmode" && w.size() >= 2) {
      // A word in the script cannot be empty, so "plain" stands for the empty mode.
      commMode = w[1] == "plain" ? "" : w[1];
      out += "ok\n";
    } else if (cmd == "version" && w.size() >= 2) {
      version = w[1];
      out += "ok\n";
    } else if (cmd == "token" && w.size() >= 2) {
      token = w[1];
      out += "ok\n";
    } else if (cmd == "command" && w.size() >= 4) {
      commands[Lower(w[1])].emplace_back(std::atoi(w[2].c_str()), std::atoi(w[3].c_str()));
      out += "ok\n";
    } else if (cmd == "dellist" && w.size() >= 2) {
      std::map<std::string, std::string> e;
      for (size_t i = 2; i < w.size(); ++i) {
        // Splits at the first equals sign, so the value itself may contain more of them.
        auto eq = w[i].find('=');
        if (eq != std::string::npos) e[w[i].substr(0, eq)] = w[i].substr(eq + 1);
      }
      delList[Lower(w[1])].push_back(e);
      out += "ok\n";
    } else if (cmd == "record" && w.size() >= 3) {
      Row row{{"userId", w[1], 0}};
      for (size_t i = 3; i < w.size(); ++i) {  // name=type:value
        auto eq = w[i].find('=');
        // Looks for the colon only after the equals sign, and the value runs to the end of the
        // word: t=0:10:30 is name "t", type 0, value "10:30". Words of another form are skipped.
        auto colon = w[i].find(':', eq);
        if (eq == std::string::npos || colon == std::string::npos) continue;
        row.push_back({w[i].substr(0, eq), w[i].substr(colon + 1), std::atoi(w[i].substr(eq + 1, colon - eq - 1).c_str())});
      }
      // Closes the row as a synced one is closed, so both kinds read the same on the record pages.
      row.push_back({"LastDt", ServerTime(), 0});
      records[{Lower(w[1]), w[2]}].push_back(row);
      out += "ok\n";
    } else if (cmd == "fault" && w.size() >= 2) {
      auto kind = FaultFromName(w[1]);
      if (!kind) {
        out += "error: unknown fault " + w[1] + "\n";
        continue;
      }
      Fault f;
      f.kind = *kind;
      f.page = opt("page", "");
      std::string h = opt("host", "");
      // A host name that is left out or unknown gives -1, which matches all three hosts.
      f.host = h == "primary" ? 0 : h == "cert1" ? 1 : h == "cert2" ? 2 : -1;
      f.count = std::atoi(opt("count", "1").c_str());
      faults.push_back(f);
      out += "ok\n";
    } else if (cmd == "clear-faults") {
      faults.clear();
      out += "ok\n";
    } else if (cmd == "requests") {
      for (const auto& r : requests) out += std::to_string(r.host) + " " + r.page + " " + r.body + "\n";
    } else if (cmd == "violations") {
      for (const auto& v : violations) out += v + "\n";
    } else if (cmd == "logs") {
      for (const auto& l : logs) {
        for (const auto& [k, v] : l) out += k + "=" + v + " ";
        out += "\n";
      }
    } else if (cmd == "synced") {
      for (const auto& s : syncPosts) out += s.tblName + " rows=" + std::to_string(s.rows.size()) + "\n";
    } else if (cmd == "filelists") {
      for (const auto& f : fileLists) out += f.page + " gubun=" + std::to_string(f.gubun) + " count=" + std::to_string(f.count) + "\n";
    } else {
      out += "error: unknown command " + cmd + "\n";
    }
  }
  return out;
}

// A non-empty value in the config wins; an empty one means the value from the loaded service
// settings, so a salt or suffix cannot be forced to be empty this way.
BackupServer::BackupServer(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = config;
  auto s = relaycall::ServiceSettings::Load();
  const std::string defaults[3] = {s.primaryHost, s.certHost1, s.certHost2};
  for (int i = 0; i < 3; ++i) impl_->hostNames[i] = config.hostNames[i].empty() ? defaults[i] : config.hostNames[i];
  impl_->domainSuffix = config.domainSuffix.empty() ? s.domainSuffix : config.domainSuffix;
  impl_->handshakeSalt = config.handshakeSalt.empty() ? s.handshakeSalt : config.handshakeSalt;
  impl_->fixedSalt = config.fixedSalt.empty() ? s.fixedSalt : config.fixedSalt;
  impl_->keySuffix = config.keySuffix.empty() ? s.keySuffix : config.keySuffix;
}

BackupServer::~BackupServer() { Stop(); }

// Binds all the listeners before any thread starts. It throws when a host gets no listener; Stop,
// which the destructor calls, then closes whatever was already opened.
void BackupServer::Start() {
  Impl& m = *impl_;
  if (::pipe2(m.wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  for (int h = 0; h < 3; ++h) {
    for (const std::string& addr : {m.cfg.addresses[h], std::string("127.0.0.1")}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("socket failed");
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      // Port 0 lets the system pick a free port, which getsockname reads back below.
      sa.sin_port = 0;
      if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        continue;
      }
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      m.listenFd[h] = fd;
      m.boundAddr[h] = addr;
      m.port[h] = ntohs(sa.sin_port);
      break;
    }
    if (m.listenFd[h] < 0) throw std::runtime_error("cannot listen on loopback");
  }
  // Started last, because the loops read the listeners without a lock.
  for (int h = 0; h < 3; ++h) m.acceptors.emplace_back([this, h] { impl_->AcceptLoop(h); });
}

void BackupServer::Stop() {
  Impl& m = *impl_;
  // The pipe doubles as the "started" mark, so calling this before Start or a second time does
  // nothing.
  if (m.wakePipe[1] < 0) return;
  // The flag ends the loops of running connections, and the byte in the pipe wakes the accept
  // loops; both are needed.
  m.stopping = true;
  char c = 1;
  (void)!::write(m.wakePipe[1], &c, 1);
  // Joined before the connections are collected, so that no new one can be added afterwards.
  m.acceptors.clear();  // joins
  {
    std::list<Impl::Conn> conns;
    {
      std::lock_guard lk(m.connMu);
      // Moved out under the lock and joined outside it. The sockets and the pipe are closed only
      // after all the joins, since the threads still use those descriptors.
      conns.swap(m.connections);
    }
    conns.clear();
  }
  for (int& fd : m.listenFd)
    if (fd >= 0) ::close(fd), fd = -1;
  ::close(m.wakePipe[0]);
  ::close(m.wakePipe[1]);
  m.wakePipe[0] = m.wakePipe[1] = -1;
}

// Empty, and the port 0, until Start has run; the host name is known from construction on.
std::string BackupServer::Address(Host h) const { return impl_->boundAddr[int(h)]; }
uint16_t BackupServer::Port(Host h) const { return impl_->port[int(h)]; }
std::string BackupServer::HostName(Host h) const { return impl_->hostNames[int(h)]; }

// One name=address:port entry per host, separated by semicolons, in host order.
std::string BackupServer::HostMap() const {
  std::string out;
  for (int h = 0; h < 3; ++h) {
    if (!out.empty()) out += ";";
    out += impl_->hostNames[h] + "=" + impl_->boundAddr[h] + ":" + std::to_string(impl_->port[h]);
  }
  return out;
}

// Call it after Start, as the map copies the bound addresses and ports at this moment. It sets a
// process-wide value that this class does not take back.
void BackupServer::InstallHostMap() const { plat::SetSetting(relaycall::kHostMapSetting, HostMap()); }

// Replaces an account whose ID differs only in case.
void BackupServer::AddAccount(const Account& a) {
  std::lock_guard lk(impl_->mu);
  impl_->accounts[Lower(a.userId)] = a;
}
// An empty text goes back to the moving clock with its last offset.
void BackupServer::SetServerTime(const std::string& text) {
  std::lock_guard lk(impl_->mu);
  impl_->serverTime = text;
}
void BackupServer::SetClockOffset(std::chrono::milliseconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->serverTime.clear();
  impl_->clockOffset = offset;
}
void BackupServer::SetCycleDays(const std::string& userId, const std::string& productCode, const std::string& value) {
  std::lock_guard lk(impl_->mu);
  impl_->cycleDays[{Lower(userId), productCode}] = value;
}
void BackupServer::SetCommMode(const std::string& mode) {
  std::lock_guard lk(impl_->mu);
  impl_->commMode = mode;
}
void BackupServer::SetVersion(const std::string& version) {
  std::lock_guard lk(impl_->mu);
  impl_->version = version;
}
// Takes effect with the next reply. Fields made with an earlier token still decipher if a
// handshake handed that token out.
void BackupServer::SetToken(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = token;
}
void BackupServer::QueueCommand(const std::string& userId, int a, int b) {
  std::lock_guard lk(impl_->mu);
  impl_->commands[Lower(userId)].emplace_back(a, b);
}
void BackupServer::AddDelListEntry(const std::string& userId, const std::map<std::string, std::string>& fields) {
  std::lock_guard lk(impl_->mu);
  impl_->delList[Lower(userId)].push_back(fields);
}
void BackupServer::AddRecordRow(const std::string& userId, const std::string& table, const Row& row) {
  std::lock_guard lk(impl_->mu);
  impl_->records[{Lower(userId), table}].push_back(row);
}
void BackupServer::AddFault(const Fault& f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(f);
}
void BackupServer::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}
// Needs no lock, as the counter is atomic; stalled replies look at it at least every 50 ms.
void BackupServer::ReleaseStalls() { ++impl_->stallRelease; }
// This and the getters below return copies made under the lock, so a test can walk through them
// while requests still come in.
std::vector<Request> BackupServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
std::vector<Request> BackupServer::RequestsFor(const std::string& page) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests)
    if (r.page == page) out.push_back(r);
  return out;
}
std::vector<std::map<std::string, std::string>> BackupServer::Logs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->logs;
}
std::vector<FileListPost> BackupServer::FileLists() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fileLists;
}
std::vector<int> BackupServer::DeletedSeqs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->deletedSeqs;
}
std::vector<SyncPost> BackupServer::SyncPosts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->syncPosts;
}
std::vector<Row> BackupServer::Records(const std::string& userId, const std::string& table) const {
  std::lock_guard lk(impl_->mu);
  // Uses find, so asking about an unknown table does not create an empty entry for it.
  auto it = impl_->records.find({Lower(userId), table});
  return it == impl_->records.end() ? std::vector<Row>() : it->second;
}
std::vector<std::string> BackupServer::Violations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->violations;
}
// Drops the request list alone; violations, logs and posted data stay.
void BackupServer::ClearRecorded() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}
// Accepts several lines as well, the same text that the HTTP control path takes, and returns their
// joined output.
std::string BackupServer::Execute(const std::string& line) {
  std::lock_guard lk(impl_->mu);
  return impl_->ExecuteLocked(line);
}

}  // namespace backupserver
