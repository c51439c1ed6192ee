/*
 * Builds the update list's address, downloads the list into memory with curl, and compares
 * versions. HttpGetText drives one blocking transfer: Collect gathers the body, CancelProgress
 * lets another thread stop it through an atomic flag, and the text is then normalised.
 * ParseUpdateXml works on text already fetched and leaves the choice of package to uplift. The
 * functions share no state, so a caller chains them itself.
 */
#include "DataBackup/Steward/host/UpdateCheck.h"

#include <curl/curl.h>

#include <cstdlib>

#include "DataBackup/Uplift/UpdateList.h"
#include "platform/curl_cloexec.h"
#include "platform/text.h"

namespace steward {

std::string UpdateListAddress(std::string_view host) {
  return "http://" + std::string(host) + "/BKUpdate/update.xml";
}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Returning less than was offered makes curl end the transfer with a write error, so an
  // oversized body is reported as a failure and never passed on cut short.
  if (out->size() + size * n > (16u << 20)) return 0;  // an update list is small
  out->append(data, size * n);
  return size * n;
}

int CancelProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;  // non-zero aborts
}

}  // namespace

std::string HttpGetText(const std::string& address, std::string* error, const std::atomic<bool>* cancel) {
  std::string url = address;
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    if (error) *error = "ERROR: unsupported address";
    return {};
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    if (error) *error = "ERROR: no HTTP client";
    return {};
  }
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, uplift::kListDeadlineMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  plat::CurlSocketsCloseOnExec(curl);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (cancel != nullptr) {
    // Curl calls the progress callback only once NOPROGRESS is 0. The flag must outlive the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CancelProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status >= 400) {
    if (error) *error = "ERROR: " + std::string(rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP status " + std::to_string(status));
    return {};
  }
  // Lines joined, each preceded by "\n".
  std::string joined;
  size_t pos = 0;
  // "a\r\nb\n" becomes "\na\nb": the final line end adds no empty line, while blank lines inside
  // the body stay.
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    joined += "\n" + line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (joined.find("utf-8") != std::string::npos || joined.find("UTF-8") != std::string::npos) return joined;
  // Text that cannot be decoded is returned with its bytes unchanged.
  return plat::AnsiToUtf8(joined).value_or(joined);
}

bool IsNewerVersion(std::string_view packageVersion, std::string_view installedVersion) {
  // Empty or non-numeric text reads as 0; equal versions are not newer.
  double installed = std::strtod(std::string(installedVersion).c_str(), nullptr);
  double package = std::strtod(std::string(packageVersion).c_str(), nullptr);
  return installed < package;
}

int ParseUpdateXml(std::string_view text, std::string_view installedVersion, std::string_view loginTypeId) {
  return uplift::NewerPackages(text, installedVersion, loginTypeId).empty() ? 0 : 1;
}

}  // namespace steward
