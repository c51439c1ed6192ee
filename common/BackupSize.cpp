/*
 * Scales a byte count in one function, which the whole-number and text forms share.
 */
#include "common/BackupSize.h"

#include <fmt/format.h>

namespace vo {

double BackupSizeMegabytes(int64_t bytes) { return double(bytes) * kBackupSizeFactor / kBytesPerMegabyte; }

int64_t BackupSizeWholeMegabytes(int64_t bytes) { return int64_t(BackupSizeMegabytes(bytes)); }

// Rounds where the whole form truncates: 1739130 bytes give "2.00M" here, but 1 there.
std::string FormatBackupSizeM(int64_t bytes) { return fmt::format("{:.2f}M", BackupSizeMegabytes(bytes)); }

}  // namespace vo
