/*
 * Wraps the blob library so that each operation checks the container name, loads the account
 * settings, sets the request's properties and then runs one or more requests. Listings come back
 * through the Fire callbacks into members, so a method clears its list before the request and
 * reads it afterwards. That shared state ties an object to one operation at a time, which is why
 * bulk deletion gives each worker an object of its own. Failures found before the library is
 * reached are kept in ownError_ and take precedence over the library's text.
 */
#include "DataBackup/Steward/QVAzure.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/FileLog.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace {

// The storage account's shared key as shipped; the setting overrides it.
constexpr const char* kShippedAccountKey =
    "Tz4mVq8LrXp2Yc9KdHs6Wn1QfBj7Ug3ZaEo5Ni0RlMy8Cv2Xb4Sk6Jt1Pe9Gw3Dh7Fu5Aq0Ir2Ox6Lz8Ym4K+/==";

// "d-" + the base name, trimmed; container names are lower case, so "UserA" and "usera" meet.
std::string ContainerName(const std::string& base) { return "d-" + plat::ToLowerAscii(plat::Trim(base)); }

// The service's rule for container names; empty when the name keeps it, else what it breaks.
std::string ContainerNameProblem(const std::string& name) {
  const char* rule =
      " (a container name is 3 to 63 characters of ASCII lower-case letters, digits and '-', with no "
      "'-' at either end or twice in a row)";
  // The "d-" prefix counts: an empty base gives 2 characters and is refused, and a base of 61
  // gives 63, the longest accepted.
  if (name.size() < 3 || name.size() > 63) return "the user ID makes a container name of the wrong length" + std::string(rule);
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return "the user ID holds a character that a container name cannot" + std::string(rule);
  // The start needs no test of its own because the name begins with "d-"; a base of "-x" gives
  // "d--x" and is caught as a double '-'.
  if (name.back() == '-' || name.find("--") != std::string::npos)
    return "the user ID puts '-' where a container name cannot have it" + std::string(rule);
  return {};
}

}  // namespace

std::string QVAzure::GetLastError() const { return ownError_.empty() ? Blob::GetLastError() : ownError_; }

bool QVAzure::CheckContainer(const std::string& container) {
  std::string problem = ContainerNameProblem(container);
  if (problem.empty()) return true;
  ownError_ = "cannot use container \"" + container + "\": " + problem;
  LogLine("QVAzure " + ownError_);
  return false;
}

// Clears ownError_, so it has to come after CheckContainer and before SetLocalFile: a later call
// would wipe their message, and without it an old message would hide the library's newer one.
bool QVAzure::SetAccount() {
  ownError_.clear();
  if (Set(kAzPropAccount, plat::Setting(kCloudAccountNameSetting, "")) != 0) return false;
  if (Set(kAzPropAccessKey, plat::Setting(kCloudAccountKeySetting, kShippedAccountKey)) != 0) return false;
  if (Set(kAzPropEndpoint, plat::Setting(kCloudEndpointSetting, "")) != 0) return false;
  // Optional tuning: a value that is refused leaves the library's default.
  Set(kAzPropMaxResults, plat::Setting(kCloudListPageSizeSetting, "0"));
  Set(kAzPropConnectTimeout, plat::Setting(kCloudConnectTimeoutSetting, "30"));
  Set(kAzPropStallTimeout, plat::Setting(kCloudStallTimeoutSetting, "60"));
  return true;
}

// Local files come in Windows form ("C:\\...") and are mapped to the host here; host paths pass.
bool QVAzure::SetLocalFile(const std::string& path) {
  std::string host = path;
  if (plat::winpath::IsDrivePath(path)) {
    auto mapped = plat::winpath::ToHost(path);
    if (!mapped) {
      ownError_ = "the local path cannot be mapped: " + path;
      return false;
    }
    host = mapped->string();
  }
  return Set(kAzPropLocalFile, host) == 0;
}

std::vector<std::string> QVAzure::ListBlobs(const std::string& containerBase) {
  blobNames_.clear();
  if (!CheckContainer(ContainerName(containerBase)) || !SetAccount()) return {};
  if (Set(kAzPropContainer, ContainerName(containerBase)) != 0) return {};
  std::string previous;
  for (;;) {
    Set(kAzPropDelimiter, "/");
    // A failure ends the loop but keeps the names already gathered: if page three fails, the names
    // of pages one and two are still returned.
    if (Do(kAzDoListBlobs) != 0) break;
    std::string marker = Get(kAzPropMarker);
    // A marker that does not move would never end the loop.
    if (marker.empty() || marker == previous) break;
    Set(kAzPropMarker, marker);
    previous = marker;
  }
  return blobNames_;
}

