#include "platform/shm.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/lock.h"
#include "platform/root.h"

namespace plat {
namespace {

// A block is a file in the runtime folder, which only this user can create in (0700): nobody
// else can take a block's name first or put a link there.
std::filesystem::path BlockFile(std::string_view name) {
  try {
    return RuntimeDir() / ("shm-" + EncodeObjectName(name, 160));
  } catch (const std::exception&) {
    return {};
  }
}

// The creator's lock: held for the block's life, so "a live creator" is a lock test.
std::string LockName(std::string_view name) { return "shm." + std::string(name); }

void* MapFd(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Gives the block's pages their room on the file system before it is mapped: a write into a
// mapped page that the file system cannot back is a signal, a failed reservation is an error.
// Where the file system cannot reserve, a new block's zeros are written out instead; an existing
// block (mayWrite false) must then already have its pages.
int ReservePages(int fd, size_t size, bool mayWrite) {
  int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (err != EOPNOTSUPP && err != ENOSYS) return err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const auto pageBytes = static_cast<uint64_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
  const uint64_t needed = (size + pageBytes - 1) / pageBytes * pageBytes;
  if (static_cast<uint64_t>(st.st_blocks) * 512 >= needed) return 0;
  if (!mayWrite) return err;
  std::vector<char> zeros(size, 0);
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::pwrite(fd, zeros.data() + done, size - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(w);
  }
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

// Only a regular file of this user that nobody else can read or write is ours.
bool PrivatelyOurs(int fd, size_t size) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
         st.st_size >= static_cast<off_t>(size);
}

}  // namespace

std::unique_ptr<SharedBlock> SharedBlock::Create(std::string_view name, size_t size, CreateResult* result,
                                                 int* error) {
  CreateResult dummy;
  CreateResult& res = result != nullptr ? *result : dummy;
  int noError = 0;
  int& err = error != nullptr ? *error : noError;
  res = CreateResult::Failed;
  err = EINVAL;
  if (name.empty() || size == 0) return nullptr;

  auto lock = NamedLock::TryAcquire(LockName(name));
  if (!lock) {
    res = NamedLockExists(LockName(name)) ? CreateResult::AlreadyExists : CreateResult::Failed;
    err = res == CreateResult::AlreadyExists ? EEXIST : EIO;
    return nullptr;
  }
  auto file = BlockFile(name);
  err = EIO;
  if (file.empty()) return nullptr;
  // Whatever is left under the name belongs to a creator that is gone: start afresh, so that no
  // reader ever sees its content (readers that still map the old block keep their own copy).
  ::unlink(file.c_str());
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  void* data = nullptr;
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    err = errno;
  } else if ((err = ReservePages(fd, size, true)) == 0) {
    data = MapFd(fd, size);
    if (data == nullptr) err = errno;
  }
  ::close(fd);
  if (data == nullptr) {
    ::unlink(file.c_str());
    return nullptr;
  }
  err = 0;
  std::unique_ptr<SharedBlock> block(new SharedBlock());
  block->data_ = data;
  block->size_ = size;
  block->file_ = file.string();
  block->owner_ = true;
  block->lock_ = std::move(lock);
  res = CreateResult::Created;
  return block;
}

std::unique_ptr<SharedBlock> SharedBlock::Open(std::string_view name, size_t size) {
  if (name.empty() || size == 0) return nullptr;
  if (!NamedLockExists(LockName(name))) return nullptr;  // absent, or its creator is gone
  auto file = BlockFile(name);
  if (file.empty()) return nullptr;
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  void* data = PrivatelyOurs(fd, size) && ReservePages(fd, size, false) == 0 ? MapFd(fd, size) : nullptr;
  ::close(fd);
  if (data == nullptr) return nullptr;
  std::unique_ptr<SharedBlock> block(new SharedBlock());
  block->data_ = data;
  block->size_ = size;
  block->file_ = file.string();
  return block;
}

SharedBlock::~SharedBlock() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (owner_) ::unlink(file_.c_str());  // before the lock goes, so a new creator's block is safe
  lock_.reset();
}

int ReadWholeBlock(std::string_view name, void* out, size_t size) {
  if (out == nullptr) return 0;
  std::memset(out, 0, size);
  auto block = SharedBlock::Open(name, size);
  if (!block) return 0;
  std::memcpy(out, block->Data(), size);
  return 1;
}

int WriteWholeBlock(std::string_view name, const void* record, size_t size) {
  auto block = SharedBlock::Open(name, size);
  if (!block) return 0;
  std::memcpy(block->Data(), record, size);
  return 1;
}

}  // namespace plat
