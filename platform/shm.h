#pragma once
// Named shared block stand-in: a file mapped from the user's private runtime folder, mode 0600,
// checked to belong to this user on open. The creator holds a companion NamedLock for the block's life;
// a block without a live creator counts as absent (as a Windows mapping without handles).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

class NamedLock;

class SharedBlock {
 public:
  enum class CreateResult { Created, AlreadyExists, Failed };

  // Creates the block zero-filled, its pages reserved on the file system before it is mapped (a
  // full disk is then a failure here, never a signal at a later write). A stale block (its creator
  // is gone) is reset and reused. When a live creator holds it, returns nullptr with AlreadyExists.
  // `error` gets the errno of a failure (ENOSPC: no room for the block).
  static std::unique_ptr<SharedBlock> Create(std::string_view name, size_t size, CreateResult* result = nullptr,
                                             int* error = nullptr);
  // Opens a live block of at least `size` bytes; nullptr when absent, stale, too small, not ours
  // or without its pages on the file system.
  static std::unique_ptr<SharedBlock> Open(std::string_view name, size_t size);

  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  void* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  SharedBlock() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
  std::string file_;
  bool owner_ = false;
  std::unique_ptr<NamedLock> lock_;
};

// Whole-block copies of a fixed-size record: 1 done; 0 when the block is absent (a read then
// leaves `size` zero bytes in out).
int ReadWholeBlock(std::string_view name, void* out, size_t size);
int WriteWholeBlock(std::string_view name, const void* record, size_t size);

}  // namespace plat
