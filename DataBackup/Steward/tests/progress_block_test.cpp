// The shared progress block as the console sees it: a second process reads the bytes at their
// offsets; a block left by a killed agent never reads as a running backup.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "platform/process.h"
#include "testing/sandbox/Child.h"
#include "testing/sandbox/Sandbox.h"

using namespace steward;

namespace {

const char* kPeek = VAULTORY_BINARY_DIR "/bin/progress_block_peek";

// The bytes of each read of a second process; nullopt when it found no block.
std::optional<std::vector<std::vector<uint8_t>>> Peek(const testing_support::ScopedMachineRoot& root, int reads = 1) {
  // The child writes to a file under the sandboxed root, so its dump disappears with the root.
  auto file = root.Folder("peek") / "out.txt";
  auto child = plat::Spawn(kPeek, {file.string(), std::to_string(reads)});
  EXPECT_TRUE(child.has_value()) << "cannot start " << kPeek;
  if (!child) return std::nullopt;
  int code = child->Wait();
  // Exit code 2 also comes when the block vanishes between two reads, so lines already written are
  // dropped and the caller sees no block at all.
  if (code == 2) return std::nullopt;
  EXPECT_EQ(code, 0);
  std::vector<std::vector<uint8_t>> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<uint8_t> bytes;
    // Two hex digits make one byte, so a line of 320 digits gives 160 bytes; "i + 1" keeps substr
    // from taking half a pair at the end of a cut line.
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(std::stoi(line.substr(i, 2), nullptr, 16));
    EXPECT_EQ(bytes.size(), 160u);
    out.push_back(bytes);
  }
  return out;
}

// Assembles the four bytes lowest first, independent of alignment: fe ff ff ff becomes 0xfffffffe,
// which reads as -2.
int32_t I32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<int32_t>(uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
                              uint32_t(b[off + 3]) << 24);
}
// Shifts in the highest byte first, so b[off] ends up lowest. For 37.5 the bytes at off + 5 to off
// + 7 are c0 42 40, giving 0x4042c00000000000; memcpy then reinterprets the bits without a numeric
// conversion.
double F64(const std::vector<uint8_t>& b, size_t off) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | b[off + i];
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

class ProgressBlockTest : public ::testing::Test {
 protected:
  ProgressBlockTest() {
    // The members are already constructed here, so the release and the new session both run under
    // this test's root. A block still held from an earlier test would break the test that expects
    // none.
    ReleaseProgressBlockForTest();
    SessionOptions o;
    o.runStartupSequence = false;
    session_ = std::make_unique<AgentSession>(o);
  }
  // The body runs before the members are destroyed, so the block is released while root_ still
  // exists.
  ~ProgressBlockTest() override { ReleaseProgressBlockForTest(); }
  testing_support::ScopedMachineRoot root_;
  std::unique_ptr<AgentSession> session_;
  RecordingPoster window_;
};

TEST_F(ProgressBlockTest, WithoutAnAgentReadersSeeZerosAndWritersChangeNothing) {
  VoBackUp::MapInfo info;
  // Filled with ones first, so the zeros checked below must have been written by the failing read
  // itself.
  std::memset(static_cast<void*>(&info), 0xff, sizeof info);
  EXPECT_EQ(ReadProgressBlock(kProgressBlockName, info), 0);
  EXPECT_EQ(info.backupState, 0);
  EXPECT_EQ(info.slots[5].percent, 0.0);
  // Writing does not create the block: the call returns 0, and the second process still finds
  // nothing at the end of the test.
  EXPECT_EQ(steward::WriteProgressBlock(kProgressBlockName, info), 0);
  session_->SetBackupState(1, 5);
  EXPECT_EQ(session_->IsBackUping(), 0);
  EXPECT_EQ(session_->SetRestoreState(1, 3), 0);
  EXPECT_FALSE(Peek(root_).has_value());
}

