// Blob service client: properties, actions and events over libcurl.
#include "libs/CloudBlob/CloudBlob.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/curl_cloexec.h"

using namespace cloudblob;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// PutBlob enlarges its blocks so that a large file stays within this count.
constexpr int64_t kMaxBlocks = 50000;
constexpr int64_t kMaxBlockSize = 4000 * kMiB;
// Answers that are not saved to a file are collected in memory, so OnWrite stops the transfer at
// these limits.
constexpr size_t kMaxAnswerBytes = 64 * kMiB;  // listings and error texts
constexpr size_t kMaxErrorBody = 1 * kMiB;

std::once_flag g_curlInit;

// Takes plain digits only, with no sign or space. The limit of 18 digits keeps the value below
// 10^18, which fits int64_t without an overflow check. On failure out keeps its old value, which
// ListBlobs relies on.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The account becomes the first label of the default host name in Base, so nothing but lower-case
// letters and digits may pass.
bool ValidAccount(std::string_view a) {
  if (a.size() < 3 || a.size() > 24) return false;
  return std::all_of(a.begin(), a.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// "a-b" passes; "-ab", "ab-" and "a--b" do not. The test of the previous character catches the
// double hyphen.
bool ValidContainer(std::string_view c) {
  if (c.size() < 3 || c.size() > 63) return false;
  if (c.front() == '-' || c.back() == '-') return false;
  for (size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
    if (ch == '-' && i > 0 && c[i - 1] == '-') return false;
  }
  return true;
}

// The length is counted in bytes. Dot segments are refused because they have a meaning of their
// own in a URL path: "a/../b" fails, while "a/..b" and the empty segment in "a//b" pass.
bool ValidBlobName(std::string_view n) {
  if (n.empty() || n.size() > 1024) return false;
  size_t start = 0;
  // With <= a name that ends in a slash gets one more round for its empty last segment; after the
  // last segment start is size + 1, which ends the loop.
  while (start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string_view::npos) end = n.size();
    std::string_view seg = n.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Keeps lastError to a single line when the service's message runs over several.
std::string FirstLine(std::string s) {
  auto p = s.find_first_of("\r\n");
  if (p != std::string::npos) s.resize(p);
  return s;
}

// A window of an open file, sent as one request body. pos counts from offset, not from the start
// of the file. The descriptor is borrowed; PutBlob's Fd closes it.
struct FileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t pos = 0;
  bool readFailed = false;
  int readErrno = 0;
};

// Only a view: the text must outlive the Send that uses it.
struct TextBody {
  std::string_view text;
  size_t pos = 0;
};

// What one request brought back. rc tells whether the transfer worked, status what the server
// said; both must be good before the body counts, which is what Check tests.
struct Answer {
  long status = 0;
  CURLcode rc = CURLE_OK;
  std::string curlError;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string text;       // body of an error, or of a listing
  int outFd = -1;         // success body goes here when set
  int64_t written = 0;
  bool writeFailed = false;
  int writeErrno = 0;
  bool tooLarge = false;
};

}  // namespace

// The state behind a handle: settings written by InAzure_Blob_Set, results of the last action, and
// one curl handle reused for each request. The progress fields and the curl handle belong to the
// action in progress, so a handle can run just one action at a time.
struct InAzureBlob {
  InAzureEventProc proc = nullptr;
  void* user = nullptr;

  std::string account;
  std::string key;  // decoded
  std::string delimiter;
  std::string container;
  std::string localFile;
  std::string marker;
  std::string containerPrefix;
  std::string endpoint;
  std::string blobPrefix;
  bool overwrite = false;
  int64_t maxResults = 0;
  int64_t blockSize = 8 * kMiB;
  // A file of exactly this size still goes up in one request; a larger one is cut into blocks.
  int64_t singlePutLimit = 32 * kMiB;
  int64_t connectTimeout = 30;
  int64_t stallTimeout = 60;

  long status = 0;
  std::string errorCode;
  int64_t blobSize = 0;
  std::string lastError;

  CURL* curl = nullptr;

  // Transfer progress of the running action.
  bool progressOn = false;
  // 0 is an upload, 1 a download; OnProgress picks its counters by this.
  int direction = 0;
  // Bytes sent by earlier blocks, since curl counts each request from zero.
  int64_t progressBase = 0;
  int64_t progressTotal = 0;
  int lastPercent = -1;

  // Hands the code back so that a caller can record the text and return in one statement.
  int Fail(int code, std::string text) {
    lastError = std::move(text);
    return code;
  }

  void Fire(int id, const InAzureEvent& ev) {
    if (proc) proc(user, id, ev);
  }

  // Reports a percentage only when it rises, so an event comes at most once a percent. 50 of 200
  // bytes gives 25; all 200 still give 99, because 100 is kept for the finished call, made once
  // the blob is in place. That call also works for an empty blob, where the total is 0.
  void FireProgress(int64_t done, int64_t total, bool finished) {
    int percent;
    if (finished) {
      percent = 100;
    } else {
      if (total <= 0) return;
      percent = static_cast<int>(std::min<int64_t>(99, done * 100 / total));
    }
    // When curl rewinds and sends a body again its count falls back; those lower values are
    // dropped here.
    if (percent <= lastPercent) return;
    lastPercent = percent;
    InAzureEvent ev;
    ev.direction = direction;
    ev.bytesTransferred = finished ? total : done;
    ev.bytesTotal = total;
    ev.percent = percent;
    Fire(kAzEvTransfer, ev);
  }

  // Scheme and host part, and the path prefix (path-style endpoints carry the account there).
  void Base(std::string& origin, std::string& pathPrefix) const {
    if (endpoint.empty()) {
      origin = "https://" + account + ".blob.core.windows.net";
      pathPrefix.clear();
      return;
    }
    // InAzure_Blob_Set takes a non-empty endpoint only with http or https in front, so the
    // separator is found and +3 lands on the host. An endpoint with the path /acct behind its host
    // gives the prefix "/acct".
    auto schemeEnd = endpoint.find("://");
    auto slash = endpoint.find('/', schemeEnd + 3);
    if (slash == std::string::npos) {
      origin = endpoint;
      pathPrefix.clear();
    } else {
      origin = endpoint.substr(0, slash);
      pathPrefix = endpoint.substr(slash);
      while (!pathPrefix.empty() && pathPrefix.back() == '/') pathPrefix.pop_back();
    }
  }

  std::string ContainerPath() const { return "/" + UrlEncode(container, false); }
  std::string BlobPath(const std::string& blob) const { return ContainerPath() + "/" + UrlEncode(blob, true); }

  // Sends one signed request. `path` is the encoded resource path below the endpoint.
  Answer Send(const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& query,
              std::vector<std::pair<std::string, std::string>> headers, FileBody* fileBody,
              TextBody* textBody, int outFd);

  int ServiceError(const Answer& a, const std::string& what);
  // Returns kAzOk, which is zero, or the error code, so callers can write "if (int rc =
  // Check(...)) return rc". Redirects are not followed, so a 3xx status counts as an error too.
  int Check(const Answer& a, const std::string& what) {
    if (a.rc == CURLE_OK && a.status >= 200 && a.status < 300) {
      errorCode.clear();
      return kAzOk;
    }
    return ServiceError(a, what);
  }

  int ListContainers();
  int ListBlobs();
  int CreateContainer();
  int PutBlob(const std::string& name);
  int GetBlob(const std::string& name);
  int DeleteBlob(const std::string& name);
};

namespace {

// Curl calls this once for each header line. The data is not zero-terminated, and a return other
// than the full size would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A new status line begins a new answer, for instance after an interim 100; headers of the
  // earlier one must not mix with it.
  if (line.rfind("HTTP/", 0) == 0) {
    a->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names may come in any case, and the lookups use lower case: "Content-Length: 42" is
    // stored as "content-length" with "42".
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    a->headers[name] = b == std::string::npos ? std::string() : value.substr(b);
  }
  return size * n;
}

struct WriteCtx {
  Answer* answer;
  CURL* curl;
};

// Sends the body where it belongs. The success body goes to outFd when one is set; an error body
// goes to text even then, so an error page does not end up in the downloaded file and ServiceError
// can parse it.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<WriteCtx*>(user);
  Answer* a = ctx->answer;
  size_t bytes = size * n;
  long status = 0;
  curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= 200 && status < 300;
  if (success && a->outFd >= 0) {
    size_t off = 0;
    while (off < bytes) {
      ssize_t w = ::write(a->outFd, data + off, bytes - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        a->writeFailed = true;
        a->writeErrno = errno;
        // Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR. The flags set
        // before the return tell ServiceError which cause it was.
        return 0;
      }
      // write may take part of the data; the loop goes on from there.
      off += static_cast<size_t>(w);
    }
    a->written += static_cast<int64_t>(bytes);
    return bytes;
  }
  size_t limit = success ? kMaxAnswerBytes : kMaxErrorBody;
  if (a->text.size() + bytes > limit) {
    a->tooLarge = true;
    return 0;
  }
  a->text.append(data, bytes);
  return bytes;
}

