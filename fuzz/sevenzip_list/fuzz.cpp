// The 7z reader's listing of damaged or hostile archives (the 7-Zip library reads the bytes; our
// side turns its properties into entries), then a test-only extraction.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/ScratchFile.h"
#include "libs/SevenZip/Archive.h"
#include "libs/SevenZip/Library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<sz::Library> lib = [] {
    std::string error;
    auto l = sz::Library::Load(sz::kDefaultLibraryPath, &error);
    if (!l) {
      fprintf(stderr, "7-Zip library not loaded: %s\n", error.c_str());
      abort();
    }
    return l;
  }();
  static fuzzing::ScratchFile scratch("archive.7z");
  scratch.Write(data, size);
  sz::ArchiveReader reader(lib);
  sz::ArchiveResult r = reader.Open(scratch.Path(), std::string("secret"));
  if (!r.ok()) return 0;
  uint64_t total = 0;
  for (const auto& e : reader.Entries()) {
    if (e.name.find('\\') != std::string::npos) abort();
    total += e.size;
  }
  if (total > (16u << 20)) return 0;
  sz::ExtractOptions options;
  options.testOnly = true;
  reader.ExtractAll(scratch.Folder() / "out", options);
  return 0;
}
