// Test-only stand-in for an outside program the engine starts (the remote-control programs):
// appends its working folder and arguments to "<its own path>.argv" and exits 0.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::ofstream out(std::string(self, static_cast<size_t>(n)) + ".argv", std::ios::app);
  out << "cwd=" << cwd << "\n";
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  out << "end\n";
  return 0;
}