// Supplies the next piece of the window; 0 tells curl the body is complete. pread takes an
// absolute position, so the blocks of one file can share a descriptor without moving its file
// offset.
size_t OnReadFile(char* buf, size_t size, size_t n, void* user) {
  auto* b = static_cast<FileBody*>(user);
  int64_t want = std::min<int64_t>(static_cast<int64_t>(size * n), b->length - b->pos);
  if (want <= 0) return 0;
  for (;;) {
    ssize_t r = ::pread(b->fd, buf, static_cast<size_t>(want), b->offset + b->pos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A file that shrank or cannot be read must not end the body early.
      b->readFailed = true;
      // Zero stands for end of file before the promised length; PutBlob's localError turns it into
      // "the file became shorter".
      b->readErrno = r < 0 ? errno : 0;
      return CURL_READFUNC_ABORT;
    }
    b->pos += r;
    return static_cast<size_t>(r);
  }
}

// Curl rewinds the body when it must send a request again, for instance after a kept connection
// turned out to be closed. The offset counts from the start of the body, so for a block it is not
// a position in the file.
int OnSeekFile(void* user, curl_off_t offset, int origin) {
  auto* b = static_cast<FileBody*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > b->length) return CURL_SEEKFUNC_FAIL;
  b->pos = offset;
  return CURL_SEEKFUNC_OK;
}

