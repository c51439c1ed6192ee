// The bus wire format: round trips, refusals, and a bounded fuzz run of the decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "platform/bus.h"

namespace {

using plat::bus::DecodeFrame;
using plat::bus::DecodeStatus;
using plat::bus::EncodeFrame;
using plat::bus::Frame;
using plat::bus::FrameKind;

// Builds a frame with a fixed sequence number whose four bytes all differ, so a dropped or
// misplaced byte shows up when the field is compared. The payload counts up in sevens modulo 256:
// 12 bytes run 0, 7, 14 up to 77.
Frame MakeFrame(FrameKind kind, uint32_t msg, uint64_t w, int64_t l, size_t payload = 0) {
  Frame f;
  f.kind = kind;
  f.seq = 0xA1B2C3D4;
  f.msg = msg;
  f.wParam = w;
  f.lParam = l;
  for (size_t i = 0; i < payload; ++i) f.payload.push_back(static_cast<uint8_t>(i * 7));
  return f;
}

TEST(BusWire, RoundTripsEveryKind) {
  // The cases take the extremes of each field (all bits set in wParam, the lowest lParam) and
  // copy-data both with and without a payload. Copy-data carries kMsgCopyData and the reply
  // carries message 0, because the decoder refuses other numbers for those kinds.
  for (const Frame& f : {MakeFrame(FrameKind::Post, 8024, 1, 0), MakeFrame(FrameKind::Post, 4025, 100, -1),
                         MakeFrame(FrameKind::Send, 0xFFFFFFFF, UINT64_MAX, INT64_MIN),
                         MakeFrame(FrameKind::CopyData, plat::kMsgCopyData, 3, 0, 12),
                         MakeFrame(FrameKind::CopyData, plat::kMsgCopyData, 2, 0, 0),
                         MakeFrame(FrameKind::Reply, 0, 0, 1)}) {
    auto bytes = EncodeFrame(f);
    ASSERT_EQ(bytes.size(), plat::bus::kHeaderSize + f.payload.size());
    // Every strict prefix asks for more; the whole frame decodes to what went in.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The prefix of length 0 counts too: an empty span is an unfinished frame, not a bad one.
      EXPECT_EQ(DecodeFrame(std::span(bytes.data(), n)).status, DecodeStatus::NeedMore) << n;
    }
    bytes.push_back(0x56);  // the start of the next frame is left alone
    auto d = DecodeFrame(bytes);
    ASSERT_EQ(d.status, DecodeStatus::Ok) << d.error;
    // One less than the buffer now holds, because the byte pushed above belongs to the next frame.
    EXPECT_EQ(d.consumed, bytes.size() - 1);
    EXPECT_EQ(d.frame.kind, f.kind);
    EXPECT_EQ(d.frame.seq, f.seq);
    EXPECT_EQ(d.frame.msg, f.msg);
    EXPECT_EQ(d.frame.wParam, f.wParam);
    EXPECT_EQ(d.frame.lParam, f.lParam);
    EXPECT_EQ(d.frame.payload, f.payload);
  }
}

// Each case damages one property of an otherwise valid encoding, so the expected error text names
// the check that has to catch it.
TEST(BusWire, RefusesWhatIsNotAFrame) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto post = EncodeFrame(MakeFrame(FrameKind::Post, 1, 0, 0));
  // Works on a copy, so every case starts again from the same good post frame.
  auto with = [&](size_t at, uint8_t v) {
    auto b = post;
    b[at] = v;
    return b;
  };
  auto withLen = [&](FrameKind kind, uint32_t msg, uint32_t len) {
    auto b = EncodeFrame(MakeFrame(kind, msg, 0, 0));
    // Overwrites the length field, little-endian at bytes 32 to 35, without adding payload bytes:
    // a length of 4 becomes 4, 0, 0, 0.
    for (int i = 0; i < 4; ++i) b[32 + i] = static_cast<uint8_t>(len >> (8 * i));
    return b;
  };
  // None of the announced payloads is present, so these frames must be refused from the header
  // alone. A decoder that first waited for the body would answer NeedMore and let a sender
  // announce 0xFFFFFFFF bytes. The single 'X' must likewise fail before the rest of the magic
  // arrives.
  std::vector<Case> cases = {
      {"bad magic at once", {'X'}, "bad magic"},
      {"bad magic later", {'V', 'O', 'B', '2'}, "bad magic"},
      {"kind zero", with(4, 0), "unknown kind"},
      {"kind five", with(4, 5), "unknown kind"},
      {"reserved", with(6, 1), "reserved bytes set"},
      {"post with payload", withLen(FrameKind::Post, 1, 1), "payload on a frame that takes none"},
      {"reply with payload", withLen(FrameKind::Reply, 0, 4), "payload on a frame that takes none"},
      {"payload too large", withLen(FrameKind::CopyData, plat::kMsgCopyData, plat::bus::kMaxPayload + 1),
       "payload too large"},
      {"huge length", withLen(FrameKind::CopyData, plat::kMsgCopyData, 0xFFFFFFFF), "payload too large"},
      {"copy-data of another message", withLen(FrameKind::CopyData, 8024, 0), "copy-data frame with another message"},
      {"reply with a message", EncodeFrame(MakeFrame(FrameKind::Reply, 5, 0, 0)), "reply with a message number"},
  };
  for (const auto& c : cases) {
    auto d = DecodeFrame(c.bytes);
    EXPECT_EQ(d.status, DecodeStatus::Bad) << c.name;
    // Comparing the reason as well catches a frame that is refused, but by a different check than
    // the one the case aims at.
    EXPECT_EQ(d.error, c.error) << c.name;
  }
  // The largest allowed copy-data is accepted once complete.
  std::vector<uint8_t> big = withLen(FrameKind::CopyData, plat::kMsgCopyData, plat::bus::kMaxPayload);
  // The header announces exactly kMaxPayload bytes and none are there yet. The resize below
  // supplies them as zeros, which completes the frame.
  EXPECT_EQ(DecodeFrame(big).status, DecodeStatus::NeedMore);
  big.resize(big.size() + plat::bus::kMaxPayload);
  EXPECT_EQ(DecodeFrame(big).status, DecodeStatus::Ok);
}

