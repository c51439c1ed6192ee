// The blob client against a real blob service (Azurite) on loopback, with faults injected by a proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "libs/CloudBlob/CloudBlob.h"
#include "testing/azurite/Azurite.h"
#include "testing/azurite/TestFiles.h"

namespace fs = std::filesystem;
using testing_support::Azurite;
using testing_support::FaultAction;
using testing_support::FaultProxy;
using testing_support::FaultRule;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// Turns the events into vectors, so that a test can check after Do has returned what was reported
// on the way. The vectors grow over the life of the client: a test that wants the answers of one
// call alone clears them first or makes a second client.
class Client : public Blob {
 public:
  std::vector<std::string> blobs, prefixes, containers, requests;
  std::vector<int64_t> sizes;
  std::vector<int> percents;

 protected:
  int FireBlobList(const InAzureEvent& ev) override {
    blobs.push_back(ev.name);
    sizes.push_back(ev.size);
    return 0;
  }
  int FireBlobPrefix(const InAzureEvent& ev) override {
    prefixes.push_back(ev.name);
    return 0;
  }
  int FireContainerList(const InAzureEvent& ev) override {
    containers.push_back(ev.name);
    return 0;
  }
  int FireTransfer(const InAzureEvent& ev) override {
    percents.push_back(ev.percent);
    return 0;
  }
  int FireOther(int number, const InAzureEvent& ev) override {
    // The tests treat the text of event 1 as the log of requests sent: an empty log stands for a
    // call that stopped before the service.
    if (number == 1) requests.push_back(ev.text);
    return 0;
  }
};

// The standard fixes the numbers mt19937 draws, so the same size and seed give the same bytes on
// every run and a failure can be repeated. Zero bytes and line breaks can occur, which shows up
// code that handles contents as text.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class CloudBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    azurite_ = std::make_unique<Azurite>();
    // mkdtemp writes the chosen name over the X's, so it needs a writable array, and dir_ can take
    // the path only after the call.
    char tmpl[] = "/tmp/cloudblob-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }

  // A client set up for the service (or for the proxy in front of it).
  std::unique_ptr<Client> Make(const std::string& endpoint = "") {
    // Failures here are EXPECTs because an ASSERT returns without a value, which a function with a
    // result can't do.
    auto c = std::make_unique<Client>();
    EXPECT_EQ(c->Set(kAzPropAccount, azurite_->Account()), 0);
    EXPECT_EQ(c->Set(kAzPropAccessKey, azurite_->Key()), 0);
    EXPECT_EQ(c->Set(kAzPropEndpoint, endpoint.empty() ? azurite_->Endpoint() : endpoint), 0);
    // Short limits end a hanging call with an error instead of holding up the run. The stall test
    // lowers the second one further.
    EXPECT_EQ(c->Set(kAzPropConnectTimeout, int64_t{5}), 0);
    EXPECT_EQ(c->Set(kAzPropStallTimeout, int64_t{5}), 0);
    return c;
  }

  // Leaves two things behind that callers build on: the client keeps this container and local file
  // as its settings, and put.bin stays in dir_, where FilesIn counts it. A failed ASSERT ends only
  // this helper, so the calling test still runs on.
  void Put(Client& c, const std::string& container, const std::string& name, const std::string& bytes) {
    fs::path f = dir_ / "put.bin";
    WriteFile(f, bytes);
    ASSERT_EQ(c.Set(kAzPropContainer, container), 0);
    // Run for each blob, also when the container is there already; this works because creating an
    // existing container counts as success.
    ASSERT_EQ(c.Do(kAzDoCreateContainer), 0) << c.GetLastError();
    ASSERT_EQ(c.Set(kAzPropLocalFile, f.string()), 0);
    ASSERT_EQ(c.Do(kAzDoPutBlob, {name}), 0) << c.GetLastError();
  }

  // Counts the direct entries of a directory, whatever their names, so a temporary file left by a
  // download is noticed without knowing how it is called.
  size_t FilesIn(const fs::path& d) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(d)) ++n;
    return n;
  }

  std::unique_ptr<Azurite> azurite_;
  fs::path dir_;
};