size_t OnReadText(char* buf, size_t size, size_t n, void* user) {
  auto* b = static_cast<TextBody*>(user);
  size_t take = std::min(size * n, b->text.size() - b->pos);
  std::memcpy(buf, b->text.data() + b->pos, take);
  b->pos += take;
  return take;
}

int OnSeekText(void* user, curl_off_t offset, int origin) {
  auto* b = static_cast<TextBody*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > b->text.size()) return CURL_SEEKFUNC_FAIL;
  b->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Listings and the block list pass through here too, with progressOn off. An upload adds the
// earlier blocks: with 16 MiB done and 4 MiB of this block sent, 20 MiB is reported. A download
// reports nothing until its total is known. A return other than 0 would cancel the transfer.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* h = static_cast<InAzureBlob*>(user);
  if (!h->progressOn) return 0;
  if (h->direction == 0) {
    h->FireProgress(h->progressBase + ulnow, h->progressTotal, false);
  } else if (dltotal > 0) {
    // The body of an error answer is no part of the blob.
    long status = 0;
    curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) h->FireProgress(dlnow, dltotal, false);
  }
  return 0;
}

}  // namespace

// Builds the URL, signs the request, sets curl up from scratch, runs it and fires a request event,
// whatever the outcome. It does not judge the answer; callers pass it to Check. Only PUT carries a
// body, from fileBody, from textBody or empty. Query values and headers come in plain; the path
// comes already encoded.
Answer InAzureBlob::Send(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         std::vector<std::pair<std::string, std::string>> headers, FileBody* fileBody,
                         TextBody* textBody, int outFd) {
  Answer a;
  a.outFd = outFd;
  std::string origin, prefix;
  Base(origin, prefix);
  std::string urlPath = prefix + path;
  std::string url = origin + urlPath;
  for (size_t i = 0; i < query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + query[i].first + "=" + UrlEncode(query[i].second, false);
  }

  int64_t bodyLength = fileBody ? fileBody->length : textBody ? static_cast<int64_t>(textBody->text.size()) : 0;
  bool upload = method == "PUT";
  // Both headers are part of what is signed, so they must be in place before the list is copied
  // into sign.
  headers.emplace_back("x-ms-date", HttpDate());
  headers.emplace_back("x-ms-version", kServiceVersion);

  SignInput sign;
  sign.method = method;
  sign.account = account;
  sign.urlPath = urlPath;
  sign.query = query;
  sign.headers = headers;
  // Only the signature needs this entry. Curl writes the real Content-Length itself from
  // CURLOPT_INFILESIZE_LARGE, and the two must agree.
  if (upload) sign.headers.emplace_back("Content-Length", std::to_string(bodyLength));

  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, ("Authorization: " + AuthorizationHeader(sign, key)).c_str());
  // An empty value takes out curl's own "Expect: 100-continue", which could hold back an upload
  // while curl waits for the interim answer.
  list = curl_slist_append(list, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl;
  // Clears the options of the previous request, whose pointers led to locals that are gone by now,
  // but keeps the open connection for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this curl would tidy dot segments in the path, and the path sent could differ from the
  // one signed.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  plat::CurlSocketsCloseOnExec(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
  // Gives up when less than 1 byte a second arrives or leaves for stallTimeout seconds. There is
  // no limit on the total time, so a large blob may take as long as it keeps moving.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  WriteCtx wctx{&a, c};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &wctx);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  // Stands in for the body of a PUT without one, such as creating a container. It is declared out
  // here because curl reads it during the perform call, after the branch has ended.
  TextBody emptyBody;
  if (upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    if (fileBody) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnReadFile);
      curl_easy_setopt(c, CURLOPT_READDATA, fileBody);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeekFile);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, fileBody);
    } else {
      TextBody* tb = textBody ? textBody : &emptyBody;
      tb->pos = 0;
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnReadText);
      curl_easy_setopt(c, CURLOPT_READDATA, tb);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeekText);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, tb);
    }
  } else if (method == "HEAD") {
    // Tells curl that no body follows; it would otherwise wait for the length the headers
    // announce.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  a.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.rc != CURLE_OK) a.curlError = errbuf[0] ? errbuf : curl_easy_strerror(a.rc);
  // Curl uses the list without copying it, so it can go only after the perform call.
  curl_slist_free_all(list);
  // The buffer is a local, while the curl handle lives on.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  status = a.status;

  // The event's pointers lead to local strings and hold only during the callback; a receiver that
  // needs them later must copy them.
  InAzureEvent ev;
  std::string text = method + " " + urlPath + " -> " + std::to_string(a.status);
  ev.code = static_cast<int>(a.status);
  ev.text = text.c_str();
  Fire(kAzEvRequest, ev);
  return a;
}

