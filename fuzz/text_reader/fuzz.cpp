// The text reader on files of any bytes: encodings by byte-order mark, lines, the ANSI code page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/ScratchFile.h"
#include "DataBackup/Vaultory/Syncwright/TextFileRead.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::ScratchFile scratch("input.txt");
  scratch.Write(data, size);
  VaultorySync::CTextFileRead lines(scratch.Path());
  if (!lines.IsOpen()) abort();
  std::string line;
  size_t n = 0;
  while (lines.ReadLine(line)) ++n;
  if (n > size + 1) abort();
  VaultorySync::CTextFileRead whole(scratch.Path(), "CP1252");
  std::string all;
  whole.ReadAll(all, "\n");
  return 0;
}