TEST_F(ProgressBlockTest, ASecondProcessReadsEveryFieldAtItsOffset) {
  // Constructing the engine creates the block; without it SetRestoreState below would return 0, as
  // in the test above.
  BackupEngine engine(session_.get(), &window_);
  session_->SetBackupState(2, 57);  // a run of kind 1 numbered 57
  ASSERT_EQ(session_->SetRestoreState(1, 9), 1);
  engine.PublishThreadProgress({1, 3, 7, 0, 37.5}, std::this_thread::get_id());  // first archive slot
  ModifyProgressBlock([](VoBackUp::MapInfo& m) { m.slots[kUploadSlot] = {1, 4, 8, 11, 100.0}; });
  ModifyProgressBlock([](VoBackUp::MapInfo& m) { m.slots[kDownloadSlot] = {1, 5, 6, -2, 0.25}; });
  EXPECT_EQ(session_->IsBackUping(), 1);
  EXPECT_EQ(session_->IsRestoreing(), 1);

  auto reads = Peek(root_);
  ASSERT_TRUE(reads && reads->size() == 1);
  const auto& b = reads->front();
  EXPECT_EQ(I32(b, 0), 2);
  EXPECT_EQ(I32(b, 4), 1);
  EXPECT_EQ(I32(b, 8), 57);
  EXPECT_EQ(I32(b, 12), 9);
  // Slot 0 starts right after the 16 byte header. A slot takes 24 bytes: four 32-bit integers,
  // then the percent at offset 16 within it, so this percent is at 32.
  EXPECT_EQ(I32(b, 16), 1);
  EXPECT_EQ(I32(b, 20), 3);
  EXPECT_EQ(I32(b, 24), 7);
  EXPECT_EQ(F64(b, 32), 37.5);
  // Slot 3 starts at 16 + 72 = 88, so its fourth integer is at 100 and its percent at 104. Slot 5
  // starts at 136 and its percent fills the last eight bytes, 152 to 159.
  EXPECT_EQ(I32(b, 16 + 24 * 3 + 12), 11);
  EXPECT_EQ(F64(b, 16 + 24 * 3 + 16), 100.0);
  EXPECT_EQ(I32(b, 16 + 24 * 5 + 12), -2);
  EXPECT_EQ(F64(b, 16 + 24 * 5 + 16), 0.25);
  // Bytes 40 to 87 are slots 1 and 2, which nobody wrote; a write to a wrong slot would show here.
  for (size_t off = 16 + 24; off < 16 + 24 * 3; ++off) EXPECT_EQ(b[off], 0) << off;

  // The end of the run clears the header only.
  session_->SetBackupState(0, 0);
  reads = Peek(root_);
  ASSERT_TRUE(reads);
  EXPECT_EQ(I32(reads->front(), 0), 0);
  EXPECT_EQ(I32(reads->front(), 8), 0);
  EXPECT_EQ(I32(reads->front(), 4), 1);
  EXPECT_EQ(F64(reads->front(), 32), 37.5);
  EXPECT_EQ(F64(reads->front(), 16 + 24 * 3 + 16), 100.0);

  // The next run starts with an empty upload slot (its key kept), never the last upload's 100 %.
  session_->SetBackupState(1, 0);
  reads = Peek(root_);
  ASSERT_TRUE(reads);
  EXPECT_EQ(I32(reads->front(), 16 + 24 * 3), 0);
  EXPECT_EQ(I32(reads->front(), 16 + 24 * 3 + 8), 0);
  EXPECT_EQ(I32(reads->front(), 16 + 24 * 3 + 12), 11);
  EXPECT_EQ(F64(reads->front(), 16 + 24 * 3 + 16), 0.0);
  // Starting a run empties the upload slot but not the download slot, whose 0.25 from before is
  // still there.
  EXPECT_EQ(F64(reads->front(), 16 + 24 * 5 + 16), 0.25);
}