// Turns a failed answer into lastError and a return code. The order matters: a failed local write
// also shows up in curl as a write error, so its flag is tested first, then transport errors, then
// the size limit. What is left is a refusal by the service.
int InAzureBlob::ServiceError(const Answer& a, const std::string& what) {
  if (a.writeFailed) {
    return Fail(kAzErrLocalFile, what + ": cannot write the local file: " + std::strerror(a.writeErrno));
  }
  if (a.rc != CURLE_OK && a.rc != CURLE_WRITE_ERROR) {
    errorCode.clear();
    return Fail(kAzErrTransport, what + ": transfer failed: " + a.curlError);
  }
  if (a.rc == CURLE_WRITE_ERROR && a.tooLarge) {
    return Fail(kAzErrProtocol, what + ": the answer is too large");
  }
  std::string code, message;
  // The header is preferred to the body's Code element, as it is there even when the body is empty
  // or is not XML.
  auto it = a.headers.find("x-ms-error-code");
  if (it != a.headers.end()) code = it->second;
  if (!a.text.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(a.text.data(), a.text.size())) {
      auto err = doc.child("Error");
      if (code.empty()) code = err.child_value("Code");
      message = FirstLine(err.child_value("Message"));
    }
  }
  errorCode = code;
  // Gives for instance "Get blob a.zip: BlobNotFound: The specified blob does not exist. (HTTP
  // 404)"; a missing part is left out along with its colon.
  std::string text = what + ": ";
  if (!code.empty()) text += code;
  if (!message.empty()) text += (code.empty() ? "" : ": ") + message;
  if (code.empty() && message.empty()) text += "the service answered";
  text += " (HTTP " + std::to_string(a.status) + ")";
  return Fail(kAzErrService, text);
}

// Fetches one page and fires an event for each container on it. The caller repeats the action
// until the marker property reads empty; the marker carries the position from one call to the
// next.
int InAzureBlob::ListContainers() {
  std::vector<std::pair<std::string, std::string>> q{{"comp", "list"}};
  if (!containerPrefix.empty()) q.emplace_back("prefix", containerPrefix);
  if (!marker.empty()) q.emplace_back("marker", marker);
  if (maxResults > 0) q.emplace_back("maxresults", std::to_string(maxResults));
  marker.clear();  // a failed page ends a marker loop
  Answer a = Send("GET", "/", q, {}, nullptr, nullptr, -1);
  if (int rc = Check(a, "List containers")) return rc;
  pugi::xml_document doc;
  // The whole page is parsed before the first event, so an answer that is not XML fires none.
  if (!doc.load_buffer(a.text.data(), a.text.size())) return Fail(kAzErrProtocol, "List containers: the answer is not XML");
  auto root = doc.child("EnumerationResults");
  for (auto c : root.child("Containers").children("Container")) {
    std::string name = c.child_value("Name");
    std::string modified = c.child("Properties").child_value("Last-Modified");
    std::string etag = c.child("Properties").child_value("Etag");
    InAzureEvent ev;
    ev.name = name.c_str();
    ev.lastModified = modified.c_str();
    ev.etag = etag.c_str();
    Fire(kAzEvContainerList, ev);
  }
  // A missing NextMarker gives an empty string, which marks the last page.
  marker = root.child_value("NextMarker");
  return kAzOk;
}

