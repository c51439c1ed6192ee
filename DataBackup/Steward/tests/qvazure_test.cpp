// The agent's cloud client against a real blob service (Azurite) on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "DataBackup/Steward/QVAzure.h"
#include "common/FileLog.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/azurite/Azurite.h"
#include "testing/azurite/TestFiles.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/sandbox/Sanitized.h"

namespace fs = std::filesystem;
using testing_support::Azurite;
using testing_support::AzuriteOptions;
using testing_support::FaultAction;
using testing_support::FaultProxy;
using testing_support::FaultRule;
using testing_support::PeakResidentKb;
using testing_support::ReadFile;
using testing_support::WriteFile;
using testing_support::WriteRandomFile;

namespace {

// No test stores a key setting, so the emulator accepts the client only if the client's built-in
// default equals this value.
constexpr const char* kShippedKey =
    "Tz4mVq8LrXp2Yc9KdHs6Wn1QfBj7Ug3ZaEo5Ni0RlMy8Cv2Xb4Sk6Jt1Pe9Gw3Dh7Fu5Aq0Ir2Ox6Lz8Ym4K+/==";

// One posted message: its number, then the two arguments, the percent reached and the key the
// caller gave to the transfer.
struct Message {
  uint32_t message;
  uint64_t percent;
  int64_t key;
};

// Collects the posted progress messages.
struct Window {
  std::vector<Message> got;
  // The returned function holds a pointer to this object, so the Window must outlive each transfer
  // it is passed to.
  QVAzureWindow Sink() {
    return [this](uint32_t m, uint64_t w, int64_t l) { got.push_back({m, w, l}); };
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Each test gets its own root, blob service and fault proxy. The client reaches the service only
// through the proxy, which lets tests count requests and inject failures between the two.
class QVAzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AzuriteOptions o;
    o.account = "vaultorycloud";
    o.key = kShippedKey;  // the agent's own default key, not set in the settings
    azurite_ = std::make_unique<Azurite>(o);
    proxy_ = std::make_unique<FaultProxy>(azurite_->Port());
    ASSERT_TRUE(plat::SetSetting(kCloudAccountNameSetting, azurite_->Account()));
    // The endpoint names the proxy, not the service behind it; otherwise RequestsLike would find
    // nothing and no fault rule would apply.
    ASSERT_TRUE(plat::SetSetting(kCloudEndpointSetting, proxy_->Endpoint(azurite_->Account())));
    ASSERT_TRUE(plat::SetSetting(kCloudStallTimeoutSetting, "5"));
    data_ = root_.Folder("data");
    logDir_ = root_.Folder("agent");
    // This first write opens Backup.log in the test's folder; the client's later lines go to the
    // same file, where Log() reads them.
    U_LOG::Instance().Write("start", logDir_);
  }
  // The log is the process's: closed here, so the next test opens it in its own folder.
  void TearDown() override { U_LOG::Instance().Write("", {}); }

  std::string Log() { return ReadFile(logDir_ / "Backup.log"); }

  fs::path MakeFile(const std::string& name, const std::string& bytes) {
    fs::path p = data_ / name;
    WriteFile(p, bytes);
    return p;
  }

  size_t RequestsLike(const std::string& method, const std::string& part) {
    auto r = proxy_->Requests();
    return std::count_if(r.begin(), r.end(), [&](const std::string& s) {
      // The search is anchored at position 0 and includes the space, so the method must match as a
      // whole word at the start of the recorded request.
      return s.rfind(method + " ", 0) == 0 && s.find(part) != std::string::npos;
    });
  }

