// The fixture server notices what a client gets wrong, so that the client tests can rely on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DataBackup/Relaycall/tests/fixture_env.h"

namespace relaytest {
namespace {

// Sends a hand-built request over a plain socket, so that Content-Length can disagree with the
// body. Returns the raw reply with its status line, or an empty string when the connection fails,
// which then makes the caller's status check fail.
std::string Post(const backupserver::BackupServer& s, const std::string& page, const std::string& body,
                 const std::string& contentLength) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.Port(backupserver::Host::Cert1));
  ::inet_pton(AF_INET, s.Address(backupserver::Host::Cert1).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  // The write side is shut down after sending, so the server meets the end of the input instead of
  // waiting for more. "Connection: close" lets the receive loop below end when the server closes.
  std::string rq = "POST /CertifyService/" + page + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                   "Content-Length: " + contentLength + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  ::close(fd);
  return reply;
}

std::string Enc(const std::string& v) { return relaycall::UrlEncode(v); }

TEST(FixtureChecks, WrongRequestsAreRecordedAsViolations) {
  InstallRoot install;
  backupserver::BackupServer server;
  server.Start();
  server.SetCommMode("");  // plain, so that the fields below can be written by hand
  server.AddAccount({"user01", "pw01"});
  const std::string v = "20140321";
  // Builds a login body in which one thing at a time can be wrong: `hash` is taken as given, and
  // `swap` exchanges userId and userPw without touching the other fields.
  auto loginBody = [&](const std::string& hash, bool swap) {
    std::string id = "userId=" + Enc("user01"), pw = "userPw=" + Enc("pw01");
    return "version=" + Enc(v) + "&" + (swap ? pw + "&" + id : id + "&" + pw) + "&productCode=" + Enc("D") +
           "&macAddr=" + Enc("m") + "&ipAddr=" + Enc("x^cert1.vaultory") + "&logCode=" + Enc("1") +
           "&hashCode=" + Enc(hash);
  };
  // The hash covers version, user ID, password, product code and log code joined without
  // separators, here "20140321user01pw01D1". The MAC and address fields are not part of it.
  std::string good = relaycall::MakeHashCode(v + "user01" + "pw01" + "D" + "1");
  // `lengthDelta` is added to the true body size for the header; a null `expect` means no
  // violation may appear. The escaping case replaces the first 32 characters, "version=" and eight
  // digits of three characters each, by the bare version.
  struct Case {
    const char* what;
    std::string body;
    int lengthDelta;
    const char* expect;
  } cases[] = {
      {"good", loginBody(good, false), 0, nullptr},
      {"field order", loginBody(good, true), 0, "field order"},
      {"hash", loginBody(relaycall::MakeHashCode("x"), false), 0, "hashCode"},
      {"length", loginBody(good, false), -3, "Content-Length"},
      {"escaping", "version=20140321" + loginBody(good, false).substr(std::string("version=").size() + 24), 0,
       "not percent-encoded"},
  };
  for (const auto& c : cases) {
    // Violations pile up over the cases, so only entries from this index on belong to the request
    // at hand.
    size_t before = server.Violations().size();
    std::string reply = Post(server, "QvCert.aspx", c.body, std::to_string(int(c.body.size()) + c.lengthDelta));
    // A wrong request is still answered with 200; the violation list is where the mistake shows.
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << c.what;
    auto v2 = server.Violations();
    if (c.expect == nullptr) {
      EXPECT_EQ(v2.size(), before) << c.what << ": " << (v2.empty() ? "" : v2.back());
    } else {
      bool found = false;
      for (size_t i = before; i < v2.size(); ++i) found = found || v2[i].find(c.expect) != std::string::npos;
      EXPECT_TRUE(found) << c.what;
    }
  }
  // In mode "#200" a plain user ID is a violation.
  server.SetCommMode("#200");
  size_t before = server.Violations().size();
  Post(server, "QvCert.aspx", loginBody(good, false), std::to_string(loginBody(good, false).size()));
  auto v3 = server.Violations();
  ASSERT_GT(v3.size(), before);
  // The assertion above proves that this index exists; it is the first violation added by the
  // plain login.
  EXPECT_NE(v3[before].find("not enciphered"), std::string::npos) << v3[before];
}

// Control lines: %XX stands for any byte, '+' for itself (passwords may hold one).
TEST(FixtureChecks, ControlLinesKeepPlusAndDecodeEscapes) {
  InstallRoot install;
  backupserver::BackupServer server;
  server.Start();
  server.InstallHostMap();
  // Two control lines give two "ok" lines. The password "a+b%20c" becomes "a+b c": the plus stays
  // and only the escape is decoded, which the login below confirms.
  EXPECT_EQ(server.Execute("account plus01 a+b%20c\ntime 2026-01-05%20%EC%98%A4%EC%A0%84"), "ok\nok\n");
  FakeTime time;
  relaycall::Options o = time.Options();
  CRelaycall client(o);
  EXPECT_EQ(client.Login("plus01", "a+b c", "D", "1").substr(0, 4), "L20_");
  EXPECT_EQ(client.GetDateTime(), "2026-01-05 오전");
  EXPECT_TRUE(server.Violations().empty());
}

}  // namespace
}  // namespace relaytest
