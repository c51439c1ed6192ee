#pragma once
// The status charts without a display: the donut's groups of server space, the bars of ten days,
// the daily sizes, the click-through lists.
#include <cstdint>
#include <string>
#include <vector>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"

namespace vaultory {

inline constexpr double kAssumedCapacityGb = 45.0;

struct ChartGroup {
  std::string label;
  double gb = 0;
  int kind = -1;  // -1 the free part
};
// The capacity in GB from "LASTUSINGSPACE" (its third "_" part), else 45.
double CapacityGb(const std::string& lastUsingSpace);
// The hole's text: "%s GB" of the third part, else "45 GB".
std::string CapacityText(const std::string& lastUsingSpace);
// "GroupTotSize" (groups "name#^bytes#^kind", each as the agent writes it with a closing "#^",
// joined by "*@") and the free part, never below 0.
std::vector<ChartGroup> ParseGroupSizes(const std::string& value, double capacityGb);

struct ChartDay {
  std::string day;  // yyyyMMdd
  int successes = 0, failures = 0;
  double mb = 0;      // whole MB of the day's archives × 1.15
  std::string label;  // "M.D"
};
std::vector<ChartDay> MakeDays(const std::vector<VaultorySync::CVaultorySync::DayCount>& counts);
// Whole MB as the charts show sizes: bytes / 1,000,000 × 1.15.
double ShownMb(int64_t bytes);

struct JobSummary {
  int JobSeq = 0;
  std::string JobName;
  int64_t bytes = 0;
  int days = 0;
  std::string first, last;
};
std::vector<JobSummary> FoldDailySizes(const std::vector<VaultorySync::CVaultorySync::DaySize>& rows);
// "%04d-%02d-%02d %02d:%02d" of a run time.
std::string SummaryTime(const std::string& time);
// "%.02fM" of the total.
std::string SummarySize(int64_t bytes);
// The day list's title: "%04d년 %02d월 %02d일 백업실패 상세정보" (or 성공).
std::string DayTitle(const std::string& day, bool failures);

}  // namespace vaultory