  // Declared first and so destroyed last: the proxy stops, then the service, and only then does
  // the folder tree go.
  testing_support::ScopedMachineRoot root_;
  std::unique_ptr<Azurite> azurite_;
  std::unique_ptr<FaultProxy> proxy_;
  fs::path data_, logDir_;
};

TEST_F(QVAzureTest, FirstUploadCreatesTheContainerAndLogsItOnce) {
  fs::path f = MakeFile("a.7z", "archive one");
  Window w;
  {
    QVAzure az;
    EXPECT_EQ(az.UploadFile("newuser", f.string(), "11/a.7z", 7, w.Sink()), 1) << az.GetLastError();
  }
  // The container name is "d-" plus the user ID. The count covers the whole test, so it must still
  // be 1 after the second upload.
  EXPECT_EQ(RequestsLike("PUT", "/d-newuser?restype=container"), 1u);
  {
    QVAzure az;
    EXPECT_EQ(az.UploadFile("newuser", f.string(), "11/b.7z", 8, w.Sink()), 1) << az.GetLastError();
  }
  EXPECT_EQ(RequestsLike("PUT", "/d-newuser?restype=container"), 1u) << "the second upload finds the container";
  std::string log = Log();
  EXPECT_EQ(Count(log, "QVAzure UploadFile"), 2u);
  // Nothing stands between "Error:" and the line end, so the one creation was logged without an
  // error text.
  EXPECT_EQ(Count(log, "CreateContainer::0,Error:\r"), 1u) << log;
  ASSERT_FALSE(w.got.empty());
  EXPECT_EQ(w.got.back().message, QVAzure::kUploadProgress);
  EXPECT_EQ(w.got.back().percent, 100u);
  // Both uploads post into the same Window; the last message carries 8, the key of the second one.
  EXPECT_EQ(w.got.back().key, 8);
}

TEST_F(QVAzureTest, ListingOverSeveralPagesKeepsOnlySynNames) {
  fs::path f = MakeFile("s", "x");
  std::vector<std::string> names = {"syn_20260101.zip", "a.7z", "b.7z", "BackupSyn.zip", "c_syn_1.zip",
                                    "d.7z", "e.7z", "dir/syn_inside.zip", "syn-folder/x.7z"};
  for (auto& n : names) {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("lister", f.string(), n, 1, nullptr), 1) << n << ": " << az.GetLastError();
  }
  // Two entries a page: the seven blobs at the top level alone need four pages, which is the lower
  // bound checked below.
  ASSERT_TRUE(plat::SetSetting(kCloudListPageSizeSetting, "2"));
  QVAzure az;
  auto got = az.ListBlobs("lister");
  std::sort(got.begin(), got.end());
  // "BackupSyn.zip" has "Syn", not "syn"; folders end at the delimiter and are not blobs.
  EXPECT_EQ(got, (std::vector<std::string>{"c_syn_1.zip", "syn_20260101.zip"}));
  // An upload also lists containers, so the filter includes the container's own path to count only
  // listings of its blobs.
  const std::string blobList = "/d-lister?restype=container&comp=list";
  EXPECT_GE(RequestsLike("GET", blobList), 4u) << "several pages";
  // The first page is requested without a marker and each later one with the marker from the page
  // before, so exactly one request lacks it.
  EXPECT_EQ(RequestsLike("GET", "marker="), RequestsLike("GET", blobList) - 1);

  QVAzure none;
  // A user whose container was never created gets an empty list.
  EXPECT_TRUE(none.ListBlobs("nobody").empty());
}

TEST_F(QVAzureTest, ListingEndsWhenAPageFails) {
  fs::path f = MakeFile("s", "x");
  for (std::string n : {"syn1.zip", "syn2.zip", "syn3.zip", "syn4.zip", "syn5.zip"}) {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("pager", f.string(), n, 1, nullptr), 1) << az.GetLastError();
  }
  ASSERT_TRUE(plat::SetSetting(kCloudListPageSizeSetting, "2"));
  // Only requests after the first page carry a marker. Skipping one match lets page two through
  // and fails page three.
  proxy_->AddRule({.method = "GET", .pathContains = "marker=", .action = FaultAction::Fail, .status = 500, .skip = 1});
  QVAzure az;
  auto got = az.ListBlobs("pager");
  // The first two pages arrived; the third failed and the listing stopped there.
  EXPECT_EQ(got.size(), 4u);
  // Three requests also show that the failed page was not asked for again.
  EXPECT_EQ(RequestsLike("GET", "/d-pager?restype=container&comp=list"), 3u);
  // The names gathered so far are returned although the listing failed, so a caller can tell a
  // partial list from a complete one only by the error text.
  EXPECT_NE(az.GetLastError().find("InternalError"), std::string::npos) << az.GetLastError();
}

