// The relay protocol byte for byte, and the client against the fixture relay, which answers as
// the relay does or misbehaves.
#include <gtest/gtest.h>

#include "VNC/Assistline/RelayClient.h"
#include "VNC/Assistline/RelayProtocol.h"
#include "testing/relay/RelayServer.h"

namespace {

using namespace assistline::relay;
using Bytes = std::vector<uint8_t>;
using testing_support::RelayServer;

// Pins the exact bytes, since the other end of the wire depends on them. The size 0x0D is 13: 1
// for the type, 4 for L and 8 for the payload.
TEST(RelayProtocol, TheRequestIsTheSeventeenBytesOfTheProtocol) {
  EXPECT_EQ(IdRequestFrame(), (Bytes{0x0D, 0, 0, 0, 0x04, 0x08, 0, 0, 0, 0x33, 0, 0, 0, 0x33, 0, 0, 0}));
  // The relay's reply for 12345, as the fixture writes it, reads back to the ID.
  Bytes reply = RelayServer::IdReply("12345");
  // Size 0x12 is 18, made of 5 + L, and L 0x0D is 13, made of 4 + 4 + 5. The item header 33 00 05
  // 00 reads as 0x00050033: text length 5 above, type 51 below.
  EXPECT_EQ(reply, (Bytes{0x12, 0, 0, 0, 0x04, 0x0D, 0, 0, 0, 0x33, 0, 0, 0, 0x33, 0, 0x05, 0, '1', '2', '3', '4', '5'}));
  EXPECT_EQ(CreatePackage(51, {{51, "12345"}}), reply);
  auto p = ParsePackage(reply);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, 51);
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(p->items[0], (PackageItem{51, "12345"}));
  EXPECT_EQ(SupportIdOf(*p), 12345);
}

