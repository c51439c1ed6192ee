#pragma once
// The home page without a display: the summary texts, the server usage answer and its bar.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vaultory {

// Texts of the four summary fields from the job database's summary (GetBackupInfo).
std::string JobsText(const std::string& jobs);        // "3_2": count and scheduled jobs
std::string LastBackupText(const std::string& last);  // run type, "_", 17-digit time
std::string RestoreText(const std::string& restore);  // "0_" and a 17-digit time
std::string NextBackupText(const std::string& next);  // "", "Hhhmm" or "Dyyyymmddhhmm"

// Sizes in hundredths of a GB, exact on 64 bits. nullopt when the text is not a number >= 0.
std::optional<int64_t> ParseHundredths(const std::string& text);
std::string FormatHundredths(int64_t hundredths);  // "10.50"

struct Usage {
  int64_t capacity = 0;   // hundredths of a GB
  int64_t total = 0;      // backed up, the permanent part included, at most the capacity
  int64_t permanent = 0;  // at most the total
  double ordinaryFraction = 0;
  double permanentFraction = 0;
  std::string sizesText;     // control 1047
  std::string capacityText;  // control 1048
};

// The usage answer (fields at "_", the capacity in the second) with the local total and
// permanent sizes in GB. nullopt when the answer has fewer than four fields or no capacity: the
// page then keeps what it shows.
std::optional<Usage> ParseUsage(const std::string& answer, const std::string& localTotalGb,
                                const std::string& localPermanentGb);

// The cached value "LASTUSINGSPACE": the user ID, "_", the whole answer.
std::string LastUsingSpaceValue(const std::string& userId, const std::string& answer);
// The answer's fields of a cached value; the user ID is taken whole even when it holds "_".
std::vector<std::string> LastUsingSpaceFields(const std::string& value, const std::string& userId);

// The usage bar: 561 pixels from x 21 at y 370, 20 high.
struct BarPiece {
  unsigned picture = 0;
  int x = 0;
  int width = 0;  // the picture is stretched to this width
  bool operator==(const BarPiece&) const = default;
};
inline constexpr int kBarX = 21, kBarY = 370, kBarWidth = 561, kBarHeight = 20;
std::vector<BarPiece> UsageBar(double permanentFraction, double ordinaryFraction);

// Splits at a separator, skipping empty pieces.
std::vector<std::string> SplitSkippingEmpty(const std::string& text, char separator);

}  // namespace vaultory