TEST_F(QVAzureTest, DownloadThatFailsOnceSucceedsOnTheRetry) {
  fs::path f = MakeFile("r.7z", "restore me");
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("restorer", f.string(), "5/r.7z", 1, nullptr), 1);
  }
  // Without a "times" value the rule acts once, so the retry reaches the service.
  proxy_->AddRule({.method = "GET", .pathContains = "/5/r.7z", .action = FaultAction::Fail, .status = 503});
  fs::path out = data_ / "restored.7z";
  Window w;
  QVAzure az;
  EXPECT_EQ(az.DownloadFile("restorer", "5/r.7z", out.string(), 42, w.Sink()), 1) << az.GetLastError();
  EXPECT_EQ(ReadFile(out), "restore me");
  // The first attempt's failure shows up only in the log; the caller just sees the result 1.
  EXPECT_EQ(Count(Log(), "DownloadFile Retry"), 1u);
  EXPECT_EQ(RequestsLike("GET", "/5/r.7z"), 2u);
  ASSERT_FALSE(w.got.empty());
  for (size_t i = 0; i < w.got.size(); ++i) {
    EXPECT_EQ(w.got[i].message, QVAzure::kDownloadProgress);
    EXPECT_EQ(w.got[i].key, 42);
    // A message is posted only once there is progress, so 0 percent never appears.
    EXPECT_GT(w.got[i].percent, 0u);
    // The failed attempt's error answer posts no progress, so the percent only rises.
    if (i > 0) {
      EXPECT_GT(w.got[i].percent, w.got[i - 1].percent) << i;
    }
  }
  EXPECT_EQ(w.got.back().percent, 100u);
}

TEST_F(QVAzureTest, DownloadThatFailsTwiceIsAFailureWithTheServiceText) {
  fs::path f = MakeFile("r.7z", "restore me");
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("restorer", f.string(), "r.7z", 1, nullptr), 1);
  }
  // Two failures use up the first attempt and the single retry. A third attempt would have
  // succeeded, so the result 0 also proves there is none.
  proxy_->AddRule({.method = "GET", .pathContains = "/r.7z", .action = FaultAction::Fail, .status = 500, .times = 2});
  fs::path out = data_ / "restored.7z";
  QVAzure az;
  EXPECT_EQ(az.DownloadFile("restorer", "r.7z", out.string(), 1, nullptr), 0);
  EXPECT_NE(az.GetLastError().find("InternalError"), std::string::npos) << az.GetLastError();
  EXPECT_EQ(Count(Log(), "DownloadFile Retry"), 1u);
  // A failed download must not leave an empty or partial file where a restore could take it for
  // the archive.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(QVAzureTest, MixedCaseUserIdsMapToOneContainer) {
  fs::path f = MakeFile("m.7z", "x");
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("UserA", f.string(), "syn_a.zip", 1, nullptr), 1) << az.GetLastError();
  }
  {
    QVAzure az;
    // The ID is trimmed and lowercased before the prefix is added, so " usera " and "UserA" both
    // give "d-usera".
    ASSERT_EQ(az.UploadFile(" usera ", f.string(), "syn_b.zip", 1, nullptr), 1) << az.GetLastError();
  }
  // Both uploads went through separate clients, yet only the first had to create a container.
  EXPECT_EQ(RequestsLike("PUT", "?restype=container"), 1u);
  QVAzure az;
  auto got = az.ListBlobs("USERA");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"syn_a.zip", "syn_b.zip"}));
}