// Works page by page as ListContainers does. With a delimiter set, the service folds names that
// share a leading part into one BlobPrefix entry; prefixes and blobs are reported in the order of
// the answer.
int InAzureBlob::ListBlobs() {
  if (container.empty()) return Fail(kAzErrNotReady, "List blobs: no container set");
  std::vector<std::pair<std::string, std::string>> q{{"restype", "container"}, {"comp", "list"}};
  if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
  if (!blobPrefix.empty()) q.emplace_back("prefix", blobPrefix);
  if (!marker.empty()) q.emplace_back("marker", marker);
  if (maxResults > 0) q.emplace_back("maxresults", std::to_string(maxResults));
  // The query already holds its copy. If the request fails the marker stays empty, so a caller
  // looping on it stops.
  marker.clear();
  Answer a = Send("GET", ContainerPath(), q, {}, nullptr, nullptr, -1);
  if (int rc = Check(a, "List blobs")) return rc;
  pugi::xml_document doc;
  if (!doc.load_buffer(a.text.data(), a.text.size())) return Fail(kAzErrProtocol, "List blobs: the answer is not XML");
  auto root = doc.child("EnumerationResults");
  for (auto item : root.child("Blobs").children()) {
    std::string name = item.child_value("Name");
    InAzureEvent ev;
    ev.name = name.c_str();
    if (std::strcmp(item.name(), "BlobPrefix") == 0) {
      Fire(kAzEvBlobPrefix, ev);
      continue;
    }
    if (std::strcmp(item.name(), "Blob") != 0) continue;
    auto props = item.child("Properties");
    std::string modified = props.child_value("Last-Modified");
    std::string etag = props.child_value("Etag");
    std::string type = props.child_value("Content-Type");
    int64_t size = 0;
    // The result is not needed: a missing or malformed length leaves size at 0.
    ParseInt(props.child_value("Content-Length"), size);
    ev.size = size;
    ev.lastModified = modified.c_str();
    ev.etag = etag.c_str();
    ev.contentType = type.c_str();
    Fire(kAzEvBlobList, ev);
  }
  marker = root.child_value("NextMarker");
  return kAzOk;
}

// A container that is there already counts as success, so callers can create it before each use.
// The status property still reads 409 in that case.
int InAzureBlob::CreateContainer() {
  if (container.empty()) return Fail(kAzErrNotReady, "Create container: no container set");
  Answer a = Send("PUT", ContainerPath(), {{"restype", "container"}}, {}, nullptr, nullptr, -1);
  // 409 has other causes as well, such as a container still being deleted, so the error code
  // decides; the rest go on to Check.
  if (a.rc == CURLE_OK && a.status == 409) {
    auto it = a.headers.find("x-ms-error-code");
    bool exists = (it != a.headers.end() && it->second == "ContainerAlreadyExists") ||
                  a.text.find("<Code>ContainerAlreadyExists</Code>") != std::string::npos;
    if (exists) {
      errorCode.clear();
      return kAzOk;
    }
  }
  return Check(a, "Create container " + container);
}

namespace {
// Closes its descriptor on each way out of a function. Code that closes it earlier must set fd to
// -1, or the number would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
// The mode open() would give a new file: 0666 less the process's umask, read without
// changing it (umask() would race with other threads).
mode_t NewFileMode() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  // Used when the status file cannot be opened or has no Umask line; it gives 0644.
  unsigned mask = 022;
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
  }
  // A umask of 027 gives 0640.
  return static_cast<mode_t>(0666 & ~mask);
}
}  // namespace

// Uploads localFile as a block blob, in one request or as blocks that a final list joins. The blob
// takes its new content only when the one request or the list is accepted, so a failure among the
// blocks leaves an existing blob as it was.
int InAzureBlob::PutBlob(const std::string& name) {
  if (container.empty()) return Fail(kAzErrNotReady, "Put blob: no container set");
  if (localFile.empty()) return Fail(kAzErrNotReady, "Put blob: no local file set");
  Fd file;
  file.fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return Fail(kAzErrLocalFile, "Put blob: cannot open " + localFile + ": " + std::strerror(errno));
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that will be read.
  // Pipes and devices have no size to announce.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(kAzErrLocalFile, "Put blob: not a regular file: " + localFile);
  }
  // The length is fixed here: bytes appended during the upload are left out, and a file that
  // shrinks fails the upload through readFailed.
  const int64_t size = st.st_size;
  const std::string what = "Put blob " + name;
  const std::string path = BlobPath(name);
  auto localError = [&](const FileBody& b) {
    return Fail(kAzErrLocalFile, what + ": cannot read " + localFile + ": " +
                                     (b.readErrno ? std::strerror(b.readErrno) : "the file became shorter"));
  };

  progressOn = true;
  direction = 0;
  progressBase = 0;
  progressTotal = size;
  lastPercent = 0;  // 0 percent is never reported

  // An empty file also takes this way, as a request with a body of length 0.
  if (size <= singlePutLimit) {
    FileBody body{file.fd, 0, size};
    Answer a = Send("PUT", path, {}, {{"x-ms-blob-type", "BlockBlob"}}, &body, nullptr, -1);
    progressOn = false;
    // Must come before Check, which would report the aborted read as a transport error and hide
    // the local cause.
    if (body.readFailed) return localError(body);
    if (int rc = Check(a, what)) return rc;
  } else {
    // A block size set below 64 KiB is raised to it here, so the property may read back smaller
    // than what is used.
    int64_t block = std::clamp<int64_t>(blockSize, 64 * 1024, kMaxBlockSize);
    // Rounds up the size that fits the file into 50000 blocks. 8 MiB blocks reach about 390 GiB; a
    // file of 500 GiB needs 10737419 bytes a block.
    block = std::max(block, (size + kMaxBlocks - 1) / kMaxBlocks);
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    int index = 0;
    for (int64_t off = 0; off < size; off += block, ++index) {
      char raw[32];
      // The ids of one blob's blocks must be equally long. The zero-padded number makes each 16
      // characters, 24 once in Base64.
      std::snprintf(raw, sizeof raw, "block-%010d", index);
      std::string id = Base64Encode(raw);
      // The last block takes what is left: 35 MiB in 8 MiB blocks gives four full ones and one of
      // 3 MiB.
      FileBody body{file.fd, off, std::min(block, size - off)};
      progressBase = off;
      Answer a = Send("PUT", path, {{"comp", "block"}, {"blockid", id}}, {}, &body, nullptr, -1);
      if (body.readFailed) {
        progressOn = false;
        return localError(body);
      }
      if (int rc = Check(a, what + " (block " + std::to_string(index) + ")")) {
        progressOn = false;
        return rc;
      }
      list += "<Latest>" + id + "</Latest>";
    }
    list += "</BlockList>";
    // Switched off before the list is sent, or its few bytes would be counted as part of the file.
    progressOn = false;
    TextBody tb{list};
    Answer a = Send("PUT", path, {{"comp", "blocklist"}}, {{"Content-Type", "application/xml"}}, nullptr, &tb, -1);
    if (int rc = Check(a, what + " (block list)")) return rc;
  }
  blobSize = size;
  FireProgress(size, size, true);
  lastError.clear();
  return kAzOk;
}

