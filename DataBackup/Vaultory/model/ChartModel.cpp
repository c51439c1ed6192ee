/*
 * Turns cached usage strings and database rows into the values and labels the status charts draw,
 * without keeping any state. ParseGroupSizes makes the donut's sectors from a capacity its caller
 * passes in, a figure CapacityGb can read from the cached usage. MakeDays, FoldDailySizes and the
 * Summary functions shape per-day and per-job rows, and share Num to cut fixed positions out of
 * yyyyMMddHHmm text.
 */
#include "DataBackup/Vaultory/model/ChartModel.h"

#include <cmath>
#include <cstdlib>

#include "platform/text.h"

namespace vaultory {

namespace {

// Empty pieces are kept, so a field's index stays its position, and an empty string gives one
// empty piece. sep must not be empty, or at would never advance.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + sep.size();
  }
}

// Text too short for the wanted part gives 0 rather than an exception from substr.
int Num(const std::string& s, size_t from, size_t n) {
  return s.size() >= from + n ? std::atoi(s.substr(from, n).c_str()) : 0;
}

}  // namespace

double CapacityGb(const std::string& lastUsingSpace) {
  auto parts = Split(lastUsingSpace, "_");
  if (parts.size() >= 3) {
    char* end = nullptr;
    double v = std::strtod(parts[2].c_str(), &end);
    // end still at the start means no number was read; that, zero and negatives all fall back to
    // the assumed capacity.
    if (end != parts[2].c_str() && v > 0) return v;
  }
  return kAssumedCapacityGb;
}

std::string CapacityText(const std::string& lastUsingSpace) {
  auto parts = Split(lastUsingSpace, "_");
  return parts.size() >= 3 ? plat::Format("%s GB", parts[2]) : std::string("45 GB");
}

std::vector<ChartGroup> ParseGroupSizes(const std::string& value, double capacityGb) {
  std::vector<ChartGroup> out;
  if (value.empty()) return out;
  double used = 0;
  for (const std::string& group : Split(value, "*@")) {
    auto f = Split(group, "#^");
    // The agent closes each group with the separator too: an empty last field is no field.
    if (f.size() == 4 && f[3].empty()) f.pop_back();
    // "Docs#^1500000000#^2#^" splits into four fields, loses the empty last one and becomes "Docs
    // [1.50 GB]" with gb 1.5 and kind 2. Any other field count drops the group.
    if (f.size() != 3) continue;
    // Sizes are 64-bit counts of bytes.
    double gb = static_cast<double>(std::strtoll(f[1].c_str(), nullptr, 10)) / 1e9;
    std::string shown = plat::Format("%.02f", gb);
    // The size is read back from its two-decimal text, so the sector and the sum of used space
    // match the labels.
    ChartGroup g{plat::Format("%s [%s GB]", f[0], shown), std::strtod(shown.c_str(), nullptr), std::atoi(f[2].c_str())};
    used += g.gb;
    out.push_back(g);
  }
  // With no readable group the result stays empty, rather than a chart of free space alone.
  if (out.empty()) return out;
  // Free is the capacity the hole shows (the cached usage, else 45 GB) less the groups, so the
  // sectors agree with the hole's figure.
  double free = std::max(0.0, capacityGb - used);
  out.push_back({plat::Format("%s [%0.2f GB]", std::string("Free"), free), free, -1});
  return out;
}

// Whole MB in integers: a double product loses the last unit (6,000,000,000 bytes gave 6899).
double ShownMb(int64_t bytes) {
  // Multiplying by 115 and dividing by 100,000,000 equals / 1,000,000 × 1.15. Taking quotient and
  // remainder apart keeps the product from overflowing: 250,000,000 gives 2 × 115 + 57 = 287.
  return static_cast<double>(bytes / 100000000 * 115 + bytes % 100000000 * 115 / 100000000);
}

std::vector<ChartDay> MakeDays(const std::vector<VaultorySync::CVaultorySync::DayCount>& counts) {
  std::vector<ChartDay> out;
  for (const auto& c : counts) {
    ChartDay d;
    d.day = c.day;
    d.failures = c.failures;
    d.successes = c.details - c.failures;
    d.mb = ShownMb(c.zipBytes);
    // Num drops leading zeros, so "20240305" is labelled "3.5".
    d.label = plat::Format("%d.%d", Num(c.day, 4, 2), Num(c.day, 6, 2));
    out.push_back(d);
  }
  return out;
}

// Only neighbouring rows are merged, so rows must arrive grouped by job and in time order; a job
// that reappears later starts a second summary, and last is simply the time of the latest row
// merged.
std::vector<JobSummary> FoldDailySizes(const std::vector<VaultorySync::CVaultorySync::DaySize>& rows) {
  std::vector<JobSummary> out;
  for (const auto& r : rows) {
    if (!out.empty() && out.back().JobSeq == r.JobSeq) {
      out.back().days += 1;
      out.back().bytes += r.zipBytes;
      out.back().last = r.Time;
    } else {
      out.push_back({r.JobSeq, r.JobName, r.zipBytes, 1, r.Time, r.Time});
    }
  }
  return out;
}

std::string SummaryTime(const std::string& t) {
  // Missing parts print as zeros: "20240305" gives "2024-03-05 00:00".
  return plat::Format("%04d-%02d-%02d %02d:%02d", Num(t, 0, 4), Num(t, 4, 2), Num(t, 6, 2), Num(t, 8, 2),
                      Num(t, 10, 2));
}

std::string SummarySize(int64_t bytes) {
  return plat::Format("%.02fM", static_cast<double>(bytes) / 1000000.0 * 1.15);
}

std::string DayTitle(const std::string& day, bool failures) {
  return plat::Format("%04d년 %02d월 %02d일 %s", Num(day, 0, 4), Num(day, 4, 2), Num(day, 6, 2),
                      std::string(failures ? "백업실패 상세정보" : "백업성공 상세정보"));
}

}  // namespace vaultory
