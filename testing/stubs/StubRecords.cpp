#include "testing/stubs/StubRecords.h"

#include <fstream>
#include <thread>

#include "platform/bus.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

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
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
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
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

std::vector<std::string> ReadRecordLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool WaitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto w = plat::bus::FindByTitle(title); w && plat::bus::WindowProcess(*w)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
