#pragma once
// Blob storage client over the Azure Blob REST API (Shared Key, libcurl).
//
// The shape is that of a property/action library: create a handle with an event procedure,
// set properties by number, run actions by number, read properties back, and read the text of
// the last error. Listings and transfer progress arrive as numbered events. `Blob` wraps a
// handle and turns events into virtual calls.
//
// One handle is used by one thread at a time; handles are independent of each other. A handle
// destroyed leaves its connection to the thread that destroyed it, for the next handle made there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Property numbers for InAzure_Blob_Set / InAzure_Blob_Get.
enum InAzureProperty : int {
  kAzPropAccessKey = 1,         // account key, Base64 (write only)
  kAzPropAccount = 3,           // account name
  kAzPropDelimiter = 5,         // delimiter of a blob listing
  kAzPropContainer = 26,        // container of blob actions
  kAzPropLocalFile = 43,        // file to send (put) or to write (get)
  kAzPropMarker = 45,           // listing marker: read after each page, set to fetch the next
  kAzPropOverwrite = 50,        // "1": a get replaces an existing local file
  kAzPropContainerPrefix = 54,  // prefix of a container listing
  // Beyond the numbers above:
  kAzPropEndpoint = 100,        // "" = https://<account>.blob.core.windows.net; or a base URL,
                                // path-style for an emulator: http://127.0.0.1:10000/<account>
  kAzPropBlobPrefix = 101,      // prefix of a blob listing
  kAzPropMaxResults = 102,      // page size of listings; 0 = the service's
  kAzPropBlockSize = 103,       // bytes per block of a block upload
  kAzPropSinglePutLimit = 104,  // files up to this size go up in one request
  kAzPropConnectTimeout = 105,  // seconds to connect
  kAzPropStallTimeout = 106,    // seconds without progress before a request is abandoned
  kAzPropStatusCode = 107,      // read only: HTTP status of the last request (0 = none)
  kAzPropErrorCode = 108,       // read only: the service's error code of the last failure
  kAzPropBlobSize = 109,        // read only: bytes of the last put or get
};

// Action numbers for InAzure_Blob_Do.
enum InAzureAction : int {
  kAzDoPutBlob = 6,          // argument: blob name; sends the local file
  kAzDoCreateContainer = 8,  // creates the container; one that exists already counts as done
  kAzDoDeleteBlob = 10,      // argument: blob name
  kAzDoGetBlob = 13,         // argument: blob name; writes the local file
  kAzDoListBlobs = 20,       // one page of the container; events 1 and 2, then the marker
  kAzDoListContainers = 22,  // one page of containers with the prefix; event 4, then the marker
};

// Event numbers, counting from 1. Numbers above 10000 are diagnostics (see Blob::FireOther).
enum InAzureEventId : int {
  kAzEvBlobList = 1,       // a blob of a listing
  kAzEvBlobPrefix = 2,     // a folder (prefix up to the delimiter) of a listing
  kAzEvContainerList = 4,  // a container of a listing
  kAzEvTransfer = 15,      // transfer progress
  kAzEvOther = 16,         // base of the diagnostic events
  kAzEvRequest = 10001,    // a request ended: text = "METHOD resource -> status"
};

// Fields of an event; the pointers live until the event procedure returns.
struct InAzureEvent {
  const char* name = "";          // blob, prefix or container name (UTF-8)
  int64_t size = 0;               // blob size
  const char* lastModified = "";  // as the service gives it
  const char* etag = "";
  const char* contentType = "";
  int direction = 0;              // transfer: 0 upload, 1 download
  int64_t bytesTransferred = 0;   // transfer: bytes so far
  int64_t bytesTotal = 0;         // transfer: bytes in all
  int percent = 0;                // transfer: 0-100; 100 only once the action has succeeded
  int code = 0;                   // diagnostics: HTTP status
  const char* text = "";          // diagnostics
};

