#pragma once
// Job and run-log synchronisation to the backup server: the rows of BACKUP_JOB and
// BACKUP_JOB_DETAIL newer than the server's mark, and one daily-log row per run and job.
#include <cstdint>
#include <vector>

#include "DataBackup/Steward/session/AgentSession.h"

namespace steward {

inline constexpr size_t kSyncChunk = 100;  // rows per send

// The daily-log row of one (run, job) group: Success = count - Fail (at least 0); Result 1 when
// no detail failed, else the run's Result.
SyncDailyLogRow MakeDailyLogRow(std::string_view userId, int32_t JobSeq, int32_t count, int32_t fail, int64_t zipSize,
                                std::string_view runTime, int32_t runType, int32_t runResult,
                                std::string_view lastDt, int32_t startSeq);

// Splits rows into lists of at most kSyncChunk.
template <typename Row>
std::vector<std::vector<Row>> Chunks(const std::vector<Row>& rows) {
  std::vector<std::vector<Row>> out;
  for (size_t i = 0; i < rows.size(); i += kSyncChunk)
    out.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + kSyncChunk)));
  return out;
}

}  // namespace steward