TEST_F(CloudBlobTest, ContainersAreCreatedOnceAndListedByPrefix) {
  auto c = Make();
  ASSERT_EQ(c->Set(kAzPropContainer, "d-alpha"), 0);
  EXPECT_EQ(c->Do(kAzDoCreateContainer), 0) << c->GetLastError();
  EXPECT_EQ(c->Do(kAzDoCreateContainer), 0) << "an existing container counts as created: " << c->GetLastError();
  ASSERT_EQ(c->Set(kAzPropContainer, "d-beta"), 0);
  ASSERT_EQ(c->Do(kAzDoCreateContainer), 0);

  // The prefix fits d-alpha but not d-beta, so a listing that ignored it would give two names.
  ASSERT_EQ(c->Set(kAzPropContainerPrefix, "d-al"), 0);
  ASSERT_EQ(c->Do(kAzDoListContainers), 0) << c->GetLastError();
  EXPECT_EQ(c->containers, std::vector<std::string>{"d-alpha"});
  // An empty marker says that the listing is complete and no further page waits.
  EXPECT_EQ(c->Get(kAzPropMarker), "");

  c->containers.clear();
  ASSERT_EQ(c->Set(kAzPropContainerPrefix, "zz"), 0);
  ASSERT_EQ(c->Do(kAzDoListContainers), 0);
  EXPECT_TRUE(c->containers.empty());
}

TEST_F(CloudBlobTest, ListingFollowsMarkersAndSplitsFoldersAtTheDelimiter) {
  auto c = Make();
  std::set<std::string> flat = {"a1", "b2", "c3", "d4", "e5 syn"};
  for (auto& n : flat) Put(*c, "d-list", n, "x");
  Put(*c, "d-list", "dir/one.7z", "xy");
  Put(*c, "d-list", "dir/two.7z", "xyz");

  ASSERT_EQ(c->Set(kAzPropDelimiter, "/"), 0);
  // With the delimiter there are six entries, five blobs and the one folder; at two a page they
  // need at least three pages. The test accepts more, since a service may send short pages.
  ASSERT_EQ(c->Set(kAzPropMaxResults, int64_t{2}), 0);
  int pages = 0;
  do {
    if (pages > 0) {
      // The marker left by one answer goes into the next request. The first page has none to pass,
      // and the limit of 20 pages ends the loop if the marker never becomes empty.
      ASSERT_EQ(c->Set(kAzPropMarker, c->Get(kAzPropMarker)), 0);
    }
    ASSERT_EQ(c->Do(kAzDoListBlobs), 0) << c->GetLastError();
    ++pages;
  } while (!c->Get(kAzPropMarker).empty() && pages < 20);
  EXPECT_GE(pages, 3);
  EXPECT_EQ(std::set<std::string>(c->blobs.begin(), c->blobs.end()), flat);
  // The set above hides duplicates. As blobs collects the names from every page, its size also
  // shows that no name came twice.
  EXPECT_EQ(c->blobs.size(), flat.size());
  // Two blobs lie under dir/, yet the folder is to be reported once over all pages.
  EXPECT_EQ(c->prefixes, std::vector<std::string>{"dir/"});

  // Without a delimiter the folder's blobs come as blobs, with their sizes.
  auto d = Make();
  ASSERT_EQ(d->Set(kAzPropContainer, "d-list"), 0);
  ASSERT_EQ(d->Set(kAzPropBlobPrefix, "dir/"), 0);
  ASSERT_EQ(d->Do(kAzDoListBlobs), 0);
  EXPECT_EQ(d->blobs, (std::vector<std::string>{"dir/one.7z", "dir/two.7z"}));
  // The contents were "xy" and "xyz", hence 2 and 3 bytes, in the same order as the names.
  EXPECT_EQ(d->sizes, (std::vector<int64_t>{2, 3}));
}

