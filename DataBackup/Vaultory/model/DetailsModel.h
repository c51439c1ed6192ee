#pragma once
// The details web page's address: the web host is a setting (with its scheme), the user ID is
// percent-encoded into the query.
#include <string>

namespace vaultory {

inline constexpr const char* kWebHostSetting = "Vaultory.WebHost";
inline constexpr const char* kDefaultWebHost = "https://www.vaultory.co.kr";
inline constexpr const char* kDetailsTitle = "Vaultory - 상세정보";
// How long the host may take to answer before the window says the page does not come (ms).
inline constexpr const char* kWebTimeoutSetting = "Vaultory.WebTimeoutMs";
inline constexpr int kDefaultWebTimeoutMs = 15000;
// What the window shows in place of a page that could not be loaded.
inline constexpr const char* kDetailsFailed = "상세정보 페이지를 열 수 없습니다.";
inline constexpr const char* kDetailsFailedHint = "인터넷 연결을 확인한 후 다시 시도하세요.";
inline constexpr const char* kDetailsNoAnswer = "서버가 응답하지 않습니다.";

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string PercentEncode(const std::string& text);
// host: "https://name[:port]" or "http://..."; a host without a scheme gets https.
std::string DetailsAddress(const std::string& host, const std::string& userId);
// The address from the setting.
std::string DetailsAddress(const std::string& userId);
// The time limit from the setting (the default when it is not a positive number).
int DetailsTimeoutMs();

}  // namespace vaultory