TEST_F(QVAzureTest, UserIdsThatMakeNoContainerNameFailBeforeAnyRequest) {
  fs::path f = MakeFile("n.7z", "x");
  // With the prefix "d-" this makes 64 characters, one over the limit of 63; the 61 character ID
  // further down makes exactly 63.
  const std::string tooLong(62, 'a');
  // The prefix counts in the check: "-lead" becomes "d--lead" with two dashes in a row, and an
  // empty ID leaves just "d-", which is too short.
  for (const std::string& id : {std::string("user_01"), std::string("user.01"), std::string("사용자"),
                                std::string("-lead"), std::string("two--dash"), std::string("tail-"), tooLong,
                                std::string("")}) {
    SCOPED_TRACE(id);
    QVAzure up;
    EXPECT_EQ(up.UploadFile(id, f.string(), "syn_n.zip", 1, nullptr), 0);
    EXPECT_NE(up.GetLastError().find("a container name is 3 to 63 characters"), std::string::npos)
        << up.GetLastError();
    QVAzure down;
    EXPECT_EQ(down.DownloadFile(id, "syn_n.zip", (data_ / "back").string(), 1, nullptr), 0);
    EXPECT_NE(down.GetLastError().find("container name"), std::string::npos);
    QVAzure del;
    EXPECT_EQ(del.DeleteBlob(id, "syn_n.zip"), 0);
    EXPECT_NE(del.GetLastError().find("container name"), std::string::npos);
    // ListBlobs has no result code, so an unusable ID looks like an empty container here.
    EXPECT_TRUE(QVAzure().ListBlobs(id).empty());
  }
  // The message part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(proxy_->Requests().empty()) << proxy_->Requests().front();
  // Every ID the service takes keeps its "d-" name: the longest, digits, inner dashes, mixed case.
  for (const std::string& id : {std::string(61, 'b'), std::string("7"), std::string("Kim-Lee-01")}) {
    SCOPED_TRACE(id);
    QVAzure up;
    EXPECT_EQ(up.UploadFile(id, f.string(), "syn_ok.zip", 1, nullptr), 1) << up.GetLastError();
    EXPECT_EQ(QVAzure().ListBlobs(id), std::vector<std::string>{"syn_ok.zip"});
    EXPECT_EQ(RequestsLike("PUT", "/d-" + plat::ToLowerAscii(id) + "?restype=container"), 1u);
  }
}

TEST_F(QVAzureTest, DeletingAMissingBlobFailsWithTheServiceText) {
  fs::path f = MakeFile("d.7z", "x");
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("deleter", f.string(), "syn_d.zip", 1, nullptr), 1);
  }
  {
    QVAzure az;
    EXPECT_EQ(az.DeleteBlob("deleter", "syn_d.zip"), 1) << az.GetLastError();
  }
  QVAzure az;
  // The same blob was deleted just before, so the container exists and only the blob is missing.
  EXPECT_EQ(az.DeleteBlob("deleter", "syn_d.zip"), 0);
  // The session counts this text as an already deleted blob.
  EXPECT_NE(az.GetLastError().find("specified blob does not exist"), std::string::npos) << az.GetLastError();
  EXPECT_TRUE(QVAzure().ListBlobs("deleter").empty());
}

