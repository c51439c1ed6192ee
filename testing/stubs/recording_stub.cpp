// A stand-in for an outside helper program. It reads its script from "<argv[0]>.script"
// (lines "key=value"), appends its arguments to the record file and ends as told.
//   record=<file>     each run appends "run" and then one line "arg=<argument>" per argument, then "end"
//   exit=<code>       exit code (default 0)
//   sleep_ms=<n>      wait before ending (a helper that hangs)
//   copy_helper=1     act as the locked-file copy helper: arguments <source folder> <copy folder> <file name>;
//                     copies <source folder>/<file name> into <copy folder> (created when missing)
//   write=<file>      create this file with the text of write_text (a helper that produces a file)
//   write_text=<text>
//   keep_files=1      for each argument "--name=<file>" naming an existing file, also record
//                     "file=<file>", "mode=<octal permission bits>" and "content=<first line>"
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::map<std::string, std::string> script;
  std::ifstream in(std::string(argv[0]) + ".script");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!script["record"].empty()) {
    std::ofstream rec(script["record"], std::ios::app);
    rec << "run\n";
    for (int i = 1; i < argc; ++i) rec << "arg=" << argv[i] << "\n";
    if (script["keep_files"] == "1") {
      for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        struct stat st {};
        if (a.rfind("--", 0) != 0 || eq == std::string::npos || ::stat(a.c_str() + eq + 1, &st) != 0) continue;
        std::ifstream f(a.substr(eq + 1));
        std::string content, line;
        while (std::getline(f, line)) content += line + "|";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
        rec << "file=" << a.substr(eq + 1) << "\nmode=" << mode << "\ncontent=" << content << "\n";
      }
    }
    rec << "end\n";
  }
  if (script["copy_helper"] == "1" && argc >= 4) {
    std::error_code ec;
    fs::create_directories(argv[2], ec);
    fs::copy_file(fs::path(argv[1]) / argv[3], fs::path(argv[2]) / argv[3], fs::copy_options::overwrite_existing, ec);
  }
  if (!script["write"].empty()) std::ofstream(script["write"]) << script["write_text"];
  if (!script["sleep_ms"].empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(script["sleep_ms"])));
  return script["exit"].empty() ? 0 : std::stoi(script["exit"]);
}
