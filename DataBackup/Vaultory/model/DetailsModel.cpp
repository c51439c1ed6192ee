/*
 * Builds the address of the details page and reads the time limit for loading it. The one-argument
 * DetailsAddress takes the host from the settings and hands it to the two-argument form, which
 * normalises it and adds the encoded user ID.
 */
#include "DataBackup/Vaultory/model/DetailsModel.h"

#include <cctype>
#include <cstdlib>

#include "platform/registry.h"
#include "platform/text.h"

namespace vaultory {

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // c is unsigned, so bytes above 127 are valid for isalnum and c >> 4 stays within the hex
    // table.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string DetailsAddress(const std::string& host, const std::string& userId) {
  std::string base = plat::Trim(host);
  if (base.empty()) base = kDefaultWebHost;
  std::string lower = plat::ToLowerAscii(base);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/user/info.asp?userId=" + PercentEncode(userId) + "&logType=1";
}

std::string DetailsAddress(const std::string& userId) {
  return DetailsAddress(plat::Setting(kWebHostSetting, kDefaultWebHost), userId);
}

int DetailsTimeoutMs() {
  std::string text = plat::Setting(kWebTimeoutSetting, "");
  long ms = std::strtol(text.c_str(), nullptr, 10);
  // Empty or non-numeric text reads as 0 and takes the default, as does anything above ten
  // minutes.
  return ms > 0 && ms <= 600000 ? static_cast<int>(ms) : kDefaultWebTimeoutMs;
}

}  // namespace vaultory