bool QVAzure::ListBlobs(const std::string& containerBase, std::vector<std::string>& out) {
  out.clear();
  blobNames_.clear();
  if (!CheckContainer(ContainerName(containerBase)) || !SetAccount()) return false;
  if (Set(kAzPropContainer, ContainerName(containerBase)) != 0) return false;
  std::string previous;
  for (;;) {
    Set(kAzPropDelimiter, "/");
    if (Do(kAzDoListBlobs) != 0) {
      if (GetLastError().find("ContainerNotFound") != std::string::npos) break;  // nothing stored yet
      return false;
    }
    std::string marker = Get(kAzPropMarker);
    if (marker.empty()) break;
    // A repeated marker means the remaining pages cannot be reached, so the listing counts as
    // failed; out was cleared at the start and stays empty.
    if (marker == previous) return false;
    Set(kAzPropMarker, marker);
    previous = marker;
  }
  out = blobNames_;
  return true;
}

int QVAzure::UploadFile(const std::string& containerBase, const std::string& localFile, const std::string& blobName,
                        int64_t key, QVAzureWindow window) {
  LogLine("QVAzure UploadFile");
  direction_ = 0;
  window_ = std::move(window);
  key_ = key;
  text_ = localFile;
  const std::string container = ContainerName(containerBase);
  if (!CheckContainer(container) || !SetAccount()) return 0;

  containerNames_.clear();
  Set(kAzPropContainerPrefix, container);
  // The result is not checked: after a failed listing the name is simply not found below and
  // creation is tried.
  Do(kAzDoListContainers);
  if (Set(kAzPropContainer, container) != 0) return 0;
  // The listing goes by prefix, so "d-user" can also bring "d-user2"; only an exact match counts
  // as existing.
  if (std::find(containerNames_.begin(), containerNames_.end(), container) == containerNames_.end()) {
    // A failed creation is only logged; the upload itself decides the result.
    int rc = Do(kAzDoCreateContainer);
    LogLine(plat::Format("CreateContainer::%d,Error:%s", rc, Blob::GetLastError()));
  }
  if (!SetLocalFile(localFile)) return 0;
  return Do(kAzDoPutBlob, {blobName}) == 0 ? 1 : 0;
}

// Takes the local path from text_, which DownloadFile sets first. Each attempt starts with
// SetAccount, so after two failures the error reported is the second one's.
int QVAzure::DownloadOnce(const std::string& container, const std::string& blobName) {
  if (!SetAccount()) return 0;
  if (Set(kAzPropContainer, container) != 0) return 0;
  if (Set(kAzPropOverwrite, "1") != 0) return 0;
  if (!SetLocalFile(text_)) return 0;
  return Do(kAzDoGetBlob, {blobName}) == 0 ? 1 : 0;
}

int QVAzure::DownloadFile(const std::string& containerBase, const std::string& blobName, const std::string& localFile,
                          int64_t key, QVAzureWindow window) {
  direction_ = 1;
  window_ = std::move(window);
  key_ = key;
  text_ = localFile;
  const std::string container = ContainerName(containerBase);
  if (!CheckContainer(container)) return 0;
  if (DownloadOnce(container, blobName)) return 1;
  LogLine("DownloadFile Retry");
  return DownloadOnce(container, blobName);
}

int QVAzure::DeleteBlob(const std::string& containerBase, const std::string& blobName) {
  if (!CheckContainer(ContainerName(containerBase)) || !SetAccount()) return 0;
  if (Set(kAzPropContainer, ContainerName(containerBase)) != 0) return 0;
  return Do(kAzDoDeleteBlob, {blobName}) == 0 ? 1 : 0;
}

// The container must already be set on this object. A non-empty answer does not by itself mean the
// blob was kept; callers pass it to BlobDeleteDone.
std::string QVAzure::DeleteSettled(const std::string& container, const std::string& blobName) {
  if (Do(kAzDoDeleteBlob, {blobName}) == 0) return {};
  std::string error = GetLastError();
  if (error.empty()) error = "the blob was not deleted";
  if (BlobDeleteDone(error)) return error;  // gone before this request
  // The store may have deleted it and the answer been lost: a listing from its name says.
  std::string lookupError;
  // Only a failed lookup is repeated; the first listing that succeeds settles the question.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // While lookup_ is set, FireBlobList compares names instead of collecting them, so it is
    // cleared right after the request.
    lookup_ = blobName;
    found_ = false;
    Set(kAzPropContainer, container);
    Set(kAzPropBlobPrefix, blobName);
    Set(kAzPropMarker, "");
    Set(kAzPropMaxResults, "1");  // the name itself sorts first among those it begins
    const int rc = Do(kAzDoListBlobs);
    lookup_.clear();
    Set(kAzPropBlobPrefix, "");
    // Still listed means the deletion failed, and its original error is returned rather than
    // anything from the lookup.
    if (rc == 0) return found_ ? error : std::string();
    lookupError = GetLastError();
    if (lookupError.find("ContainerNotFound") != std::string::npos) return {};
  }
  return error + "; whether it is gone is unknown: " + lookupError;
}