// Downloads to localFile. The checks on the target come first, so an unwanted overwrite is refused
// before any request is sent.
int InAzureBlob::GetBlob(const std::string& name) {
  if (container.empty()) return Fail(kAzErrNotReady, "Get blob: no container set");
  if (localFile.empty()) return Fail(kAzErrNotReady, "Get blob: no local file set");
  const std::string what = "Get blob " + name;
  struct stat existing {};
  bool exists = ::stat(localFile.c_str(), &existing) == 0;
  if (exists && !overwrite) return Fail(kAzErrLocalFile, what + ": the local file exists: " + localFile);
  if (exists && !S_ISREG(existing.st_mode)) return Fail(kAzErrLocalFile, what + ": not a regular file: " + localFile);

  // The answer goes to a temporary file beside the target, which replaces the target only
  // once the whole blob has arrived.
  std::string temp = localFile + ".part-XXXXXX";
  Fd out;
  // mkostemp fills in the six X's in temp itself and creates the file readable by its owner only;
  // the mode is widened on the next step. Being in the target's folder lets rename replace the
  // target in one step.
  out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out.fd < 0) return Fail(kAzErrLocalFile, what + ": cannot create a file beside " + localFile + ": " + std::strerror(errno));
  ::fchmod(out.fd, exists ? (existing.st_mode & 07777) : NewFileMode());
  auto dropTemp = [&] { ::unlink(temp.c_str()); };

  progressOn = true;
  direction = 1;
  lastPercent = 0;
  Answer a = Send("GET", BlobPath(name), {}, {}, nullptr, nullptr, out.fd);
  progressOn = false;
  if (int rc = Check(a, what)) {
    dropTemp();
    return rc;
  }
  auto len = a.headers.find("content-length");
  int64_t expected = -1;
  // A body cut short must not replace the target. An answer without a Content-Length is refused as
  // well, as its completeness could not be proved.
  if (len == a.headers.end() || !ParseInt(len->second, expected) || expected != a.written) {
    dropTemp();
    return Fail(kAzErrTransport, what + ": the transfer ended early (" + std::to_string(a.written) + " bytes)");
  }
  // Some file systems report a failed write only at close, so the result is tested before the
  // rename.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    dropTemp();
    return Fail(kAzErrLocalFile, what + ": cannot write the local file: " + std::strerror(errno));
  }
  out.fd = -1;
  if (::rename(temp.c_str(), localFile.c_str()) != 0) {
    // Saved because the unlink in dropTemp may change errno.
    int e = errno;
    dropTemp();
    return Fail(kAzErrLocalFile, what + ": cannot replace " + localFile + ": " + std::strerror(e));
  }
  blobSize = a.written;
  FireProgress(a.written, a.written, true);
  lastError.clear();
  return kAzOk;
}

// A blob that is not there is an error here (404), unlike the lenient CreateContainer.
int InAzureBlob::DeleteBlob(const std::string& name) {
  if (container.empty()) return Fail(kAzErrNotReady, "Delete blob: no container set");
  Answer a = Send("DELETE", BlobPath(name), {}, {}, nullptr, nullptr, -1);
  if (int rc = Check(a, "Delete blob " + name)) return rc;
  lastError.clear();
  return kAzOk;
}