struct InAzureBlob;
using InAzureHandle = InAzureBlob*;
// Event procedure: user pointer, event number, fields. Return 0.
using InAzureEventProc = int (*)(void* user, int eventId, const InAzureEvent& ev);

// All functions return 0 on success and a non-zero error number otherwise; the text of the
// failure is then InAzure_Blob_GetLastError.
InAzureHandle InAzure_Blob_Create(InAzureEventProc proc, void* user);
int InAzure_Blob_Set(InAzureHandle h, int property, int index, std::string_view value);
int InAzure_Blob_Get(InAzureHandle h, int property, int index, std::string& value);
int InAzure_Blob_Do(InAzureHandle h, int action, const std::vector<std::string>& args);
std::string InAzure_Blob_GetLastError(InAzureHandle h);
void InAzure_Blob_Destroy(InAzureHandle h);

// Error numbers.
enum InAzureError : int {
  kAzOk = 0,
  kAzErrBadHandle = 101,
  kAzErrBadProperty = 102,  // unknown number, or read of a write-only property
  kAzErrBadValue = 103,     // the value was refused
  kAzErrBadAction = 104,
  kAzErrBadArgument = 105,  // missing or invalid blob name
  kAzErrNotReady = 106,     // account, key or container not set
  kAzErrLocalFile = 107,    // the local file cannot be read or written
  kAzErrTransport = 108,    // connection failed, cut or stalled
  kAzErrService = 109,      // the service answered with an error status
  kAzErrProtocol = 110,     // an answer that cannot be understood
};

// Wraps one handle; the library's events become the virtual calls below.
class Blob {
 public:
  Blob();
  virtual ~Blob();
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  int Set(int property, std::string_view value, int index = 0);
  int Set(int property, int64_t value, int index = 0);
  std::string Get(int property, int index = 0);
  int Do(int action, const std::vector<std::string>& args = {});
  std::string GetLastError() const;

 protected:
  virtual int FireBlobList(const InAzureEvent& ev) { return 0; }       // 1
  virtual int FireBlobPrefix(const InAzureEvent& ev) { return 0; }     // 2
  virtual int FireContainerList(const InAzureEvent& ev) { return 0; }  // 4
  virtual int FireTransfer(const InAzureEvent& ev) { return 0; }       // 15
  virtual int FireOther(int number, const InAzureEvent& ev) { return 0; }  // 16: number = id - 10000

 private:
  static int Dispatch(void* user, int eventId, const InAzureEvent& ev);
  InAzureHandle handle_;
};

namespace cloudblob {

// Pieces of the request signing, exposed for tests and for tools that sign requests themselves.
std::string Base64Encode(std::string_view bytes);
// Lenient about the unused bits of the last group; nullopt-like empty result with ok=false on bad input.
bool Base64Decode(std::string_view text, std::string& out);
std::string HmacSha256(std::string_view key, std::string_view data);
// Percent-encodes everything but unreserved characters (and '/' when keepSlash).
std::string UrlEncode(std::string_view text, bool keepSlash);
// RFC 1123 date of now (or of the given time) in GMT, as x-ms-date wants it.
std::string HttpDate(int64_t unixSeconds = -1);

// One request to sign. Header names in any case; values as sent.
struct SignInput {
  std::string method;
  std::string account;
  std::string urlPath;  // the encoded path of the URL, e.g. "/acct/cont/a%20b" (path-style)
  std::vector<std::pair<std::string, std::string>> query;    // names and raw (decoded) values
  std::vector<std::pair<std::string, std::string>> headers;  // Content-*, Range, x-ms-*
};
std::string StringToSign(const SignInput& in);
// "SharedKey <account>:<signature>"
std::string AuthorizationHeader(const SignInput& in, std::string_view decodedKey);

// The service version sent in x-ms-version.
inline constexpr const char* kServiceVersion = "2021-08-06";

}  // namespace cloudblob