TEST_F(CloudBlobTest, PutAndGetRoundTripInOneRequestOrInBlocks) {
  struct Case {
    size_t size;
    bool blocks;
  };
  // Single-put limit 100 KiB, blocks of 64 KiB.
  for (Case k : {Case{0, false}, Case{1, false}, Case{100 * 1024, false}, Case{100 * 1024 + 1, true},
                 Case{300 * 1024 + 7, true}}) {
    SCOPED_TRACE(k.size);
    auto c = Make();
    // The sizes sit around this limit: 102400 bytes equal it and 102401 are one over. The largest,
    // 307207 bytes, spans five blocks: four full ones of 65536 and a last one of 45063.
    ASSERT_EQ(c->Set(kAzPropSinglePutLimit, int64_t{100 * 1024}), 0);
    ASSERT_EQ(c->Set(kAzPropBlockSize, int64_t{64 * 1024}), 0);
    // The size doubles as the seed, so the contents differ from case to case.
    std::string bytes = Pattern(k.size, static_cast<unsigned>(k.size));
    Put(*c, "d-rt", "f" + std::to_string(k.size), bytes);
    EXPECT_EQ(c->Get(kAzPropBlobSize), std::to_string(k.size));
    ASSERT_FALSE(c->percents.empty());
    // Progress has to end at 100 for the empty file too, where there are no bytes to count. The
    // checks below add that it never falls and doesn't start with a zero report.
    EXPECT_EQ(c->percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(c->percents.begin(), c->percents.end()));
    EXPECT_GT(c->percents.front(), 0);

    // A second client keeps the download's percents apart from those of the upload.
    auto g = Make();
    fs::path out = dir_ / ("out" + std::to_string(k.size));
    ASSERT_EQ(g->Set(kAzPropContainer, "d-rt"), 0);
    ASSERT_EQ(g->Set(kAzPropLocalFile, out.string()), 0);
    ASSERT_EQ(g->Do(kAzDoGetBlob, {"f" + std::to_string(k.size)}), 0) << g->GetLastError();
    EXPECT_EQ(ReadFile(out), bytes);
    EXPECT_EQ(g->percents.back(), 100);
  }
}

TEST_F(CloudBlobTest, BlockUploadSendsBlocksThenTheList) {
  auto c = Make();
  ASSERT_EQ(c->Set(kAzPropSinglePutLimit, int64_t{1000}), 0);
  ASSERT_EQ(c->Set(kAzPropBlockSize, int64_t{64 * 1024}), 0);
  // Without rules the proxy only passes requests on and records them. The endpoint is changed
  // before Put, so the whole upload runs through it.
  FaultProxy proxy(azurite_->Port());
  ASSERT_EQ(c->Set(kAzPropEndpoint, proxy.Endpoint(azurite_->Account())), 0);
  // 196613 bytes are well over the limit of 1000 and make three full blocks and one of 5 bytes,
  // four in all.
  Put(*c, "d-blocks", "big.bin", Pattern(3 * 64 * 1024 + 5, 3));
  size_t blocks = 0, lists = 0;
  for (auto& r : proxy.Requests()) {
    // The ampersand matters: "comp=block" alone would also be found in "comp=blocklist" and count
    // the list as a block. The check relies on another parameter following comp in the URL.
    blocks += r.find("comp=block&") != std::string::npos;
    lists += r.find("comp=blocklist") != std::string::npos;
  }
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(lists, 1u);
}

TEST_F(CloudBlobTest, GetReplacesAnExistingFileOnlyWithOverwrite) {
  auto c = Make();
  Put(*c, "d-ow", "blob", "new contents");
  fs::path out = dir_ / "target.txt";
  WriteFile(out, "old");
  auto g = Make();
  ASSERT_EQ(g->Set(kAzPropContainer, "d-ow"), 0);
  ASSERT_EQ(g->Set(kAzPropLocalFile, out.string()), 0);
  EXPECT_NE(g->Do(kAzDoGetBlob, {"blob"}), 0);
  EXPECT_NE(g->GetLastError().find("exists"), std::string::npos) << g->GetLastError();
  // The refusal must come before the target is touched.
  EXPECT_EQ(ReadFile(out), "old");
  ASSERT_EQ(g->Set(kAzPropOverwrite, "1"), 0);
  ASSERT_EQ(g->Do(kAzDoGetBlob, {"blob"}), 0) << g->GetLastError();
  EXPECT_EQ(ReadFile(out), "new contents");
  // The two files are put.bin from the upload and target.txt.
  EXPECT_EQ(FilesIn(dir_), 2u) << "no temporary file is left behind";
}

