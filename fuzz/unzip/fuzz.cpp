// The updater's ZIP extractor on archives of any bytes: open (all the checks), then every entry
// read into memory and checked against its CRC-32.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/ScratchFile.h"
#include "DataBackup/Uplift/Unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::ScratchFile scratch("package.zip");
  scratch.Write(data, size);
  uplift::U_Unzip zip;
  if (zip.Open(scratch.Path()) != 1) return 0;
  for (size_t i = 0; i < zip.Entries().size(); ++i) {
    const auto& e = zip.Entries()[i];
    if (e.name.empty() || e.name.front() == '/' || e.name.find("..") == 0) abort();
    if (e.folder || e.size > (8u << 20)) continue;  // a bomb would only measure memory
    uint32_t crc = 0;
    std::string content;
    if (zip.ExtractEntry(i, crc, content) == 1 && (content.size() != e.size || crc != e.crc)) abort();
  }
  return 0;
}