namespace {

// The transfer handle of the last handle destroyed on this thread, with its open connection: the
// next handle made on the thread takes it, so a series of operations keeps one connection.
// Connections are never shared between threads.
struct KeptTransfer {
  CURL* curl = nullptr;
  ~KeptTransfer() {
    if (curl) curl_easy_cleanup(curl);
  }
};
// At most one spare for each thread; it is cleaned up when the thread ends.
thread_local KeptTransfer t_kept;

}  // namespace

InAzureHandle InAzure_Blob_Create(InAzureEventProc proc, void* user) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The exchange empties the slot, so two handles alive on the same thread do not share a
  // transfer.
  CURL* c = std::exchange(t_kept.curl, nullptr);
  if (!c) c = curl_easy_init();
  if (!c) return nullptr;
  auto* h = new InAzureBlob;
  h->proc = proc;
  h->user = user;
  h->curl = c;
  return h;
}

// The connection stays with the thread that destroys the handle, whichever made it. A handle must
// not be destroyed inside its own event, because the running action still uses it.
void InAzure_Blob_Destroy(InAzureHandle h) {
  if (!h) return;
  if (t_kept.curl) {
    curl_easy_cleanup(h->curl);
  } else {
    t_kept.curl = h->curl;
  }
  // The decoded key is wiped before the memory goes back.
  std::fill(h->key.begin(), h->key.end(), '\0');
  delete h;
}

std::string InAzure_Blob_GetLastError(InAzureHandle h) { return h ? h->lastError : std::string("no handle"); }

// Each value comes as text and is checked before it is stored, so a refused one leaves the old
// setting in force. What is stored takes effect with the next action.
int InAzure_Blob_Set(InAzureHandle h, int property, int index, std::string_view value) {
  if (!h) return kAzErrBadHandle;
  auto refuse = [&](const char* what) { return h->Fail(kAzErrBadValue, std::string("invalid ") + what); };
  int64_t n = 0;
  switch (property) {
    case kAzPropAccessKey: {
      std::string decoded;
      if (!Base64Decode(value, decoded) || decoded.empty()) return refuse("account key");
      // The old key is overwritten in place before its string is replaced.
      std::fill(h->key.begin(), h->key.end(), '\0');
      h->key = std::move(decoded);
      return kAzOk;
    }
    case kAzPropAccount:
      if (!ValidAccount(value)) return refuse("account name");
      h->account = value;
      return kAzOk;
    case kAzPropDelimiter:
      h->delimiter = value;
      return kAzOk;
    case kAzPropContainer:
      if (!ValidContainer(value)) return refuse("container name");
      h->container = value;
      return kAzOk;
    case kAzPropLocalFile:
      // The path is later passed on as a C string, which would end at an embedded zero byte.
      if (value.empty() || value.find('\0') != std::string_view::npos) return refuse("local file");
      h->localFile = value;
      return kAzOk;
    case kAzPropMarker:
      h->marker = value;
      return kAzOk;
    case kAzPropOverwrite:
      if (value != "0" && value != "1") return refuse("overwrite flag");
      h->overwrite = value == "1";
      return kAzOk;
    case kAzPropContainerPrefix:
      h->containerPrefix = value;
      return kAzOk;
    case kAzPropEndpoint: {
      std::string v(value);
      while (!v.empty() && v.back() == '/') v.pop_back();
      // An empty endpoint is allowed and brings back the default host made from the account name.
      if (!v.empty() && v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) return refuse("endpoint");
      // These characters would start a query or fragment or break the URL, while Send appends its
      // own path and query.
      if (v.find_first_of("?# \r\n") != std::string::npos) return refuse("endpoint");
      h->endpoint = v;
      return kAzOk;
    }
    case kAzPropBlobPrefix:
      h->blobPrefix = value;
      return kAzOk;
    case kAzPropMaxResults:
      // 0 sends no maxresults and leaves the page size to the service.
      if (!ParseInt(value, n) || n > 5000) return refuse("page size");
      h->maxResults = n;
      return kAzOk;
    case kAzPropBlockSize:
      if (!ParseInt(value, n) || n < 1 || n > kMaxBlockSize) return refuse("block size");
      h->blockSize = n;
      return kAzOk;
    case kAzPropSinglePutLimit:
      // With 0 all files but empty ones go up in blocks.
      if (!ParseInt(value, n)) return refuse("single-put limit");
      h->singlePutLimit = n;
      return kAzOk;
    case kAzPropConnectTimeout:
      // Zero is refused because curl takes it as its own default here, and as no stall check at
      // all for the next property.
      if (!ParseInt(value, n) || n < 1 || n > 3600) return refuse("connect time-out");
      h->connectTimeout = n;
      return kAzOk;
    case kAzPropStallTimeout:
      if (!ParseInt(value, n) || n < 1 || n > 3600) return refuse("stall time-out");
      h->stallTimeout = n;
      return kAzOk;
    default:
      return h->Fail(kAzErrBadProperty, "unknown or read-only property " + std::to_string(property));
  }
}

