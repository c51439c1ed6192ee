// Reads the progress block as another program (the console) does: by name, as raw bytes.
// progress_block_peek <out file> <reads>: one line of 320 hex digits per read; exit 2 when the
// block is absent.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/shm.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 65;
  int reads = std::atoi(argv[2]);
  for (int i = 0; i < reads; ++i) {
    auto block = plat::SharedBlock::Open("VoZipArchive", 160);
    if (!block) {
      std::fclose(out);
      return 2;
    }
    unsigned char bytes[160];
    const volatile unsigned char* p = static_cast<const volatile unsigned char*>(block->Data());
    for (int k = 0; k < 160; ++k) bytes[k] = p[k];
    for (unsigned char b : bytes) std::fprintf(out, "%02x", b);
    std::fputc('\n', out);
  }
  std::fclose(out);
  return 0;
}
