/*
 * Formats the home page's summary fields and works out the server usage and its bar. ParseUsage
 * reads the capacity from the server's answer and the sizes from local figures, all in integer
 * hundredths of a GB, and derives the two fractions that UsageBar turns into picture pieces. The
 * LastUsingSpace pair writes and reads the cached answer under its user ID. Malformed input leads
 * to an empty result or a fallback text.
 */
#include "DataBackup/Vaultory/model/HomeModel.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/text.h"

namespace vaultory {

// Because empty pieces vanish, later fields move up: "a__b" gives two pieces, with "b" at index 1.
// The loop ends because start becomes size + 1 after the last piece.
std::vector<std::string> SplitSkippingEmpty(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// Empty text does not count as digits.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string JobsText(const std::string& jobs) {
  if (jobs.empty()) return {};
  auto parts = SplitSkippingEmpty(jobs, '_');
  // A missing count reads as 0; "3_2" gives three jobs, two of them scheduled.
  int count = parts.size() > 0 ? std::atoi(parts[0].c_str()) : 0;
  int scheduled = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 0;
  std::string text = plat::Format("%d개의 작업 ", count);
  if (scheduled != 0) text += plat::Format("(스케쥴 작업 : %d개)", scheduled);
  return text;
}

std::string LastBackupText(const std::string& last) {
  // 19 is the type character, "_" and 17 digits. Only the length is checked; substr(2) then drops
  // the first two characters.
  if (last.size() != 19) return "백업된 정보가 없습니다.";
  const std::string t = last.substr(2);
  return plat::Format("%s-%s-%s %s:%s (%s 백업)", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(8, 2),
                      t.substr(10, 2), last[0] == '0' ? "스케쥴" : "수동");
}

std::string RestoreText(const std::string& restore) {
  if (restore.size() != 19) return "백업된 정보가 없습니다.";
  const std::string t = restore.substr(2);
  return plat::Format("%s년 %s월 %s일 이후의 데이타를 복원할 수 있습니다.", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2));
}

std::string NextBackupText(const std::string& next) {
  if (next.empty()) return "예약된 스케쥴 백업이 없습니다.";
  if (next[0] == 'H' && next.size() == 5 && AllDigits(next.substr(1))) {
    int hours = std::atoi(next.substr(1, 2).c_str()), minutes = std::atoi(next.substr(3, 2).c_str());
    // "H0230" gives "주기 ( 2시간 30분 )" and a zero part is left out, so "H0000" would leave empty
    // brackets and returns nothing instead.
    if (hours == 0 && minutes == 0) return {};
    std::string text = "주기 ( ";
    if (hours != 0) text += plat::Format("%d시간 ", hours);
    if (minutes != 0) text += plat::Format("%d분 ", minutes);
    return text + ")";
  }
  // "D" and twelve digits: "D202403051430" gives "2024-03-05 14:30".
  if (next[0] == 'D' && next.size() == 13 && AllDigits(next.substr(1))) {
    return plat::Format("%s-%s-%s %s:%s", next.substr(1, 4), next.substr(5, 2), next.substr(7, 2), next.substr(9, 2),
                        next.substr(11, 2));
  }
  return {};
}

std::optional<int64_t> ParseHundredths(const std::string& text) {
  std::string t = plat::Trim(text);
  size_t dot = t.find('.');
  std::string whole = t.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  // Digits only, so signs and exponents are refused. One side of the point may be empty: ".5"
  // gives 50 and "7." gives 700.
  if ((!whole.empty() && !AllDigits(whole)) || (!frac.empty() && !AllDigits(frac))) return std::nullopt;
  // Cut two places after the decimal point; at most 15 digits of whole GB keep this in 64 bits.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  // Leading zeros are already gone, so they do not count towards the limit, and stoll cannot
  // overflow.
  if (whole.size() > 15) return std::nullopt;
  int64_t value = whole.empty() ? 0 : std::stoll(whole);
  // Padding before cutting makes "5" into 50 hundredths, while "129" becomes 12: further places
  // are cut, not rounded.
  frac = (frac + "00").substr(0, 2);
  return value * 100 + std::stoll(frac);
}

