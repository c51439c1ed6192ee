// Stands in for an outside program: records how it was started and exits as told.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing/stubs/StubRecords.h"

int main(int argc, char** argv) {
  testing_support::StubCall call;
  call.program = std::filesystem::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) call.args.emplace_back(argv[i]);
  if (const char* log = std::getenv(testing_support::kStubLogEnv); log && *log) {
    std::string line = testing_support::EncodeStubCall(call) + "\n";
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t n = ::write(fd, line.data(), line.size());
      (void)n;
      ::close(fd);
    }
  }
  const char* code = std::getenv(testing_support::kStubExitEnv);
  return code ? std::atoi(code) : 0;
}
