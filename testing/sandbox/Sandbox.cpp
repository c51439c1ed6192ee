/*
 * Points VAULTORY_ROOT at a new temporary folder while the object lives, then puts the earlier
 * environment back. The variable is process-wide, so nested objects must end in reverse order.
 */
#include "testing/sandbox/Sandbox.h"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

ScopedMachineRoot::ScopedMachineRoot() {
  if (const char* prev = std::getenv("VAULTORY_ROOT")) {
    previous_ = prev;
    // Kept apart from the text so that a variable set to "" is restored, not unset.
    hadPrevious_ = true;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "vaultory-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  ::setenv("VAULTORY_ROOT", root_.c_str(), 1);
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (hadPrevious_) {
    ::setenv("VAULTORY_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("VAULTORY_ROOT");
  }
  // Setting this variable, even to "", leaves the folder for inspection.
  if (std::getenv("VAULTORY_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::filesystem::path ScopedMachineRoot::Folder(const std::string& relative) const {
  auto p = root_ / relative;
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace testing_support
