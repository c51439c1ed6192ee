#pragma once
// The agent's own update check: fetch update.xml from the update host, find a package newer than
// the installed version. The host window starts the updater.
#include <atomic>
#include <string>
#include <string_view>

namespace steward {

// Setting: the update host ("name" or "name:port"); empty: [IP] Ip of Update.ini, as the updater
// takes it.
inline constexpr const char* kUpdateHostSetting = "UpdateHost";

// "http://<host>/BKUpdate/update.xml".
std::string UpdateListAddress(std::string_view host);

// GET of an address (http:// put in front when it has no scheme). The body, each line preceded by
// "\n", as UTF-8 when it names "utf-8", else decoded from the ANSI code page; "" on any error
// (then *error says why). The whole request ends after uplift::kListDeadlineMs, and at once when
// `cancel` is set.
std::string HttpGetText(const std::string& address, std::string* error = nullptr,
                        const std::atomic<bool>* cancel = nullptr);

// The installed version read as a number is below the package's.
bool IsNewerVersion(std::string_view packageVersion, std::string_view installedVersion);

// 1 when the list offers a package newer than the installed one that the updater would take
// (the updater's own reader decides: uplift::NewerPackages, with [LOGIN_TYPE] Id); 0 otherwise,
// also for a list that does not load.
int ParseUpdateXml(std::string_view text, std::string_view installedVersion, std::string_view loginTypeId = {});

}  // namespace steward
