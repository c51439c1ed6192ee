/*
 * Encodes and decodes the stub's call log, polls for calls or windows to appear, and puts program
 * copies in place. A call travels as one line: EncodeStubCall escapes and joins its fields, and
 * ReadStubCalls splits them again. RecordingStub uses a separate format, a key=value script
 * written here and a record file read back by Runs and Notes.
 */
#include "testing/stubs/StubRecords.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/bus.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// After escaping, a raw tab can only be a field separator and a raw line feed only the end of a
// call.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<std::string> SplitUnescape(const std::string& line) {
  // Starts with one field, so even an empty line yields a fields[0] for ReadStubCalls to take.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      // Taking the backslash and its follower as a pair keeps an escaped backslash before a plain
      // t from turning into a tab.
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::string EncodeStubCall(const StubCall& call) {
  std::string line = Escape(call.program);
  for (const auto& a : call.args) line += "\t" + Escape(a);
  return line;
}

// A log that does not exist yet reads as no calls, which lets WaitForStubCalls start before the
// first run.
std::vector<StubCall> ReadStubCalls(const fs::path& log) {
  std::vector<StubCall> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto fields = SplitUnescape(line);
    StubCall call;
    call.program = fields[0];
    call.args.assign(fields.begin() + 1, fields.end());
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<StubCall> WaitForStubCalls(const fs::path& log, size_t count, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto calls = ReadStubCalls(log);
    // The log is read before the clock is checked, so a zero timeout still gets one look. On
    // time-out the result holds fewer than count calls, and the caller must check its size.
    if (calls.size() >= count || std::chrono::steady_clock::now() > end) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path ArgvStubProgram() { return fs::path(VAULTORY_BINARY_DIR) / "bin" / "vaultory-stub-argv"; }
fs::path AgentStubProgram() { return fs::path(VAULTORY_BINARY_DIR) / "bin" / "vaultory-stub-agent"; }

fs::path InstallProgramCopy(const fs::path& program, const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  auto target = folder / name;
  fs::copy_file(program, target, fs::copy_options::overwrite_existing);
  // Replaces the copied mode with 0700. The filesystem calls here throw on failure.
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

std::vector<std::string> ReadRecordLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  // Lines are returned as they stand, without unescaping.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool WaitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Unlike WaitForStubCalls, the deadline is checked first, so a zero timeout returns false
  // without looking.
  while (std::chrono::steady_clock::now() < end) {
    // A title alone is not enough: polling goes on until the window's process can be told as well.
    if (auto w = plat::bus::FindByTitle(title); w && plat::bus::WindowProcess(*w)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RecordingStub::RecordingStub(fs::path path) : path_(std::move(path)) {
  // Appended to the full name, so helper.exe gets helper.exe.record. An existing record is not
  // cleared, and Runs would include its earlier runs.
  record_ = path_.string() + ".record";
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (!fs::copy_file(ArgvStubProgram(), path_, fs::copy_options::overwrite_existing, ec))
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
  // Each Set rewrites all keys. Nothing is escaped, so a value must stay on one line.
  for (const auto& [k, v] : script_) out << k << "=" << v << "\n";
}

std::vector<std::vector<std::string>> RecordingStub::Runs() const {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    // An argument line before the first run has no list to join and is dropped.
    if (line == "run") runs.emplace_back();
    else if (line.rfind("arg=", 0) == 0 && !runs.empty()) runs.back().push_back(line.substr(4));
  }
  return runs;
}

std::vector<std::pair<std::string, std::string>> RecordingStub::Notes() const {
  std::vector<std::pair<std::string, std::string>> notes;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.rfind("arg=", 0) == 0) continue;
    notes.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return notes;
}

}  // namespace testing_support