TEST_F(CloudBlobTest, GetGivesANewFileTheUmaskModeAndKeepsAnOldFilesMode) {
  auto c = Make();
  Put(*c, "d-mode", "blob", "private books");
  auto g = Make();
  ASSERT_EQ(g->Set(kAzPropContainer, "d-mode"), 0);
  ASSERT_EQ(g->Set(kAzPropOverwrite, "1"), 0);
  // The umask belongs to the whole process, so it is narrowed only around this download.
  mode_t old = ::umask(077);
  fs::path fresh = dir_ / "fresh.7z";
  ASSERT_EQ(g->Set(kAzPropLocalFile, fresh.string()), 0);
  // The result is held in rc, so that the old mask is back before a failed check can leave the
  // test.
  int rc = g->Do(kAzDoGetBlob, {"blob"});
  ::umask(old);
  ASSERT_EQ(rc, 0) << g->GetLastError();
  // A new file asks for 0666, and the mask 077 takes away group and others, which leaves 0600.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::path kept = dir_ / "kept.7z";
  WriteFile(kept, "old");
  // Mode 0640 differs from the 0600 of a private temporary file and from the 0644 a common umask
  // gives, so finding it afterwards shows that it was carried over from the old file.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(g->Set(kAzPropLocalFile, kept.string()), 0);
  ASSERT_EQ(g->Do(kAzDoGetBlob, {"blob"}), 0) << g->GetLastError();
  EXPECT_EQ(ReadFile(kept), "private books");
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(CloudBlobTest, ServiceErrorsGiveTheirCodeAndMessage) {
  auto c = Make();
  ASSERT_EQ(c->Set(kAzPropContainer, "d-err"), 0);
  ASSERT_EQ(c->Do(kAzDoCreateContainer), 0);

  // The container exists, so the service has to complain about the blob and not about the
  // container.
  EXPECT_EQ(c->Do(kAzDoDeleteBlob, {"missing.7z"}), kAzErrService);
  EXPECT_NE(c->GetLastError().find("BlobNotFound"), std::string::npos) << c->GetLastError();
  EXPECT_NE(c->GetLastError().find("specified blob does not exist"), std::string::npos) << c->GetLastError();
  EXPECT_EQ(c->GetLastError().find("RequestId"), std::string::npos) << "only the first line of the message";
  EXPECT_EQ(c->Get(kAzPropStatusCode), "404");
  EXPECT_EQ(c->Get(kAzPropErrorCode), "BlobNotFound");

  fs::path out = dir_ / "never.bin";
  ASSERT_EQ(c->Set(kAzPropLocalFile, out.string()), 0);
  EXPECT_EQ(c->Do(kAzDoGetBlob, {"missing.7z"}), kAzErrService);
  EXPECT_NE(c->GetLastError().find("BlobNotFound"), std::string::npos) << c->GetLastError();
  EXPECT_FALSE(fs::exists(out));
  // Nothing has been uploaded yet, so put.bin is absent too and the directory must be empty; a
  // leftover temporary file would make it 1.
  EXPECT_EQ(FilesIn(dir_), 0u);
  // The message calls back() only if the check fails, which is when the vector has an element.
  EXPECT_TRUE(c->percents.empty()) << "the error answer is no transfer progress, got " << c->percents.back();
  {
    Put(*c, "d-err", "there.7z", std::string(4000, 'x'));
    FaultProxy proxy(azurite_->Port());
    // The blob exists this time, so the error can come only from the proxy's 503. A new client is
    // needed because the upload has filled the percents of c.
    proxy.AddRule({.method = "GET", .pathContains = "there.7z", .action = FaultAction::Fail, .status = 503});
    auto p = Make(proxy.Endpoint(azurite_->Account()));
    ASSERT_EQ(p->Set(kAzPropContainer, "d-err"), 0);
    ASSERT_EQ(p->Set(kAzPropLocalFile, out.string()), 0);
    EXPECT_EQ(p->Do(kAzDoGetBlob, {"there.7z"}), kAzErrService);
    EXPECT_TRUE(p->percents.empty()) << "the error answer is no transfer progress, got " << p->percents.back();
  }

  ASSERT_EQ(c->Set(kAzPropContainer, "d-nowhere"), 0);
  EXPECT_EQ(c->Do(kAzDoListBlobs), kAzErrService);
  EXPECT_NE(c->GetLastError().find("ContainerNotFound"), std::string::npos) << c->GetLastError();

  // A wrong key is refused by the service.
  auto bad = Make();
  // The text is valid Base64, so Set accepts it and the refusal has to come from the service,
  // which finds that the signature doesn't match.
  ASSERT_EQ(bad->Set(kAzPropAccessKey, cloudblob::Base64Encode("not the key")), 0);
  EXPECT_EQ(bad->Do(kAzDoListContainers), kAzErrService);
  EXPECT_NE(bad->GetLastError().find("HTTP 403"), std::string::npos) << bad->GetLastError();
}

TEST_F(CloudBlobTest, RefusedSettingsAndMissingAccountNeverReachTheService) {
  Client c;
  // Each value breaks one rule: a capital letter, a name under three characters, text outside the
  // Base64 alphabet, a doubled hyphen, an underscore, a scheme other than HTTP, a switch that
  // isn't a digit.
  EXPECT_EQ(c.Set(kAzPropAccount, "Upper"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropAccount, "ab"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropAccessKey, "not base64!"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropContainer, "d-Mixed"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropContainer, "d--x"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropContainer, "d_x"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropEndpoint, "ftp://host"), kAzErrBadValue);
  EXPECT_EQ(c.Set(kAzPropOverwrite, "yes"), kAzErrBadValue);
  // An unknown property number has a code of its own, apart from a bad value for a known one.
  EXPECT_EQ(c.Set(999, "x"), kAzErrBadProperty);
  std::string v;
  EXPECT_NE(InAzure_Blob_Get(nullptr, kAzPropAccount, 0, v), 0);

  // None of the values above was taken, so the client still has no account and Do stops before it
  // sends anything.
  EXPECT_EQ(c.Do(kAzDoListContainers), kAzErrNotReady);
  EXPECT_TRUE(c.requests.empty());

  auto d = Make();
  ASSERT_EQ(d->Set(kAzPropContainer, "d-names"), 0);
  ASSERT_EQ(d->Do(kAzDoCreateContainer), 0);
  // Creating the container was a real request; it is dropped so that the empty log below speaks
  // for the refused names alone.
  d->requests.clear();
  // Dot segments are folded away when a URL is normalised: "a/./b" would become "a/b" and the
  // delete would hit another blob. They are refused wherever they stand in the name.
  for (std::string name : {"", "../x", "a/./b", "a/.."}) {
    EXPECT_EQ(d->Do(kAzDoDeleteBlob, {name}), kAzErrBadArgument) << name;
  }
  EXPECT_TRUE(d->requests.empty());
}

TEST_F(CloudBlobTest, KoreanNameWithSpacesRoundTrips) {
  auto c = Make();
  const std::string name = "세무 자료/2026 백업 syn 01.7z";
  Put(*c, "d-kor", name, "한글 내용");
  auto l = Make();
  ASSERT_EQ(l->Set(kAzPropContainer, "d-kor"), 0);
  ASSERT_EQ(l->Do(kAzDoListBlobs), 0);
  // The listing has to give back the plain name, not the percent-encoded form used in the URL.
  EXPECT_EQ(l->blobs, std::vector<std::string>{name});
  fs::path out = dir_ / "받은 파일.7z";
  ASSERT_EQ(l->Set(kAzPropLocalFile, out.string()), 0);
  ASSERT_EQ(l->Do(kAzDoGetBlob, {name}), 0) << l->GetLastError();
  EXPECT_EQ(ReadFile(out), "한글 내용");
  EXPECT_EQ(l->Do(kAzDoDeleteBlob, {name}), 0) << l->GetLastError();
}

TEST_F(CloudBlobTest, NamesWithReservedCharactersRoundTrip) {
  auto c = Make();
  const std::vector<std::string> names = {"a+b.7z", "100% done.7z", "x#1.7z", "why?.7z", "q=1&r=2.7z",
                                          "it's (1)!*.7z", "semi;colon,comma@at$.7z", "tab\tand~tilde.7z",
                                          "세무 자료/a b+c%d#e?f.7z", "%2F not a slash.7z", "trailing space .7z"};
  // The contents repeat the name, so two names that fell together on the service would show as
  // wrong bytes. Without escaping, "#" or "?" would end the path early, and "%2F" decoded once too
  // often would turn into a slash.
  for (const auto& n : names) Put(*c, "d-chars", n, "bytes of " + n);
  auto l = Make();
  ASSERT_EQ(l->Set(kAzPropContainer, "d-chars"), 0);
  ASSERT_EQ(l->Do(kAzDoListBlobs), 0) << l->GetLastError();
  // Compared as sets, because the listing has its own order.
  EXPECT_EQ(std::set<std::string>(l->blobs.begin(), l->blobs.end()), std::set<std::string>(names.begin(), names.end()));
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    fs::path out = dir_ / "got.bin";
    ASSERT_EQ(l->Set(kAzPropLocalFile, out.string()), 0);
    // All names are downloaded to the same got.bin, so every one after the first meets an existing
    // file.
    ASSERT_EQ(l->Set(kAzPropOverwrite, "1"), 0);
    ASSERT_EQ(l->Do(kAzDoGetBlob, {n}), 0) << l->GetLastError();
    EXPECT_EQ(ReadFile(out), "bytes of " + n);
    EXPECT_EQ(l->Do(kAzDoDeleteBlob, {n}), 0) << l->GetLastError();
  }
}