TEST_F(QVAzureTest, LargeFileGoesUpInBlocksAndComesBackIdentical) {
  // The extra 12345 bytes keep the size off a round block boundary, so the transfer has to handle
  // a short last block.
  constexpr size_t kSize = 256u * 1024 * 1024 + 12345;
  fs::path f = data_ / "big.7z";
  WriteRandomFile(f, kSize, 2026);
  // Taken after the source file is written. The peak never falls, so only growth during the two
  // transfers enters the difference.
  long before = PeakResidentKb();
  Window up;
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("bigone", f.string(), "1/big.7z", 77, up.Sink()), 1) << az.GetLastError();
  }
  // The trailing "&" keeps the final "comp=blocklist" request out of the block count.
  EXPECT_GE(RequestsLike("PUT", "comp=block&"), 20u);
  // The blocks become a blob only when the block list is committed, and that happens once.
  EXPECT_EQ(RequestsLike("PUT", "comp=blocklist"), 1u);

  fs::path back = data_ / "back.7z";
  Window down;
  {
    QVAzure az;
    ASSERT_EQ(az.DownloadFile("bigone", "1/big.7z", back.string(), 78, down.Sink()), 1) << az.GetLastError();
  }
  // Taken before the comparison below allocates its two buffers of 1 MiB each.
  long after = PeakResidentKb();

  for (auto* w : {&up, &down}) {
    ASSERT_GT(w->got.size(), 10u);
    for (size_t i = 0; i < w->got.size(); ++i) {
      EXPECT_EQ(w->got[i].message, w == &up ? QVAzure::kUploadProgress : QVAzure::kDownloadProgress);
      EXPECT_EQ(w->got[i].key, w == &up ? 77 : 78);
      EXPECT_GT(w->got[i].percent, 0u);
      if (i > 0) {
        // Strictly rising, so a percent is posted at most once and even a huge file sends no more
        // than 100 messages.
        EXPECT_GT(w->got[i].percent, w->got[i - 1].percent);
      }
    }
    EXPECT_EQ(w->got.back().percent, 100u);
  }

  ASSERT_EQ(fs::file_size(back), kSize);
  std::ifstream a(f, std::ios::binary), b(back, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  size_t offset = 0;
  // The last read comes up short and sets the stream's fail state, which ends the loop; gcount
  // still gives its 12345 bytes, so the tail is compared as well.
  while (a && b) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    ASSERT_EQ(a.gcount(), b.gcount());
    ASSERT_TRUE(std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) << "differs near byte " << offset;
    offset += static_cast<size_t>(a.gcount());
  }
  EXPECT_EQ(offset, kSize);
  // Transfers stream: the process never held the file.
  if (!testing_support::kSanitized) {
    // The limit is 32 MiB in kB, an eighth of the file, so holding the whole file in memory at any
    // point would exceed it.
    EXPECT_LT(after - before, 32 * 1024) << "peak resident grew by " << (after - before) << " kB";
  }
}

TEST_F(QVAzureTest, CutTransfersAreReportedAsFailures) {
  // 3 MiB, well above both cut points of 200000 and 500000 bytes, so each cut falls in the middle
  // of the data.
  std::string bytes(3 * 1024 * 1024, 'q');
  fs::path f = MakeFile("c.7z", bytes);
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("cutter", f.string(), "c.7z", 1, nullptr), 1);
  }
  // Download cut on both attempts: failure, and the earlier file stays as it was.
  proxy_->AddRule({.method = "GET", .pathContains = "/c.7z", .action = FaultAction::CutResponse, .afterBytes = 200000, .times = 2});
  fs::path out = MakeFile("existing.7z", "older copy");
  Window w;
  {
    QVAzure az;
    EXPECT_EQ(az.DownloadFile("cutter", "c.7z", out.string(), 3, w.Sink()), 0);
    EXPECT_NE(az.GetLastError().find("transfer failed"), std::string::npos) << az.GetLastError();
  }
  // The target is replaced only by a complete download, so a broken restore does not cost the user
  // the file already there.
  EXPECT_EQ(ReadFile(out), "older copy");
  // 100 percent would tell the window that the transfer is complete, so a cut one must stop below
  // it.
  for (auto& m : w.got) EXPECT_LT(m.percent, 100u);
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(data_)) ++files;
  // The two are the uploaded source and the older copy; a leftover temporary file would be the
  // third.
  EXPECT_EQ(files, 2u) << "no partial file is left";

  // Upload cut part-way: failure, never a success.
  proxy_->ClearRules();
  proxy_->AddRule({.method = "PUT", .pathContains = "/c2.7z", .action = FaultAction::CutRequest, .afterBytes = 500000});
  Window u;
  QVAzure az;
  // The rule acts once, so the result 0 shows that an upload, unlike a download, is not tried a
  // second time.
  EXPECT_EQ(az.UploadFile("cutter", f.string(), "c2.7z", 4, u.Sink()), 0);
  for (auto& m : u.got) EXPECT_LT(m.percent, 100u);
  // The blocks sent before the cut were never committed, so there is no blob to delete.
  EXPECT_EQ(QVAzure().DeleteBlob("cutter", "c2.7z"), 0) << "nothing was stored";
}

