/*
 * Installs a copy of the stub program at a chosen path, steers it through a script file beside it
 * and parses the record file the copy appends to. The stub reads its script when it starts, so Set
 * must come before the run it should affect. Runs and Notes reread the record on each call.
 */
#include "testing/stubs/RecordingStub.h"

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

fs::path RecordingStubProgram() { return fs::path(VAULTORY_BINARY_DIR) / "bin" / "vaultory-recording-stub"; }

RecordingStub::RecordingStub(fs::path path) : path_(std::move(path)) {
  record_ = path_.string() + ".record";
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  // This call resets ec, so a failure to create the folders shows up only as the copy's own error.
  if (!fs::copy_file(RecordingStubProgram(), path_, fs::copy_options::overwrite_existing, ec))
    throw std::runtime_error("cannot install the recording stub at " + path_.string() + ": " + ec.message());
  script_["record"] = record_.string();
  WriteScript();
}

void RecordingStub::Set(const std::string& key, const std::string& value) {
  script_[key] = value;
  WriteScript();
}

void RecordingStub::WriteScript() const {
  std::ofstream out(path_.string() + ".script", std::ios::trunc);
  for (const auto& [k, v] : script_) out << k << "=" << v << "\n";
}

std::vector<std::vector<std::string>> RecordingStub::Runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    // The lines run, arg=a, arg=b, end give {{a, b}}; a run without arguments leaves an empty
    // list.
    if (line == "run") runs.emplace_back();
    else if (line.rfind("arg=", 0) == 0 && !runs.empty()) runs.back().push_back(line.substr(4));
  }
  return runs;
}

}  // namespace testing_support

namespace testing_support {

std::vector<std::pair<std::string, std::string>> RecordingStub::Notes() const {
  std::vector<std::pair<std::string, std::string>> notes;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // The first '=' splits, so file=/x=1 gives {file, /x=1}; run and end hold none.
    if (eq == std::string::npos || line.rfind("arg=", 0) == 0) continue;
    notes.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return notes;
}

}  // namespace testing_support