TEST_F(CloudBlobTest, HostStyleEndpointSignsWithoutThePathPrefix) {
  // The service's own form: the account in the host name, none in the path.
  auto c = Make("http://" + azurite_->Account() + ".blob.localhost:" + std::to_string(azurite_->Port()));
  const std::string name = "세무 자료/a b+c%d#e?f.7z";
  Put(*c, "d-host", name, "host style");
  ASSERT_EQ(c->Set(kAzPropContainerPrefix, "d-ho"), 0);
  ASSERT_EQ(c->Do(kAzDoListContainers), 0) << c->GetLastError();
  EXPECT_EQ(c->containers, std::vector<std::string>{"d-host"});
  ASSERT_EQ(c->Set(kAzPropDelimiter, "/"), 0);
  // The prefix ends in the middle of the folder's name. The answer must still run on to the
  // delimiter and give the whole folder.
  ASSERT_EQ(c->Set(kAzPropBlobPrefix, "세무 "), 0);
  ASSERT_EQ(c->Do(kAzDoListBlobs), 0) << c->GetLastError();
  EXPECT_EQ(c->prefixes, std::vector<std::string>{"세무 자료/"});
  fs::path out = dir_ / "host.bin";
  ASSERT_EQ(c->Set(kAzPropLocalFile, out.string()), 0);
  ASSERT_EQ(c->Do(kAzDoGetBlob, {name}), 0) << c->GetLastError();
  EXPECT_EQ(ReadFile(out), "host style");
  EXPECT_EQ(c->Do(kAzDoDeleteBlob, {name}), 0) << c->GetLastError();
  // The account in the host name is followed by a dot, so "/account/" could only come from a path
  // that repeats it. The log covers every call of this client, the upload included.
  for (const auto& r : c->requests) EXPECT_EQ(r.find("/" + azurite_->Account() + "/"), std::string::npos) << r;
}