// Bounded fuzz run: mutated valid frames and random bytes, fed whole and as a stream in random
// chunks, for about two seconds. The decoder must never crash, read out of bounds (the span is
// exactly the data, so ASan/valgrind would see it) or claim more than it was given.
TEST(BusWire, FuzzRunFindsNoCrash) {
  // A fixed seed gives the same sequence of inputs on every run, so a failing input comes up
  // again. Only how far the run gets depends on the machine's speed.
  std::mt19937_64 rng(20120201);
  std::vector<std::vector<uint8_t>> seeds;
  for (auto kind : {FrameKind::Post, FrameKind::Send, FrameKind::CopyData, FrameKind::Reply}) {
    // Picks a message number the decoder accepts for the kind, so that an unmutated seed decodes.
    uint32_t msg = kind == FrameKind::CopyData ? plat::kMsgCopyData : (kind == FrameKind::Reply ? 0 : 8024);
    seeds.push_back(EncodeFrame(MakeFrame(kind, msg, 1, 2, kind == FrameKind::CopyData ? 24 : 0)));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint64_t runs = 0, ok = 0, bad = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per batch of 256 inputs, which keeps most of the two seconds for
    // decoding.
    for (int inner = 0; inner < 256; ++inner, ++runs) {
      std::vector<uint8_t> input;
      // About a quarter of the inputs are pure noise of 0 to 95 bytes. Nearly all of that fails at
      // the magic, so the other inputs start from valid frames to reach the later checks.
      if (rng() % 4 == 0) {
        input.resize(rng() % 96);
        for (auto& b : input) b = static_cast<uint8_t>(rng());
      } else {
        // A few concatenated seeds with mutations: flips, byte sets, cuts, length fields.
        int frames = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < frames; ++i) {
          const auto& s = seeds[rng() % seeds.size()];
          input.insert(input.end(), s.begin(), s.end());
        }
        int mutations = static_cast<int>(rng() % 4);
        // A cut at position 0 empties the input. Without the check for empty, the next modulo
        // would divide by zero.
        for (int m = 0; m < mutations && !input.empty(); ++m) {
          size_t at = rng() % input.size();
          switch (rng() % 4) {
            case 0: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: input[at] = static_cast<uint8_t>(rng()); break;
            case 2: input.resize(at); break;
            case 3:
              // The length field ends at byte 36, so shorter inputs are left alone. The values
              // written into the first frame are 1048576, 4294967295, 1 and 0.
              if (input.size() >= 36) {
                static const uint8_t lens[][4] = {{0, 0, 0x10, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, {0, 0, 0, 0}};
                std::memcpy(input.data() + 32, lens[rng() % 4], 4);
              }
              break;
          }
        }
      }
      // Whole input, frame after frame.
      size_t off = 0, wholeOk = 0;
      while (off < input.size()) {
        auto d = DecodeFrame(std::span(input).subspan(off));
        if (d.status != DecodeStatus::Ok) {
          // An input that merely ends in the middle of a frame gives NeedMore and is not counted
          // as refused.
          d.status == DecodeStatus::Bad ? ++bad : 0;
          break;
        }
        // At least a whole header must be consumed each time; otherwise the offset might not move
        // and this loop would never end.
        ASSERT_GE(d.consumed, plat::bus::kHeaderSize);
        ASSERT_LE(d.consumed, input.size() - off);
        ASSERT_EQ(d.consumed, plat::bus::kHeaderSize + d.frame.payload.size());
        ++ok;
        ++wholeOk;
        off += d.consumed;
      }
      // The same input as a stream in random chunks must give the same frames.
      std::vector<uint8_t> buf;
      size_t pos = 0, streamOk = 0;
      bool stop = false;
      while (pos < input.size() && !stop) {
        size_t chunk = 1 + rng() % 40;
        chunk = std::min(chunk, input.size() - pos);
        buf.insert(buf.end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
                   input.begin() + static_cast<std::ptrdiff_t>(pos + chunk));
        pos += chunk;
        // Takes out every complete frame before more bytes are added, and leaves an unfinished
        // tail in the buffer for the next chunk.
        for (;;) {
          auto d = DecodeFrame(buf);
          // Stops for good at the first bad frame, as the whole-input pass does, so that the two
          // counts can be compared.
          if (d.status == DecodeStatus::Bad) {
            stop = true;
            break;
          }
          if (d.status == DecodeStatus::NeedMore) break;
          buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d.consumed));
          ++streamOk;
        }
      }
      ASSERT_EQ(streamOk, wholeOk);
    }
  }
  // Four full batches, 1024 inputs, are enough to pass. The next two checks make sure the run
  // reached both the accepting and the refusing side of the decoder.
  EXPECT_GT(runs, 1000u);
  EXPECT_GT(ok, 0u);
  EXPECT_GT(bad, 0u);
  std::printf("fuzz: %llu inputs, %llu frames decoded, %llu refused\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(ok), static_cast<unsigned long long>(bad));
}

}  // namespace