// Expects a value of at least 0; 1005 prints as "10.05".
std::string FormatHundredths(int64_t hundredths) {
  return plat::Format("%lld.%02lld", static_cast<long long>(hundredths / 100), static_cast<long long>(hundredths % 100));
}

std::optional<Usage> ParseUsage(const std::string& answer, const std::string& localTotalGb,
                                const std::string& localPermanentGb) {
  auto fields = SplitSkippingEmpty(answer, '_');
  if (fields.size() < 4) return std::nullopt;
  auto capacity = ParseHundredths(fields[1]);
  if (!capacity) return std::nullopt;
  Usage u;
  u.capacity = *capacity;
  // An unreadable local size counts as 0. The caps keep permanent <= total <= capacity, so the
  // difference below is never negative and the fractions add up to at most 1.
  u.total = std::min(ParseHundredths(localTotalGb).value_or(0), u.capacity);
  u.permanent = std::min(ParseHundredths(localPermanentGb).value_or(0), u.total);
  // A capacity of 0 is accepted; both fractions then stay 0 instead of dividing by zero.
  if (u.capacity > 0) {
    u.ordinaryFraction = static_cast<double>(u.total - u.permanent) / static_cast<double>(u.capacity);
    u.permanentFraction = static_cast<double>(u.permanent) / static_cast<double>(u.capacity);
  }
  if (u.ordinaryFraction == 0) u.sizesText.clear();
  else if (u.permanentFraction == 0) u.sizesText = "백업용량 = " + FormatHundredths(u.total) + "GB";
  else
    u.sizesText = "영구백업 = " + FormatHundredths(u.permanent) + "GB / 백업용량 = " + FormatHundredths(u.total) + "GB";
  u.capacityText = "전체용량 = " + FormatHundredths(u.capacity) + "GB";
  return u;
}

std::string LastUsingSpaceValue(const std::string& userId, const std::string& answer) { return userId + "_" + answer; }

std::vector<std::string> LastUsingSpaceFields(const std::string& value, const std::string& userId) {
  const std::string prefix = userId + "_";
  // A value cached for another user gives no fields. Cutting the whole prefix off before splitting
  // keeps an ID such as "a_b" from shifting them.
  if (userId.empty() || value.compare(0, prefix.size(), prefix) != 0) return {};
  return SplitSkippingEmpty(value.substr(prefix.size()), '_');
}

std::vector<BarPiece> UsageBar(double permanentFraction, double ordinaryFraction) {
  // NaN and infinity become 0, because casting them to int below would be undefined.
  auto clamp01 = [](double f) { return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0; };
  double p = clamp01(permanentFraction), o = clamp01(ordinaryFraction);
  // When the two overlap, the permanent part keeps its width and the ordinary part gives way.
  if (p + o > 1.0) o = 1.0 - p;
  std::vector<BarPiece> pieces;
  int x = kBarX + 2;
  if (p > 0) {
    // Fractions 0.5 and 0.25: 280 - 2 = 278 pixels from x 23, then 140 - 4 = 136 pixels from x 301
    // and the end cap at 437. The minimum of 1 keeps a tiny share visible.
    int wp = std::max(1, static_cast<int>(p * kBarWidth) - 2);
    pieces.push_back({166, kBarX, 2});
    pieces.push_back({165, x, wp});
    x += wp;
  }
  if (o > 0) {
    int wo = std::max(1, static_cast<int>(o * kBarWidth) - 4);
    // Keep the end cap inside the bar.
    wo = std::max(1, std::min(wo, kBarX + kBarWidth - 2 - x));
    // The ordinary part needs its own start cap only when no permanent part has drawn one.
    if (p == 0) pieces.push_back({160, kBarX, 2});
    pieces.push_back({159, x, wo});
    pieces.push_back({161, x + wo, 2});
  }
  return pieces;
}

}  // namespace vaultory
