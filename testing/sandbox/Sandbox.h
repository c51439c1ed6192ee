#pragma once
// A hermetic machine root for one test: a fresh temporary folder set as VAULTORY_ROOT for the
// life of the object, removed afterwards.
#include <filesystem>
#include <string>

namespace testing_support {

class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::filesystem::path& Path() const { return root_; }
  // A folder under the root, created on first use (for install folders, drive folders, data).
  std::filesystem::path Folder(const std::string& relative) const;

 private:
  std::filesystem::path root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace testing_support