TEST_F(CloudBlobTest, CutDownloadFailsAndLeavesTheOldFileAlone) {
  auto up = Make();
  std::string bytes = Pattern(2 * 1024 * 1024, 9);
  Put(*up, "d-cut", "blob.7z", bytes);
  FaultProxy proxy(azurite_->Port());
  // The cut comes after 100000 of 2097152 bytes, so part of the contents has already arrived when
  // the transfer fails.
  proxy.AddRule({.method = "GET", .pathContains = "blob.7z", .action = FaultAction::CutResponse, .afterBytes = 100000});
  fs::path out = dir_ / "restore.7z";
  WriteFile(out, "previous");
  auto g = Make(proxy.Endpoint(azurite_->Account()));
  ASSERT_EQ(g->Set(kAzPropContainer, "d-cut"), 0);
  ASSERT_EQ(g->Set(kAzPropLocalFile, out.string()), 0);
  // With overwriting allowed, the old file can survive only if the bytes go elsewhere until the
  // download is complete.
  ASSERT_EQ(g->Set(kAzPropOverwrite, "1"), 0);
  EXPECT_EQ(g->Do(kAzDoGetBlob, {"blob.7z"}), kAzErrTransport) << g->GetLastError();
  // Shows that the failure was the planned one. The retry below uses the same proxy and relies on
  // the rule not striking again.
  EXPECT_EQ(proxy.Faults(), 1);
  EXPECT_EQ(ReadFile(out), "previous");
  EXPECT_EQ(FilesIn(dir_), 2u) << "put.bin and the old file; no partial file";
  ASSERT_FALSE(g->percents.empty());
  EXPECT_LT(g->percents.back(), 100);
  // The next try goes through.
  EXPECT_EQ(g->Do(kAzDoGetBlob, {"blob.7z"}), 0) << g->GetLastError();
  EXPECT_EQ(ReadFile(out), bytes);
}

