/*
 * Fetches the update list and then downloads the queued packages one after another with libcurl,
 * continuing partial files through Range requests. GetUpdateXml has to come first because package
 * addresses are built from the list's address; CheckNewer then fills the queue and StartDownload
 * starts the worker thread. Worker repeats Run after a stall, Run takes package after package, and
 * Fetch makes one request and judges the reply against the size in the list. abort_ ends the
 * current transfer, cancelled_ and stopped_ end the job, and results reach the owner through the
 * sink.
 */
#include "DataBackup/Uplift/HttpDown.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/curl_cloexec.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace uplift {
namespace {

// 4194304 bytes; a longer list is refused in ListWrite instead of filling the memory.
constexpr size_t kMaxListBytes = 4u << 20;

void GlobalInit() {
  // libcurl's global setup has to run once before any handle is used, however many objects are
  // created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Plain HTTP only, no proxy, no redirects: the update server is a plain HTTP peer.
void CommonOptions(CURL* c, const char* agent) {
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent);
  // The empty string makes libcurl ignore proxy settings from the environment too.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Transfers run on a worker thread, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  plat::CurlSocketsCloseOnExec(c);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
}

// "host[:port]/path" or "http://host..." -> a URL with scheme; empty when it does not parse.
std::string NormaliseUrl(const std::string& url, const std::string& path = {}) {
  CURLU* u = curl_url();
  std::string out;
  // Without a scheme the text is a host (with its port): "http://" goes in front.
  std::string full = url.find("://") == std::string::npos ? "http://" + url : url;
  if (curl_url_set(u, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    bool http = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string(scheme) == "http";
    curl_free(scheme);
    if (!path.empty()) {
      // The query and fragment belong to the list's address and must not travel on to a package.
      curl_url_set(u, CURLUPART_PATH, path.c_str(), 0);
      curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    }
    char* text = nullptr;
    if (http && curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

struct ListBody {
  std::string bytes;
  bool tooLong = false;
};

// Returning 0 for a chunk that does not fit makes libcurl end the transfer with a write error, so
// GetUpdateXml never hands on a cut list.
size_t ListWrite(char* data, size_t, size_t n, void* user) {
  auto* body = static_cast<ListBody*>(user);
  if (body->bytes.size() + n > kMaxListBytes) {
    body->tooLong = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// "bytes 3000-9999/10000" gives 3000, 9999 and 10000. A total of "*" is rejected, since all three
// numbers are needed, and the outputs then stay untouched.
bool ParseContentRange(const std::string& value, uint64_t& start, uint64_t& end, uint64_t& total) {
  unsigned long long a = 0, b = 0, t = 0;
  if (std::sscanf(value.c_str(), " bytes %llu-%llu/%llu", &a, &b, &t) != 3) return false;
  start = a;
  end = b;
  total = t;
  return true;
}

}  // namespace

// The sleeper is looked up in the member options_, because the parameter has already been moved
// from.
U_HttpDown::U_HttpDown(Options options, DownloadSink& sink)
    : options_(std::move(options)),
      sink_(sink),
      sleeper_(options_.sleeper != nullptr ? *options_.sleeper : plat::DefaultSleeper()) {
  GlobalInit();
}

// The flags are set before the join so that a running transfer, a pause or a waiting retry comes
// to an end. The worker may use the sink until the join returns, so the sink has to outlive this
// object.
U_HttpDown::~U_HttpDown() {
  stopped_ = true;
  abort_ = true;
  stallTimerOn_ = false;
  pause_ = false;
  if (worker_.joinable()) worker_.join();
}

// Blocks until the list is here or has failed. Returns 1 only for a complete reply with status
// 200; otherwise xml_ stays empty. listUrl_ is kept for PackageUrl.
int U_HttpDown::GetUpdateXml(const std::string& url) {
  xml_.clear();
  listUrl_ = NormaliseUrl(url);
  if (listUrl_.empty()) return 0;
  CURL* c = curl_easy_init();
  if (c == nullptr) return 0;
  ListBody body;
  CommonOptions(c, "HOLLIN_HTTPDOWN");
  curl_easy_setopt(c, CURLOPT_URL, listUrl_.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ListWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // One deadline for the whole list: a server that trickles it cannot hold the updater.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.listDeadlineMs);
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the header list, so it may only be freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) return 0;
  // The body is decoded as a whole once it is all here, never piece by piece.
  xml_ = std::move(body.bytes);
  return 1;
}

// Replaces the queue and forgets earlier downloads; true means there is something to fetch. Call
// it only while no worker runs, because Run later erases the front entry without comparing it with
// the one it fetched.
bool U_HttpDown::CheckNewer(const std::string& listText) {
  std::string loginType = plat::profile::GetString(options_.iniPath, "LOGIN_TYPE", "Id", "");
  auto newer = NewerPackages(listText, options_.installedVersion, loginType);
  std::lock_guard lock(queueMu_);
  queue_ = std::move(newer);
  downloaded_.clear();
  return !queue_.empty();
}

// Counts only what is still queued. Run removes finished packages, so the size of the whole update
// has to be read before the first one completes.
uint64_t U_HttpDown::QueueTotal() const {
  std::lock_guard lock(queueMu_);
  uint64_t total = 0;
  for (const auto& e : queue_) total += e.size;
  return total;
}

std::vector<PackageEntry> U_HttpDown::Queue() const {
  std::lock_guard lock(queueMu_);
  return queue_;
}

std::vector<std::filesystem::path> U_HttpDown::Downloaded() const {
  std::lock_guard lock(queueMu_);
  return downloaded_;
}

// A name that IsPackageName rejects gives an empty address, which Fetch turns into Failed before
// it opens a file.
std::string U_HttpDown::PackageUrl(const std::string& name) const {
  if (!IsPackageName(name)) return {};
  return NormaliseUrl(listUrl_, "/BKUpdate/" + name);
}

// An earlier worker is aborted and joined first; abort_ may be cleared only after that, or the old
// worker would carry on beside the new one.
void U_HttpDown::StartDownload() {
  if (worker_.joinable()) {
    abort_ = true;
    worker_.join();
  }
  stallSeconds_ = 0;
  stallTimerOn_ = true;
  sink_.DownloadStart();
  abort_ = false;
  pause_ = false;
  // Cleared before the thread starts, so a stall handled early finds a running worker and does not
  // start a second one.
  idle_ = false;
  worker_ = std::jthread([this] { Worker(false); });
}

// Each call counts as one second without data; Fetch sets the count back after every written
// chunk. Time spent paused is not counted.
void U_HttpDown::StallTick() {
  if (!stallTimerOn_ || pause_) return;
  if (++stallSeconds_ >= kStallSeconds) {
    abort_ = true;
    stallSeconds_ = 0;
    sink_.DownloadStalled();
  }
}

// The owner's answer to DownloadStalled. A worker that is still running is told to abort and finds
// retryPending_ at its end; one that is already idle is replaced by a new thread. The choice is
// made under runMu_, the lock under which Worker sets idle_, so exactly one side restarts.
void U_HttpDown::HandleStall() {
  bool startNew = false;
  {
    std::lock_guard lock(runMu_);
    if (cancelled_ || stopped_) return;
    if (++retries_ > kMaxRetries) {
      stallTimerOn_ = false;
      abort_ = true;
    } else {
      retryPending_ = true;
      if (idle_) {
        retryPending_ = false;
        startNew = true;
      } else {
        abort_ = true;  // the running worker ends and restarts itself
      }
    }
  }
  if (retries_ > kMaxRetries) {
    sink_.DownloadError(kErrNetwork, {});
    return;
  }
  if (startNew) {
    // An idle worker has nothing left to do but return, so this wait is short.
    if (worker_.joinable()) worker_.join();
    stallSeconds_ = 0;
    idle_ = false;
    abort_ = false;
    worker_ = std::jthread([this] { Worker(true); });
  }
}

void U_HttpDown::Cancel() {
  std::string partial;
  {
    std::lock_guard lock(runMu_);
    cancelled_ = true;
    abort_ = true;
    pause_ = false;
    stallTimerOn_ = false;
    // A running worker may still be writing, so only an idle one has its partial file removed
    // here; otherwise Worker removes it on its way out.
    if (idle_) partial = currentPartial_;
  }
  if (!partial.empty()) std::filesystem::remove(partial);
}

// Unlike Cancel, keeps the partial file, which a later run can continue. It does not wait for the
// thread; the destructor does.
void U_HttpDown::Stop() {
  std::lock_guard lock(runMu_);
  stopped_ = true;
  abort_ = true;
  pause_ = false;
  stallTimerOn_ = false;
}

// delayed marks a restart after a stall: wait a second, then announce the start again. The first
// pass of StartDownload goes straight to Run.
void U_HttpDown::Worker(bool delayed) {
  for (;;) {
    if (delayed) {
      sleeper_.SleepMs(1000);
      if (stopped_ || cancelled_) {
        std::lock_guard lock(runMu_);
        // A cancel during the wait found the worker busy: the partial file goes here.
        std::error_code ec;
        if (cancelled_ && !currentPartial_.empty()) std::filesystem::remove(currentPartial_, ec);
        idle_ = true;
        return;
      }
      stallSeconds_ = 0;
      stallTimerOn_ = true;
      sink_.DownloadStart();
      abort_ = false;
    }
    Run();
    // exchange reads and clears the flag in one go, so one failed write is reported once.
    if (writeFailed_.exchange(false) && !cancelled_ && !stopped_) {
      // A failing write counts as a stall: the owner's stall handling counts the retry and
      // either has this worker start again or, past the retries, ends the download with 102.
      stallSeconds_ = 0;
      sink_.DownloadStalled();
    }
    // Looking at retryPending_ and setting idle_ happen under one lock. If HandleStall came first,
    // the loop goes round again; if it comes later, it sees idle_ and starts a new thread. No
    // retry falls between the two.
    std::lock_guard lock(runMu_);
    if (abort_ && retryPending_ && !cancelled_ && !stopped_) {
      retryPending_ = false;
      delayed = true;
      continue;
    }
    if (abort_ && cancelled_ && !currentPartial_.empty()) std::filesystem::remove(currentPartial_);
    idle_ = true;
    return;
  }
}

void U_HttpDown::Run() {
  for (;;) {
    if (abort_) return;
    PackageEntry entry;
    {
      std::lock_guard lock(queueMu_);
      if (queue_.empty()) break;
      // Copied, so that the lock is not held during the transfer.
      entry = queue_.front();
    }
    std::filesystem::path path = options_.downloadFolder / entry.name;
    {
      std::lock_guard lock(runMu_);
      currentPartial_ = path.string();
    }
    if (!resumeChecked_) {
      // What an earlier run left on disk is continued; anything not smaller than the package
      // starts again.
      resumeChecked_ = true;
      std::error_code ec;
      auto onDisk = std::filesystem::file_size(path, ec);
      // For a package of 10000 bytes a file of 3000 is continued at 3000, while one of 10000 or
      // more is deleted and fetched from 0. The check runs once per package; retries go on from
      // received_.
      if (!ec && onDisk > 0 && onDisk < entry.size) {
        received_ = onDisk;
      } else {
        std::filesystem::remove(path, ec);
        received_ = 0;
      }
      requests_ = 0;
      // Starts at the resume point, so only bytes beyond it count as growth.
      furthest_ = received_;
      if (!RoomFor(entry)) {
        NoRoom(path);
        return;
      }
    }
    // Limits the requests even if each of them brings a few bytes more.
    if (++requests_ > kMaxRequestsPerPackage) {
      GiveUp();
      return;
    }
    FetchEnd end = Fetch(entry, path);
    if (end == FetchEnd::NoRoom) {
      NoRoom(path);
      return;
    }
    if (end == FetchEnd::Complete) {
      std::lock_guard lock(queueMu_);
      downloaded_.push_back(path);
      queue_.erase(queue_.begin());
      // Keeps progress running across packages: after a finished one of 4000 bytes, 1000 bytes of
      // the next are reported as 5000.
      doneBefore_ += entry.size;
      received_ = 0;
      resumeChecked_ = false;
      continue;
    }
    if (end == FetchEnd::Again) {
      // Asked again at once only while the file grows past where it had been; a reply cut at
      // the same point again (a server that ignores Range) counts as a retry of this update.
      if (received_ > furthest_) {
        furthest_ = received_;
        continue;
      }
      // Example: a reply is cut at 6000 of 10000, the next one starts from zero and is cut at 6000
      // again. 6000 is not beyond furthest_, so a retry is used up.
      if (++retries_ > kMaxRetries) {
        GiveUp();
        return;
      }
      continue;
    }
    return;  // failed or aborted: the stall timer (or the user) decides
  }
  if (!abort_) {
    // Switched off before DownloadDone, so no stall is raised once the transfers are over.
    stallTimerOn_ = false;
    {
      std::lock_guard lock(runMu_);
      // The last package is complete now; a later cancel must not delete it as a partial file.
      currentPartial_.clear();
    }
    sink_.DownloadDone();
  }
}

// stopped_ is set under the lock before reporting, so a stall handled afterwards returns early and
// does not report a second error.
void U_HttpDown::GiveUp() {
  {
    std::lock_guard lock(runMu_);
    if (cancelled_ || stopped_) return;
    stopped_ = true;
    stallTimerOn_ = false;
  }
  sink_.DownloadError(kErrNetwork, {});
}

bool U_HttpDown::RoomFor(const PackageEntry& entry) const {
  auto free = options_.freeBytes ? options_.freeBytes(options_.downloadFolder) : plat::FreeBytes(options_.downloadFolder);
  if (!free) return true;  // unknown: a write that finds no room still ends it
  const uint64_t rest = entry.size > received_ ? entry.size - received_ : 0;
  // The first comparison protects the unsigned subtraction in the second. With 300 bytes to go and
  // a reserve of 100, 450 free bytes suffice (150 remain) and 350 do not (50 remain).
  return *free >= rest && *free - rest >= options_.freeSpaceReserve;
}

// Deletes the partial file to give its space back and resets the resume state. The error is
// reported only if the job was not already ended.
void U_HttpDown::NoRoom(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  received_ = 0;
  resumeChecked_ = false;
  {
    std::lock_guard lock(runMu_);
    currentPartial_.clear();
    if (cancelled_ || stopped_) return;
    stopped_ = true;
    stallTimerOn_ = false;
  }
  sink_.DownloadError(kErrCreateFile, path.string());
}

namespace {

// State of one request, shared by the libcurl callbacks and Fetch. It lives on Fetch's stack, so
// the handle has to be cleaned up before Fetch returns.
struct Transfer {
  U_HttpDown* self = nullptr;
  const PackageEntry* entry = nullptr;
  int fd = -1;
  long status = 0;
  std::string contentRange;
  // length counts only while this is set, which tells a missing Content-Length from a length of 0.
  bool hasLength = false;
  uint64_t length = 0;
  bool decided = false;
  bool refused = false;      // status or size not acceptable
  bool restartZero = false;  // the file was started again from zero
  uint64_t gotThisRequest = 0;
  std::function<bool(const char*, size_t)> write;
};

size_t HeaderCb(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl's header data has no terminating zero, so it is copied before it is parsed.
  std::string line(data, n);
  // A status line opens a new reply, for example after an interim 100, so the headers of the
  // previous one are dropped.
  if (line.rfind("HTTP/", 0) == 0) {
    t->contentRange.clear();
    t->hasLength = false;
    unsigned code = 0;
    if (std::sscanf(line.c_str(), "HTTP/%*s %u", &code) == 1) t->status = static_cast<long>(code);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = plat::ToLowerAscii(plat::Trim(line.substr(0, colon)));
  std::string value = plat::Trim(line.substr(colon + 1));
  if (name == "content-range") t->contentRange = value;
  if (name == "content-length") {
    unsigned long long v = 0;
    char tail = 0;
    // The extra %c catches trailing characters: "5000" converts one item and is accepted, "5000x"
    // converts two and is not.
    if (std::sscanf(value.c_str(), "%llu%c", &v, &tail) == 1) {
      t->hasLength = true;
      t->length = v;
    }
  }
  return n;
}

size_t BodyCb(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->write(data, n) ? n : 0;
}

}  // namespace

// Asks once for the rest of a package. Complete means the file has its full size, Again that the
// connection ended after bringing data, and Failed leaves the next attempt to the stall timer
// unless the job has been stopped.
U_HttpDown::FetchEnd U_HttpDown::Fetch(const PackageEntry& entry, const std::filesystem::path& path) {
  std::string url = PackageUrl(entry.name);
  if (url.empty()) return FetchEnd::Failed;
  // No O_TRUNC, because the file may hold the part to be continued.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    stallTimerOn_ = false;
    stopped_ = true;
    sink_.DownloadError(kErrCreateFile, path.string());
    return FetchEnd::Failed;
  }
  CURL* c = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (c == nullptr || m == nullptr) {
    if (c) curl_easy_cleanup(c);
    if (m) curl_multi_cleanup(m);
    ::close(fd);
    if (retries_ > kMaxRetries) sink_.DownloadError(kErrNetwork, {});
    return FetchEnd::Failed;
  }
  Transfer t;
  t.fd = fd;
  t.entry = &entry;
  // The offset this request asks for; received_ may be set back to 0 while the reply is judged.
  const uint64_t startAt = received_;
  // Checks the reply once, before its first byte is written: 206 must continue exactly where the
  // file ends; 200 (a server that ignores Range) starts the file again from zero. Either way the
  // package must have the size the list gives.
  auto decide = [&]() -> bool {
    t.decided = true;
    if (t.status == 206 && startAt > 0) {
      // For startAt 3000 and a size of 10000 only "bytes 3000-9999/10000" passes; the end is
      // inclusive, hence b + 1.
      uint64_t a = 0, b = 0, total = 0;
      if (!ParseContentRange(t.contentRange, a, b, total) || a != startAt || total != entry.size ||
          b + 1 != entry.size) {
        if (::ftruncate(fd, 0) == 0) received_ = 0;
        t.refused = true;
        return false;
      }
      return true;
    }
    if (t.status == 200) {
      if (!t.hasLength || t.length != entry.size) {
        t.refused = true;
        return false;
      }
      if (received_ > 0) {
        if (::ftruncate(fd, 0) != 0) return false;
        received_ = 0;
        t.restartZero = true;
      }
      return true;
    }
    t.refused = true;
    return false;
  };
  t.write = [&](const char* data, size_t n) -> bool {
    if (!t.decided && !decide()) return false;
    if (t.refused) return false;
    uint64_t at = received_;
    // More bytes than the list gives are refused before any of the excess is written.
    if (at + n > entry.size) {
      t.refused = true;
      return false;
    }
    size_t off = 0;
    while (off < n) {
      // pwrite may take only part of the chunk, so the loop goes on with the rest at its own
      // offset.
      ssize_t w = ::pwrite(fd, data + off, n - off, static_cast<off_t>(at + off));
      if (w <= 0) {
        if (w < 0 && plat::IsNoSpace(errno)) {
          noRoom_ = true;  // no room: see NoRoom
          abort_ = true;
          return false;
        }
        // Another failing write counts as a stall: see Worker.
        writeFailed_ = true;
        abort_ = true;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    // Moves only after the whole chunk is written; after a failure halfway the next request
    // fetches the chunk again and overwrites it.
    received_ = at + n;
    t.gotThisRequest += n;
    stallSeconds_ = 0;
    sink_.DownloadProgress(entry.size, doneBefore_ + received_);
    while (pause_ && !abort_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !abort_;
  };

  CommonOptions(c, "BKHTTPDOWN");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, BodyCb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  std::string range;
  if (startAt > 0) {
    range = "Range: bytes=" + std::to_string(startAt) + "-";
    headers = curl_slist_append(headers, range.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_multi_add_handle(m, c);

  int running = 1;
  CURLcode result = CURLE_OK;
  // The multi interface returns control after at most about 50 ms of waiting, so abort_ and pause_
  // are noticed even when the server sends nothing.
  while (running > 0) {
    if (abort_) break;
    if (pause_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  (void)result;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  curl_multi_remove_handle(m, c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  curl_multi_cleanup(m);
  if (!t.decided && !abort_ && t.status != 0) decide();  // a reply without a body

  struct stat st {};
  bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);

  // Comes before the abort check, because a full disk sets abort_ as well and would otherwise be
  // taken for an ordinary abort.
  if (noRoom_.exchange(false)) return FetchEnd::NoRoom;
  if (abort_) return FetchEnd::Aborted;
  // No reply, a 404 or another unusable status says nothing about the bytes on disk, so the file
  // is kept for the next attempt.
  if (t.status == 0 || t.status == 404 || (t.refused && t.status != 200 && t.status != 206)) {
    if (retries_ > kMaxRetries) sink_.DownloadError(kErrNotFound, {});
    return FetchEnd::Failed;
  }
  if (t.refused) {
    // A size that does not match the list: nothing of this reply is kept.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    received_ = 0;
    return FetchEnd::Failed;
  }
  // Both the counted bytes and the real file size have to match the list before the package counts
  // as complete.
  if (received_ == entry.size && sized && static_cast<uint64_t>(st.st_size) == entry.size) return FetchEnd::Complete;
  // The connection ended early: ask for the rest at once when this request brought something.
  return t.gotThisRequest > 0 ? FetchEnd::Again : FetchEnd::Failed;
}

}  // namespace uplift