TEST_F(QVAzureTest, KoreanBlobNameWithSpacesRoundTripsThroughWindowsPaths) {
  // Maps drive C: to a folder in the sandbox, so the client can be given Windows paths as on a
  // customer's machine.
  plat::winpath::SetDrive('C', root_.Folder("drive-c"));
  // Called for its effect: the folder must exist before the source file is written into it.
  root_.Folder("drive-c/백업 자료");
  WriteFile(root_.Path() / "drive-c/백업 자료/원본 파일.7z", "한글 데이터");
  // Spaces, Korean letters and a slash in one name: it must be encoded for the request and still
  // name the same blob in the upload, the download and the deletion.
  const std::string blob = "3/세무 회계 2026 syn.7z";
  {
    QVAzure az;
    ASSERT_EQ(az.UploadFile("korean", "C:\\백업 자료\\원본 파일.7z", blob, 1, nullptr), 1) << az.GetLastError();
  }
  QVAzure lister;
  // The name does contain "syn", but the listing stops at the delimiter and reports only names at
  // the top level.
  EXPECT_TRUE(lister.ListBlobs("korean").empty()) << "the name sits below the folder \"3/\"";
  {
    QVAzure az;
    ASSERT_EQ(az.DownloadFile("korean", blob, "C:\\백업 자료\\받은 파일.7z", 1, nullptr), 1) << az.GetLastError();
  }
  EXPECT_EQ(ReadFile(root_.Path() / "drive-c/백업 자료/받은 파일.7z"), "한글 데이터");
  EXPECT_EQ(QVAzure().DeleteBlob("korean", blob), 1);
}

TEST_F(QVAzureTest, EmptyNamesMissingFilesAndExistingTargets) {
  fs::path f = MakeFile("e.7z", "payload");
  // An ID of blanks is trimmed to nothing and so fails like the empty one.
  for (const char* base : {"", "  "}) {
    QVAzure az;
    EXPECT_EQ(az.UploadFile(base, f.string(), "e.7z", 1, nullptr), 0) << "[" << base << "]";
    EXPECT_NE(az.GetLastError().find("container name"), std::string::npos) << az.GetLastError();
    EXPECT_TRUE(QVAzure().ListBlobs(base).empty());
    EXPECT_EQ(QVAzure().DeleteBlob(base, "e.7z"), 0);
  }
  {
    QVAzure az;
    EXPECT_EQ(az.UploadFile("edge", f.string(), "", 1, nullptr), 0);
    EXPECT_NE(az.GetLastError().find("blob name"), std::string::npos) << az.GetLastError();
  }
  {
    QVAzure az;
    EXPECT_EQ(az.UploadFile("edge", (data_ / "missing.7z").string(), "syn_m.zip", 1, nullptr), 0);
    // The error names the local file, so the log tells a missing source from a fault of the
    // service.
    EXPECT_NE(az.GetLastError().find("missing.7z"), std::string::npos) << az.GetLastError();
  }
  EXPECT_TRUE(QVAzure().ListBlobs("edge").empty()) << "nothing was stored";

  // A download replaces the file that is there; a missing blob or an empty target is a failure,
  // each after the one retry, and leaves the old file alone.
  ASSERT_EQ(QVAzure().UploadFile("edge", f.string(), "e.7z", 1, nullptr), 1);
  fs::path target = MakeFile("target.7z", "older");
  EXPECT_EQ(QVAzure().DownloadFile("edge", "e.7z", target.string(), 1, nullptr), 1);
  EXPECT_EQ(ReadFile(target), "payload");
  fs::path kept = MakeFile("kept.7z", "older");
  {
    QVAzure az;
    EXPECT_EQ(az.DownloadFile("edge", "absent.7z", kept.string(), 1, nullptr), 0);
    // A missing blob is still retried once before it is reported, which accounts for one of the
    // two retries counted at the end.
    EXPECT_NE(az.GetLastError().find("BlobNotFound"), std::string::npos) << az.GetLastError();
  }
  EXPECT_EQ(ReadFile(kept), "older");
  EXPECT_EQ(QVAzure().DownloadFile("edge", "e.7z", "", 1, nullptr), 0);
  // One retry for the missing blob and one for the empty target path; the successful download adds
  // none.
  EXPECT_EQ(Count(Log(), "DownloadFile Retry"), 2u);
}

