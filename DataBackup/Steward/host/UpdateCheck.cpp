#include "DataBackup/Steward/host/UpdateCheck.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <cstdlib>

#include "platform/text.h"

namespace steward {

std::string UpdateListAddress(std::string_view host) {
  return "http://" + std::string(host) + "/BKUpdate/update.xml";
}

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > (16u << 20)) return 0;  // an update list is small
  out->append(data, size * n);
  return size * n;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The name without folder and extension.
std::string FileTitle(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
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
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (cancel != nullptr) {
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
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    joined += "\n" + line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (joined.find("utf-8") != std::string::npos || joined.find("UTF-8") != std::string::npos) return joined;
  return plat::AnsiToUtf8(joined).value_or(joined);
}

bool IsNewerVersion(std::string_view packageVersion, std::string_view installedVersion) {
  double installed = std::strtod(std::string(installedVersion).c_str(), nullptr);
  double package = std::strtod(std::string(packageVersion).c_str(), nullptr);
  return installed < package;
}

int ParseUpdateXml(std::string_view text, std::string_view installedVersion) {
  std::string t = Trim(text);
  pugi::xml_document doc;
  if (!doc.load_string(t.c_str())) {
    if (t.empty() || !doc.load_string(t.c_str() + 1)) return 0;
  }
  pugi::xml_node first = doc.document_element().first_child();
  for (pugi::xml_node node : first.children()) {
    if (node.type() != pugi::node_element) continue;
    if (std::string_view(node.attribute("Down").value()) != "1") continue;
    std::string version = FileTitle(node.attribute("Name").value());
    if (!AllDigits(version)) continue;
    if (IsNewerVersion(version, installedVersion)) return 1;
  }
  return 0;
}

}  // namespace steward
