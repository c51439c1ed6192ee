#pragma once
// The details web page's address: the web host is a setting (with its scheme), the user ID is
// percent-encoded into the query.
#include <string>

namespace vaultory {

inline constexpr const char* kWebHostSetting = "Vaultory.WebHost";
inline constexpr const char* kDefaultWebHost = "https://www.vaultory.co.kr";
inline constexpr const char* kDetailsTitle = "Vaultory - 상세정보";

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string PercentEncode(const std::string& text);
// host: "https://name[:port]" or "http://..."; a host without a scheme gets https.
std::string DetailsAddress(const std::string& host, const std::string& userId);
// The address from the setting.
std::string DetailsAddress(const std::string& userId);

}  // namespace vaultory