TEST_F(QVAzureTest, WithoutAnAccountNameNothingReachesTheStore) {
  ASSERT_TRUE(plat::SetSetting(kCloudAccountNameSetting, ""));
  fs::path f = MakeFile("n.7z", "x");
  QVAzure az;
  EXPECT_EQ(az.UploadFile("nobody", f.string(), "n.7z", 1, nullptr), 0);
  EXPECT_TRUE(QVAzure().ListBlobs("nobody").empty());
  EXPECT_EQ(QVAzure().DownloadFile("nobody", "n.7z", (data_ / "o").string(), 1, nullptr), 0);
  EXPECT_EQ(QVAzure().DeleteBlob("nobody", "n.7z"), 0);
  EXPECT_TRUE(proxy_->Requests().empty());
  // The upload is logged before the missing account name stops it, so the attempt leaves a trace
  // although nothing was sent.
  EXPECT_EQ(Count(Log(), "QVAzure UploadFile"), 1u);
}

// Many deletions: one request each, several at a time; each name gets its own answer, a failed
// one its text, a missing blob the text the session counts as deleted.
TEST_F(QVAzureTest, ManyDeletionsSendOneRequestEachAndAnswerForEach) {
  fs::path f = MakeFile("m.7z", "x");
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) {
    names.push_back(plat::Format("syn_%02d.zip", i));
    ASSERT_EQ(QVAzure().UploadFile("many", f.string(), names.back(), 1, nullptr), 1);
  }
  // Never uploaded, so its deletion meets a missing blob among the ones that exist.
  names.push_back("syn_missing.zip");
  FaultRule rule;
  rule.method = "DELETE";
  rule.pathContains = "syn_07.zip";
  // -1 keeps the rule active for every match, so a repeated deletion could not slip through and
  // hide the failure.
  rule.times = -1;
  proxy_->AddRule(rule);
  // Up to four deletions run at once, yet errors[i] belongs to names[i] whatever order they finish
  // in; an empty string means deleted.
  std::vector<std::string> errors = QVAzure::DeleteBlobs("many", names, 4);
  ASSERT_EQ(errors.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (names[i] == "syn_07.zip") {
      EXPECT_NE(errors[i].find("InternalError"), std::string::npos) << errors[i];
      EXPECT_FALSE(BlobDeleteDone(errors[i]));
    } else if (names[i] == "syn_missing.zip") {
      EXPECT_NE(errors[i].find("specified blob does not exist"), std::string::npos) << errors[i];
      // A blob that is already gone counts as done although its text is not empty, so callers must
      // ask BlobDeleteDone instead of testing for an empty string.
      EXPECT_TRUE(BlobDeleteDone(errors[i]));
    } else {
      EXPECT_EQ(errors[i], "");
    }
  }
  // 25 requests for 25 names: the failed deletion is not sent again, and the missing blob still
  // costs one.
  EXPECT_EQ(RequestsLike("DELETE", "/d-many/"), names.size());
  EXPECT_EQ(QVAzure().ListBlobs("many"), std::vector<std::string>{"syn_07.zip"});
}