// Reads settings and the last action's results. The account key has no case here, so asking for it
// is an unknown property. On failure value is left unchanged and lastError is set.
int InAzure_Blob_Get(InAzureHandle h, int property, int index, std::string& value) {
  if (!h) return kAzErrBadHandle;
  switch (property) {
    case kAzPropAccount: value = h->account; break;
    case kAzPropDelimiter: value = h->delimiter; break;
    case kAzPropContainer: value = h->container; break;
    case kAzPropLocalFile: value = h->localFile; break;
    case kAzPropMarker: value = h->marker; break;
    case kAzPropOverwrite: value = h->overwrite ? "1" : "0"; break;
    case kAzPropContainerPrefix: value = h->containerPrefix; break;
    case kAzPropEndpoint: value = h->endpoint; break;
    case kAzPropBlobPrefix: value = h->blobPrefix; break;
    case kAzPropMaxResults: value = std::to_string(h->maxResults); break;
    case kAzPropBlockSize: value = std::to_string(h->blockSize); break;
    case kAzPropSinglePutLimit: value = std::to_string(h->singlePutLimit); break;
    case kAzPropConnectTimeout: value = std::to_string(h->connectTimeout); break;
    case kAzPropStallTimeout: value = std::to_string(h->stallTimeout); break;
    case kAzPropStatusCode: value = std::to_string(h->status); break;
    case kAzPropErrorCode: value = h->errorCode; break;
    case kAzPropBlobSize: value = std::to_string(h->blobSize); break;
    default:
      return h->Fail(kAzErrBadProperty, "unknown or write-only property " + std::to_string(property));
  }
  return kAzOk;
}

// Clears the last error and status, then tests what the actions share: an account, a key and, for
// those on a blob, a usable name in args[0]. The container is tested by the actions that need one.
int InAzure_Blob_Do(InAzureHandle h, int action, const std::vector<std::string>& args) {
  if (!h) return kAzErrBadHandle;
  h->lastError.clear();
  h->status = 0;
  if (h->account.empty() || h->key.empty()) return h->Fail(kAzErrNotReady, "the account name and key are not set");
  auto blobArg = [&](std::string& name) -> int {
    if (args.empty() || !ValidBlobName(args[0])) return h->Fail(kAzErrBadArgument, "invalid blob name");
    name = args[0];
    return kAzOk;
  };
  std::string name;
  switch (action) {
    case kAzDoListContainers: return h->ListContainers();
    case kAzDoListBlobs: return h->ListBlobs();
    case kAzDoCreateContainer: return h->CreateContainer();
    case kAzDoPutBlob:
      if (int rc = blobArg(name)) return rc;
      return h->PutBlob(name);
    case kAzDoGetBlob:
      if (int rc = blobArg(name)) return rc;
      return h->GetBlob(name);
    case kAzDoDeleteBlob:
      if (int rc = blobArg(name)) return rc;
      return h->DeleteBlob(name);
    default:
      return h->Fail(kAzErrBadAction, "unknown action " + std::to_string(action));
  }
}

// ---- Blob ----

Blob::Blob() : handle_(InAzure_Blob_Create(&Blob::Dispatch, this)) {}

Blob::~Blob() { InAzure_Blob_Destroy(handle_); }

int Blob::Set(int property, std::string_view value, int index) { return InAzure_Blob_Set(handle_, property, index, value); }

int Blob::Set(int property, int64_t value, int index) {
  return InAzure_Blob_Set(handle_, property, index, std::to_string(value));
}

// A failed read gives an empty string, the same as an empty setting; GetLastError tells them
// apart.
std::string Blob::Get(int property, int index) {
  std::string v;
  InAzure_Blob_Get(handle_, property, index, v);
  return v;
}

int Blob::Do(int action, const std::vector<std::string>& args) { return InAzure_Blob_Do(handle_, action, args); }

std::string Blob::GetLastError() const { return InAzure_Blob_GetLastError(handle_); }

// The C-style callback given to the handle at construction: user is the Blob itself, and the event
// goes on to its handler.
int Blob::Dispatch(void* user, int eventId, const InAzureEvent& ev) {
  auto* self = static_cast<Blob*>(user);
  // Ids above 10000 are passed on less that offset, so 10001 arrives as 1.
  if (eventId > 10000) return self->FireOther(eventId - 10000, ev);
  switch (eventId) {
    case kAzEvBlobList: return self->FireBlobList(ev);
    case kAzEvBlobPrefix: return self->FireBlobPrefix(ev);
    case kAzEvContainerList: return self->FireContainerList(ev);
    case kAzEvTransfer: return self->FireTransfer(ev);
    default: return 0;
  }
}