// Threads of the agent write whole-block cycles at once; none loses another's field, and the
// console reading meanwhile only ever sees values that were written.
TEST_F(ProgressBlockTest, ConcurrentWritersKeepEachOthersFieldsWhileAnotherProcessReads) {
  BackupEngine engine(session_.get(), &window_);
  session_->SetBackupState(1, 1);
  session_->SetRestoreState(1, 1);
  std::atomic<bool> stop{false};
  // The start values match what the block holds before the threads run, so the final comparison
  // holds even for a thread that sees stop before its first write.
  std::atomic<int> lastHeader{1}, lastRestore{1}, lastSlot{0};
  std::thread header([&] {
    for (int n = 1; !stop; ++n) {
      // The state is already 1, so this repeat must not empty the upload slot as the start of a
      // run does; the final JobSeq check depends on that.
      session_->SetBackupState(1, n);
      lastHeader = n;
    }
  });
  std::thread restore([&] {
    for (int n = 1; !stop; ++n) {
      session_->SetRestoreState(1, n);
      lastRestore = n;
    }
  });
  std::thread slots([&] {
    for (int n = 1; !stop; ++n) {
      // The remainder keeps the percent within 0 to 100 (n = 150 gives 49), so a value outside
      // that range in the dump was never written.
      ModifyProgressBlock([&](VoBackUp::MapInfo& m) { m.slots[kUploadSlot] = {1, n, n, 0, double(n % 101)}; });
      lastSlot = n;
    }
  });
  // Returns only after the child has exited, so the writers stay busy during all 300 reads.
  auto reads = Peek(root_, 300);
  stop = true;
  header.join();
  restore.join();
  slots.join();
  // The assertions come after the joins: a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the process.
  ASSERT_TRUE(reads);
  ASSERT_EQ(reads->size(), 300u);
  for (const auto& b : *reads) {
    EXPECT_EQ(I32(b, 0), 1);
    EXPECT_EQ(I32(b, 4), 1);
    EXPECT_GE(I32(b, 8), 1);
    EXPECT_GE(I32(b, 12), 1);
    double p = F64(b, 16 + 24 * 3 + 16);
    EXPECT_TRUE(p >= 0 && p <= 100) << p;
  }
  // After the writers stop, each field holds its own writer's last value.
  VoBackUp::MapInfo info;
  ASSERT_EQ(ReadProgressBlock(kProgressBlockName, info), 1);
  EXPECT_EQ(info.backupState, 1);
  EXPECT_EQ(info.restoreState, 1);
  EXPECT_EQ(info.runSeq, lastHeader.load());
  EXPECT_EQ(info.restoreKey, lastRestore.load());
  EXPECT_EQ(info.slots[kUploadSlot].JobSeq, lastSlot.load());
}

TEST_F(ProgressBlockTest, ABlockLeftByAKilledAgentNeverReadsAsRunning) {
  // The block is created in another process, so killing that process ends its hold without any
  // cleanup code running.
  testing_support::HoldingChild agent([]() -> std::shared_ptr<void> {
    if (!CreateProgressBlock()) return nullptr;
    VoBackUp::MapInfo m{};
    m.backupState = 1;
    m.runSeq = 77;
    if (!steward::WriteProgressBlock(kProgressBlockName, m)) return nullptr;
    return std::make_shared<int>(1);
  });
  ASSERT_TRUE(agent.Ready());
  auto reads = Peek(root_);
  ASSERT_TRUE(reads);
  EXPECT_EQ(I32(reads->front(), 0), 1);
  // A second engine while the agent lives keeps the block as it is.
  { BackupEngine second(session_.get(), &window_); }
  // Neither constructing nor destroying the second engine cleared the state, so 1 still comes from
  // the child's write.
  EXPECT_EQ(session_->IsBackUping(), 1);

  ASSERT_TRUE(agent.Kill());
  // The child had no chance to write 0, so a surviving block would still say 1; the answer is 0
  // because the block went with its owner.
  EXPECT_EQ(session_->IsBackUping(), 0);
  EXPECT_FALSE(Peek(root_).has_value());
  BackupEngine restarted(session_.get(), &window_);
  reads = Peek(root_);
  ASSERT_TRUE(reads);
  for (size_t off = 0; off < 160; ++off) EXPECT_EQ(reads->front()[off], 0) << off;
}

TEST(ProgressPercentTest, NeverNaNAndWithinRange) {
  struct Case {
    double done, total, want;
  };
  // Zero totals and NaN give 0, 3/2 is held at 100 instead of 150, and -1/2 at 0 instead of -50.
  for (const Case& c : {Case{0, 0, 0}, Case{5, 0, 0}, Case{1, 2, 50}, Case{3, 2, 100}, Case{-1, 2, 0},
                        Case{NAN, 2, 0}, Case{1, INFINITY, 0}}) {
    double p = ProgressPercent(c.done, c.total);
    EXPECT_FALSE(std::isnan(p));
    EXPECT_EQ(p, c.want) << c.done << "/" << c.total;
  }
}

TEST(MapInfoCodecTest, EncodeAndDecodeAgreeWithTheLayout) {
  VoBackUp::MapInfo m{};
  m.backupState = -1;
  m.slots[5].percent = 12.5;
  uint8_t bytes[kProgressBlockSize];
  EncodeMapInfo(m, bytes);
  EXPECT_EQ(bytes[0], 0xff);
  EXPECT_EQ(bytes[3], 0xff);
  std::vector<uint8_t> v(bytes, bytes + kProgressBlockSize);
  EXPECT_EQ(F64(v, 16 + 24 * 5 + 16), 12.5);
  VoBackUp::MapInfo back = DecodeMapInfo(bytes);
  // Compares the whole structure, so fields this test never set must also come back as zero.
  EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);
}

}  // namespace