// Chains of deletions, side by side, each in its order: a deletion carried out whose answer was
// lost (an error status, a cut answer) is settled by looking the blob up and counts as done; one
// the service never carried out stays, and the older names of its chain are not tried.
TEST_F(QVAzureTest, ChainsOfDeletionsStopAtABlobThatStaysAndSettleLostAnswers) {
  fs::path f = MakeFile("c.7z", "x");
  struct Case {
    const char* name;
    FaultAction action;
    bool gone;
  };
  const Case cases[] = {{"answered 500 after it was carried out", FaultAction::FailAfter, true},
                        {"answer cut after it was carried out", FaultAction::CutResponse, true},
                        {"answered 500, never carried out", FaultAction::Fail, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->ClearRules();
    // A container of its own for each case, so blobs that stay in one cannot affect the next.
    const std::string base = "chains" + std::to_string(++n);
    // Chain 0: c3 (faulted), c2, c1; chain 1: d2, d1; every other request goes through.
    std::vector<std::vector<std::string>> chains = {{"c3.7z", "c2.7z", "c1.7z"}, {"d2.7z", "d1.7z"}};
    for (const auto& chain : chains)
      for (const auto& b : chain) ASSERT_EQ(QVAzure().UploadFile(base, f.string(), b, 1, nullptr), 1);
    FaultRule rule;
    // Only DELETE is faulted, so the lookup that settles a lost answer gets through to the
    // service.
    rule.method = "DELETE";
    rule.pathContains = "/c3.7z";
    rule.action = c.action;
    rule.times = -1;
    proxy_->AddRule(rule);
    auto errors = QVAzure::DeleteBlobChains(base, chains, 4);
    ASSERT_EQ(errors.size(), 2u);
    // Two empty strings: the failure in chain 0 must not hold up or mark the names of chain 1.
    EXPECT_EQ(errors[1], std::vector<std::string>(2)) << "the other chain goes whole";
    if (c.gone) {
      // The lookup finds c3 gone, so its lost answer turns into an empty text and the chain goes
      // on to c2 and c1.
      EXPECT_EQ(errors[0], std::vector<std::string>(3));
    } else {
      EXPECT_FALSE(BlobDeleteDone(errors[0][0])) << errors[0][0];
      EXPECT_NE(errors[0][1].find("not tried"), std::string::npos) << errors[0][1];
      EXPECT_NE(errors[0][2].find("not tried"), std::string::npos) << errors[0][2];
      // The "not tried" texts are checked against the traffic: no deletion of the older two ever
      // left the client.
      EXPECT_EQ(RequestsLike("DELETE", "/d-" + base + "/c2.7z") + RequestsLike("DELETE", "/d-" + base + "/c1.7z"), 0u);
    }
    for (const char* b : {"c1.7z", "c2.7z", "c3.7z"}) {
      std::string back = (data_ / (std::string(b) + ".back")).string();
      // A download tells whether the blob is still stored. In the last case all three come back,
      // so the newest archive keeps the older ones it builds on.
      EXPECT_EQ(QVAzure().DownloadFile(base, b, back, 1, nullptr), c.gone ? 0 : 1) << b;
    }
  }
}

// A series of operations on one thread keeps one connection, though each uses an object of its
// own; many deletions keep one connection per worker.
TEST_F(QVAzureTest, ASeriesOfOperationsKeepsItsConnection) {
  // No delay is wanted here; this proxy is used because it counts connections, and it takes the
  // place of the fixture's proxy for the rest of the test.
  testing_support::DelayProxy keep(azurite_->Port(), std::chrono::milliseconds(0));
  ASSERT_TRUE(plat::SetSetting(kCloudEndpointSetting, keep.Endpoint(azurite_->Account())));
  fs::path f = MakeFile("k.7z", "x");
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(plat::Format("syn_%02d.zip", i));
    ASSERT_EQ(QVAzure().UploadFile("kept", f.string(), names.back(), 1, nullptr), 1);
  }
  EXPECT_EQ(QVAzure().DownloadFile("kept", names[0], (data_ / "back.7z").string(), 1, nullptr), 1);
  EXPECT_EQ(QVAzure().DeleteBlob("kept", names[0]), 1);
  // Fourteen short-lived clients have run on this thread by now, so the connection must outlive
  // the object that opened it.
  EXPECT_EQ(keep.Connections(), 1);
  // The first blob was just deleted; leaving it in would add a missing blob error to the results
  // below.
  names.erase(names.begin());
  std::vector<std::string> errors = QVAzure::DeleteBlobs("kept", names, 3);
  EXPECT_EQ(errors, std::vector<std::string>(names.size()));
  // The one connection of this thread plus at most one for each of the three workers. It is an
  // upper bound because a worker may find no deletion left to do.
  EXPECT_LE(keep.Connections(), 1 + 3);
  // 12 uploads (each lists the containers, the first creates it), a download, 12 deletions.
  EXPECT_EQ(keep.Requests(), 12 * 2 + 1 + 1 + 12);
  // Comes after the request count, because this listing sends a request of its own.
  EXPECT_TRUE(QVAzure().ListBlobs("kept").empty());
}

}  // namespace
