#pragma once
// Work-alike of Get/WritePrivateProfileString for Update.ini: sections and keys compare
// case-insensitively; a missing file, section or key yields the default. Files are UTF-8 with
// CR LF line ends; writes are atomic.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat::profile {

std::string GetString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::string_view defaultValue = "");
// GetPrivateProfileInt: leading digits (with sign) of the value, else the default.
int GetInt(const std::filesystem::path& file, std::string_view section, std::string_view key, int defaultValue);

// False, writing nothing, when section, key or value holds CR, LF or NUL, or section holds ']',
// or key holds '=' or starts with '[' or ';'.
bool WriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value);
bool DeleteKey(const std::filesystem::path& file, std::string_view section, std::string_view key);
bool DeleteSection(const std::filesystem::path& file, std::string_view section);

std::vector<std::string> SectionNames(const std::filesystem::path& file);
std::vector<std::string> KeyNames(const std::filesystem::path& file, std::string_view section);

}  // namespace plat::profile