// Checks both sides of each limit. For writing, L is 4 + 4 + text, so a text of 2030 bytes gives
// exactly 2038.
TEST(RelayProtocol, PackagesAndFramesAtTheirBounds) {
  // Longest package that fits: L = 2038; one byte more is not written.
  EXPECT_EQ(CreatePackage(51, {{1, std::string(2030, 'x')}}).size(), 9u + 2038u);
  // 2031 bytes make L 2039, and the result is an empty vector, not a shortened package.
  EXPECT_TRUE(CreatePackage(51, {{1, std::string(2031, 'x')}}).empty());

  // The frames that parse show the reading rule for items. With "7" and a trailing empty item L is
  // 13, and the second header starts at 9, which is not below L - 4 = 9, so it is left out. The
  // size 2045 frame really has all its 2049 bytes, so only the size limit can refuse it.
  struct Case {
    const char* name;
    Bytes frame;
    bool parses;
    std::vector<PackageItem> items;
  } cases[] = {
      {"one item with empty text: no item", RelayServer::PackageFrame(51, {{51, ""}}), true, {}},
      {"trailing empty item is not read", RelayServer::PackageFrame(51, {{51, "7"}, {9, ""}}), true, {{51, "7"}}},
      {"two items", RelayServer::PackageFrame(51, {{51, "7"}, {9, "ab"}}), true, {{51, "7"}, {9, "ab"}}},
      {"shorter than 4 bytes", {0x05, 0, 0}, false, {}},
      {"size 0", {0, 0, 0, 0, 4}, false, {}},
      {"size 2045", [] { Bytes b(2049, 0); b[0] = 0xFD; b[1] = 0x07; b[4] = 4; return b; }(), false, {}},
      {"text frame", RelayServer::TextFrame("hello"), false, {}},
      {"item claims more text than received",
       Bytes{0x11, 0, 0, 0, 4, 0x0C, 0, 0, 0, 0x33, 0, 0, 0, 0x33, 0, 0x40, 0, '1', '2', '3', '4'}, false, {}},
      {"payload length beyond the frame", Bytes{0x0D, 0, 0, 0, 4, 0xFF, 0, 0, 0, 0x33, 0, 0, 0, 0x33, 0, 0, 0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePackage(c.frame);
    ASSERT_EQ(p.has_value(), c.parses);
    if (p) {
      EXPECT_EQ(p->items, c.items);
    }
  }
  EXPECT_EQ(ReadFrame(Bytes{0, 0, 0, 0}).status, FrameRead::Status::Bad);
  // 0x07FD is 2045, one above the limit: it is refused from the size field alone, before any of
  // the body has arrived.
  EXPECT_EQ(ReadFrame(Bytes{0xFD, 0x07, 0, 0}).status, FrameRead::Status::Bad);
  // 0x07FC is 2044, the largest size allowed, so with 5 bytes present the reader asks for more.
  EXPECT_EQ(ReadFrame(Bytes{0xFC, 0x07, 0, 0, 4}).status, FrameRead::Status::NeedMore);
  // Size 2 makes a frame of 4 + 2 bytes; the 9 belongs to whatever follows and is not consumed.
  EXPECT_EQ(ReadFrame(Bytes{0x02, 0, 0, 0, 0, 0, 9}).consumed, 6u);

  // IDs: leading digits with sign; no digits or another code is no ID.
  auto id = [](int code, const std::string& text) { return SupportIdOf(Package{code, {{51, text}}}); };
  EXPECT_EQ(id(51, "-1"), -1);
  EXPECT_EQ(id(51, "42abc"), 42);
  EXPECT_EQ(id(52, "42"), std::nullopt);
  EXPECT_EQ(id(51, "abc"), std::nullopt);
  // Too large for an int, so there is no ID at all.
  EXPECT_EQ(id(51, "99999999999"), std::nullopt);
  EXPECT_EQ(SupportIdOf(Package{51, {}}), std::nullopt);
}

// Runs the real client over a real connection, one scripted answer per row. Frames that are whole
// but of no use are skipped and the client reads on; a size that cannot be right ends the attempt,
// even though a valid reply follows in the same bytes.
TEST(RelayClient, AgainstTheFixtureRelay) {
  RelayServer relay;
  using K = IdOutcome::Kind;
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    RelayServer::Script script;
    K kind;
    int id;
  } cases[] = {
      {"ID assigned", {RelayServer::IdReply("12345")}, K::Assigned, 12345},
      {"relay full", {RelayServer::IdReply("-1")}, K::Full, -1},
      {"code 52 ignored, then the ID",
       {concat({RelayServer::PackageFrame(52, {{51, "9"}}), RelayServer::TextFrame("hi"), RelayServer::IdReply("777")})},
       K::Assigned, 777},
      {"package larger than its frame ignored, then the ID",
       {concat({Bytes{0x11, 0, 0, 0, 4, 0x0C, 0, 0, 0, 0x33, 0, 0, 0, 0x33, 0, 0x40, 0, '1', '2', '3', '4'},
                RelayServer::IdReply("55")})},
       K::Assigned, 55},
      {"reply without an item, then closed", {RelayServer::PackageFrame(51, {})}, K::Closed, 0},
      {"short frame, then closed", {Bytes{0x12, 0, 0, 0, 4, 0x0D, 0, 0}}, K::Closed, 0},
      {"garbage size", {concat({Bytes{0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}, RelayServer::IdReply("8")}), false}, K::Closed, 0},
      {"size 0 frame", {concat({Bytes{0, 0, 0, 0}, RelayServer::IdReply("8")}), false}, K::Closed, 0},
      {"closed at once", {{}, true, true}, K::Closed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.SetScript(c.script);
    // The server is shared by all rows, so connections are counted from here.
    int before = relay.Connections();
    plat::FakeSleeper sleeper;
    RelayClientOptions options;
    // Longer than the 4 seconds allowed below. A Closed result within that limit therefore comes
    // from the connection or the bad frame, not from the reply time-out.
    options.replyTimeout = std::chrono::seconds(5);
    auto start = std::chrono::steady_clock::now();
    auto outcome = RequestSupportId(relay.Address(), options, sleeper);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.detail;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the client waited for more";
    // The id is compared only for these two kinds, since the others carry no answer from the
    // relay.
    if (c.kind == K::Assigned || c.kind == K::Full) {
      EXPECT_EQ(outcome.id, c.id);
    }
    EXPECT_EQ(relay.Connections(), before + 1);
    // When the relay closes at once, the request may never get through, so neither the delay nor
    // the received bytes can be relied on.
    if (!c.script.closeAtOnce) {
      // The fake sleeper notes the 500 ms instead of waiting, which proves there was a single
      // delay and keeps the test quick.
      EXPECT_EQ(sleeper.Sleeps(), std::vector<uint64_t>{500});
      EXPECT_EQ(relay.Received().back(), IdRequestFrame());
    }
  }
}

// Covers a port without a listener and addresses that are not dotted IPv4: empty, a host name, one
// with a port and one with extra text. All of them give ConnectFailed.
TEST(RelayClient, NoRelayOrNoAddressIsAConnectFailure) {
  RelayServer other;  // holds a free address; the port next to it is not served
  plat::FakeSleeper sleeper;
  RelayClientOptions options;
  options.port = 5012;
  EXPECT_EQ(RequestSupportId(other.Address(), options, sleeper).kind, IdOutcome::Kind::ConnectFailed);
  for (const char* bad : {"", "relay.example.com", "127.0.0.1:5011", "1.2.3.4 -run"})
    EXPECT_EQ(RequestSupportId(bad, {}, sleeper).kind, IdOutcome::Kind::ConnectFailed) << bad;
  // The delay belongs between connecting and sending, so an attempt that never connects must not
  // have slept.
  EXPECT_TRUE(sleeper.Sleeps().empty()) << "no request without a connection";
}

}  // namespace