TEST_F(CloudBlobTest, CutOrFailedUploadsAreFailures) {
  struct Case {
    const char* what;
    FaultRule rule;
    int expected;
    const char* text;
  };
  // The order counts, because the loop picks the blob by position. In the second case skip lets
  // the first block through, so the cut hits the block with index 1, which the error text names.
  std::vector<Case> cases = {
      {"single put cut", {.method = "PUT", .pathContains = "one.bin", .action = FaultAction::CutRequest, .afterBytes = 5000},
       kAzErrTransport, "transfer failed"},
      {"second block cut", {.method = "PUT", .pathContains = "comp=block&", .action = FaultAction::CutRequest, .afterBytes = 1000, .skip = 1},
       kAzErrTransport, "block 1"},
      {"block list refused", {.method = "PUT", .pathContains = "comp=blocklist", .action = FaultAction::Fail, .status = 500},
       kAzErrService, "InternalError"},
      {"answer cut", {.method = "PUT", .pathContains = "one.bin", .action = FaultAction::CutResponse, .afterBytes = 5},
       kAzErrTransport, "transfer failed"},
  };
  FaultProxy proxy(azurite_->Port());
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // One proxy serves all the cases, so a rule left from the case before could strike here.
    proxy.ClearRules();
    proxy.AddRule(k.rule);
    auto c = Make(proxy.Endpoint(azurite_->Account()));
    ASSERT_EQ(c->Set(kAzPropSinglePutLimit, int64_t{200 * 1024}), 0);
    ASSERT_EQ(c->Set(kAzPropBlockSize, int64_t{64 * 1024}), 0);
    // Cases 0 and 3 send 150 KiB, under the limit of 200 KiB, as a single put; cases 1 and 2 send
    // 300 KiB in blocks. A case inserted in the middle shifts these positions.
    std::string name = n < 1 || n == 3 ? "one.bin" : "many.bin";
    fs::path f = dir_ / "up.bin";
    WriteFile(f, Pattern(name == "one.bin" ? 150 * 1024 : 300 * 1024, 5));
    ASSERT_EQ(c->Set(kAzPropContainer, "d-upcut"), 0);
    // This is a PUT as well, but its URL holds none of the texts the rules look for, so the fault
    // is saved for the upload.
    ASSERT_EQ(c->Do(kAzDoCreateContainer), 0);
    ASSERT_EQ(c->Set(kAzPropLocalFile, f.string()), 0);
    EXPECT_EQ(c->Do(kAzDoPutBlob, {name}), k.expected) << c->GetLastError();
    EXPECT_NE(c->GetLastError().find(k.text), std::string::npos) << c->GetLastError();
    // When the answer is cut or the block list refused, the contents may have gone out in full.
    // Even then 100 must not be reported, as the upload didn't succeed.
    EXPECT_TRUE(c->percents.empty() || c->percents.back() < 100);
    ++n;
  }
}

TEST_F(CloudBlobTest, StalledAnswerAndClosedPortTimeOut) {
  auto up = Make();
  Put(*up, "d-stall", "s.bin", "data");
  FaultProxy proxy(azurite_->Port());
  proxy.AddRule({.method = "GET", .pathContains = "", .action = FaultAction::Stall});
  auto g = Make(proxy.Endpoint(azurite_->Account()));
  ASSERT_EQ(g->Set(kAzPropStallTimeout, int64_t{1}), 0);
  ASSERT_EQ(g->Set(kAzPropContainer, "d-stall"), 0);
  ASSERT_EQ(g->Set(kAzPropLocalFile, (dir_ / "s.out").string()), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(g->Do(kAzDoGetBlob, {"s.bin"}), kAzErrTransport);
  // The bound lies below the 5 seconds set by Make, so it also proves that the limit of 1 was the
  // one in force.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(dir_ / "s.out"));

  // Nothing is expected to listen on a free port, so the connection itself fails and no HTTP
  // status exists to report.
  auto closed = Make("http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/" + azurite_->Account());
  EXPECT_EQ(closed->Do(kAzDoListContainers), kAzErrTransport);
  EXPECT_NE(closed->GetLastError().find("transfer failed"), std::string::npos) << closed->GetLastError();
}

}  // namespace