std::vector<std::string> QVAzure::DeleteBlobs(const std::string& containerBase, const std::vector<std::string>& names,
                                              size_t inFlight) {
  std::vector<std::vector<std::string>> chains;
  chains.reserve(names.size());
  // Chains of one name keep the deletions independent, and guarantee the single entry that front()
  // takes below.
  for (const auto& n : names) chains.push_back({n});
  std::vector<std::string> errors;
  errors.reserve(names.size());
  for (auto& e : DeleteBlobChains(containerBase, chains, inFlight)) errors.push_back(std::move(e.front()));
  return errors;
}

// An unfinished chain is either queued once in ready or held by one worker, so its names never
// overlap in flight. For {a,b} and {x}, two workers take a and x; if a is kept, b is marked as not
// tried and open falls from 2 to 1, then x brings it to 0 and the workers leave.
std::vector<std::vector<std::string>> QVAzure::DeleteBlobChains(const std::string& containerBase,
                                                                const std::vector<std::vector<std::string>>& chains,
                                                                size_t inFlight) {
  std::vector<std::vector<std::string>> errors(chains.size());
  std::deque<size_t> ready;  // chains whose next name may go now
  std::vector<size_t> done(chains.size(), 0);
  size_t open = 0;  // chains not yet finished
  for (size_t c = 0; c < chains.size(); ++c) {
    errors[c].resize(chains[c].size());
    if (!chains[c].empty()) {
      ready.push_back(c);
      ++open;
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  auto work = [&] {
    QVAzure cloud;
    const std::string container = ContainerName(containerBase);
    const bool usable =
        cloud.CheckContainer(container) && cloud.SetAccount() && cloud.Set(kAzPropContainer, container) == 0;
    std::string notReady;
    // A worker that could not be set up still takes chains and records this text, so their entries
    // are not left empty, which would read as deleted.
    if (!usable) {
      notReady = cloud.GetLastError();
      if (notReady.empty()) notReady = "the cloud account is not set";
    }
    std::unique_lock lock(mu);
    for (;;) {
      // An empty queue alone does not end a worker, since a chain in flight may be put back; only
      // open == 0 does.
      cv.wait(lock, [&] { return !ready.empty() || open == 0; });
      if (ready.empty()) return;
      const size_t c = ready.front();
      ready.pop_front();
      const size_t i = done[c];
      // The lock is dropped for the request, otherwise the deletions would run one after another.
      lock.unlock();
      std::string error = usable ? cloud.DeleteSettled(container, chains[c][i]) : notReady;
      lock.lock();
      // Judged before the move below, which may leave error empty and so looking like a success.
      const bool gone = BlobDeleteDone(error);
      errors[c][i] = std::move(error);
      done[c] = i + 1;
      if (gone && done[c] < chains[c].size()) {
        ready.push_back(c);
      } else {
        for (size_t k = i + 1; k < chains[c].size(); ++k)
          errors[c][k] = "not tried: " + chains[c][i] + " before it in its chain was kept";
        if (--open == 0) cv.notify_all();
      }
      cv.notify_one();
    }
  };
  // Zero inFlight counts as 1, and more workers than non-empty chains would have nothing to do: 3
  // chains with 16 allowed give 3 workers, no chains give 0.
  const size_t workers = std::min(std::max<size_t>(inFlight, 1), open);
  if (workers <= 1) {
    if (workers == 1) work();
    return errors;
  }
  {
    // The jthreads join when this block closes, so errors is complete before it is returned.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  }
  return errors;
}

bool BlobDeleteDone(const std::string& error) {
  return error.empty() || error.find("specified blob does not exist") != std::string::npos;
}

int QVAzure::FireBlobList(const InAzureEvent& ev) {
  std::string name = ev.name;
  if (!lookup_.empty()) {
    // The prefix listing may return a longer name that merely begins with the one sought, so only
    // equality counts.
    found_ = found_ || name == lookup_;
    return 0;
  }
  if (name.find("syn") != std::string::npos) blobNames_.push_back(std::move(name));
  return 0;
}

int QVAzure::FireContainerList(const InAzureEvent& ev) {
  containerNames_.emplace_back(ev.name);
  return 0;
}

int QVAzure::FireTransfer(const InAzureEvent& ev) {
  // Zero percent is not reported, and an empty window is skipped because calling an empty
  // std::function throws.
  if (ev.percent > 0 && window_) {
    window_(direction_ == 0 ? kUploadProgress : kDownloadProgress, static_cast<uint64_t>(ev.percent), key_);
  }
  return 0;
}
