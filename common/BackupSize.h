#pragma once
// How a backup size is shown to the user. The agent's chart and the console's lists and charts
// show the same day with the same figure: the stored size times the reporting factor (the same
// factor the server's usage figures and the storage quota carry), in megabytes of 1,000,000 bytes.
#include <cstdint>
#include <string>

namespace vo {

inline constexpr double kBackupSizeFactor = 1.15;
inline constexpr double kBytesPerMegabyte = 1000000.0;

// bytes x 1.15 / 1,000,000.
double BackupSizeMegabytes(int64_t bytes);
// The whole part of BackupSizeMegabytes (the console's day totals).
int64_t BackupSizeWholeMegabytes(int64_t bytes);
// "%.02fM" of BackupSizeMegabytes ("12.06M").
std::string FormatBackupSizeM(int64_t bytes);

}  // namespace vo
