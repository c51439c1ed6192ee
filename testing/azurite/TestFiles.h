#pragma once
// Files and memory figures shared by the blob client's tests and its benchmark.
#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

void WriteFile(const std::filesystem::path& p, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& p);
// `size` bytes of seeded pseudo-random data, written a chunk at a time.
void WriteRandomFile(const std::filesystem::path& p, int64_t size, uint64_t seed);

// Peak resident memory of this process in kB (VmHWM), -1 when unknown.
long PeakResidentKb();
// Starts the peak over from the present resident size.
void ResetPeakResident();

}  // namespace testing_support
