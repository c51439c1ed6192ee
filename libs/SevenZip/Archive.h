#pragma once
// Callbacks for the library and a small archive writer and reader on top of them.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/SevenZip/ComBase.h"
#include "libs/SevenZip/FileStreams.h"
#include "libs/SevenZip/Library.h"
#include "libs/SevenZip/SevenZipApi.h"

namespace sz {

// One item to pack.
struct ArchiveItem {
  std::string name;                // inside the archive, '/'-separated, relative
  std::filesystem::path source;    // host file to read (empty for a folder)
  uint64_t size = 0;
  FILETIME ctime{}, atime{}, mtime{};
  uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE;  // FILE_ATTRIBUTE_DIRECTORY marks a folder
  bool IsDir() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// The items to pack, asked for by index when the library needs them: a long list can be kept
// compact by its owner and each item's parts made on demand.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual uint32_t Count() const = 0;
  // The item without its name and source (sizes, times, attributes).
  virtual ArchiveItem Meta(uint32_t index) const = 0;
  virtual std::string Name(uint32_t index) const = 0;
  virtual std::filesystem::path Source(uint32_t index) const = 0;
  ArchiveItem At(uint32_t index) const {
    ArchiveItem item = Meta(index);
    item.name = Name(index);
    item.source = Source(index);
    return item;
  }
};

// A list of whole items; normalize: names go through NormalizeArchiveName when asked for.
class VectorItems final : public ItemSource {
 public:
  explicit VectorItems(std::vector<ArchiveItem> items, bool normalize = false)
      : items_(std::move(items)), normalize_(normalize) {}
  uint32_t Count() const override { return static_cast<uint32_t>(items_.size()); }
  ArchiveItem Meta(uint32_t index) const override;
  std::string Name(uint32_t index) const override;
  std::filesystem::path Source(uint32_t index) const override { return items_[index].source; }

 private:
  std::vector<ArchiveItem> items_;
  bool normalize_;
};

// An item for a file or folder on disk (not following a final symbolic link); nullopt when it
// cannot be read. Times come from the file (creation time where the file system keeps it); the
// file's mode goes into the high half of the attributes, as the 7z program stores it.
std::optional<ArchiveItem> ItemFromPath(const std::filesystem::path& path, std::string name);
// The same from what statx (AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME) said of path, for
// a caller that needs more of it than the item: nullopt for anything but a file or a folder.
std::optional<ArchiveItem> ItemFromStatx(const struct statx& sx, const std::filesystem::path& path, std::string name);
// Every file and folder below root (not root itself), named relative to it with prefix in front
// ("" or "a/b"). Symbolic links are not followed and not taken.
std::vector<ArchiveItem> CollectTree(const std::filesystem::path& root, const std::string& prefix = "");

// Makes an archive name: backslashes become '/', leading separators are dropped.
std::string NormalizeArchiveName(std::string_view name);
// Splits an entry name into safe components; nullopt when it is absolute or climbs out ("..").
std::optional<std::vector<std::string>> SafeEntryComponents(std::string_view name);
// The safe components joined by '/': where an entry lands below a target; nullopt as above.
std::optional<std::string> SafeEntryPath(std::string_view name);

// Volume file name: name + "." + index+1 in at least two digits + extension ("a", 9, ".7z" -> "a.10.7z").
std::string VolumeFileName(const std::string& name, uint32_t index, const std::string& extension);

struct FailedFile {
  std::string path;
  int error = 0;     // errno of the last open
  std::string copy;  // the copy that was tried instead (SourceHooks::copyAside), empty when none
};

// Where the data of a file item is read from. By default the item's source is opened; the engine
// archives a prepared copy of some files and copies a file that cannot be opened aside. Called on the
// library's threads, never two calls at once; an exception counts as "no change" / "no copy".
struct SourceHooks {
  // The path to open for the item; unset: item.source.
  std::function<std::filesystem::path(const ArchiveItem& item)> prepare;
  // The path could not be opened (errno err): a copy to open instead, or nullopt to give the file up.
  std::function<std::optional<std::filesystem::path>(const ArchiveItem& item, const std::filesystem::path& path,
                                                     int err)>
      copyAside;
  // Asked before each open (of the path and of a copy): 0 lets the open go ahead, an errno makes it
  // fail as if the file could not be opened. Unset: every open goes ahead.
  std::function<int(const std::filesystem::path& path)> openCheck;
  // Told, when the library lets go of an item read from its own source (neither prepared nor a
  // copy), what the file looked like once read. Unlike the hooks above, calls for different items
  // may come at once.
  std::function<void(uint32_t index, const struct stat& st)> read;
};

// Progress and cancel shared by the writer's and the reader's callbacks. The progress function is
// called under a lock (never concurrently), on whatever thread the library reports from.
struct ProgressSink {
  std::function<void(uint64_t done, uint64_t total)> onProgress;
  const std::atomic<bool>* cancel = nullptr;
  HRESULT stopResult = E_ABORT;  // what a progress call returns once cancel is set
};

// The update callback: every item is new; properties, a read stream per item, the password,
// progress and cancel, and volumes of the given sizes.
class UpdateCallback final : public IArchiveUpdateCallback2, public ICryptoGetTextPassword2, public RefCounted {
 public:
  struct Settings {
    std::optional<std::string> password;     // nullopt: no password
    bool askPassword = false;                // no password and asked: E_ABORT
    std::vector<uint64_t> volumeSizes;       // empty: one archive
    std::string volumeName, volumeExtension;  // volume files: VolumeFileName(name, i, extension)
    ProgressSink progress;
    SourceHooks sources;
  };

  UpdateCallback(std::shared_ptr<const Library> lib, std::vector<ArchiveItem> items, Settings settings);
  UpdateCallback(std::shared_ptr<const Library> lib, std::shared_ptr<const ItemSource> items, Settings settings);

  SZ_IMPLEMENT_UNKNOWN(IArchiveUpdateCallback2, IArchiveUpdateCallback, IProgress, ICryptoGetTextPassword2)
  HRESULT SetTotal(uint64_t total) noexcept override;
  HRESULT SetCompleted(const uint64_t* completed) noexcept override;
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties,
                            uint32_t* indexInArchive) noexcept override;
  HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) noexcept override;
  HRESULT GetStream(uint32_t index, ISequentialInStream** in) noexcept override;
  HRESULT SetOperationResult(int32_t result) noexcept override;
  HRESULT GetVolumeSize(uint32_t index, uint64_t* size) noexcept override;
  HRESULT GetVolumeStream(uint32_t index, ISequentialOutStream** volume) noexcept override;
  HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) noexcept override;

  std::vector<FailedFile> FailedFiles() const;
  std::vector<std::filesystem::path> VolumeFiles() const;
  uint64_t Total() const { return total_.load(); }
  bool Cancelled() const;
  uint32_t ItemCount() const { return items_->Count(); }

 private:
  std::shared_ptr<const Library> lib_;
  const std::shared_ptr<const ItemSource> items_;
  const Settings settings_;
  std::atomic<uint64_t> total_{0};
  std::mutex progressMu_;  // one progress call at a time
  std::mutex hooksMu_;     // one source hook call at a time
  mutable std::mutex mu_;  // failed_, volumes_
  std::vector<FailedFile> failed_;
  std::vector<std::filesystem::path> volumes_;
};

// An output stream cut into volumes that the update callback supplies (GetVolumeSize, GetVolumeStream).
class MultiVolumeOutStream final : public IOutStream, public RefCounted {
 public:
  explicit MultiVolumeOutStream(ComPtr<IArchiveUpdateCallback2> volumes);
  SZ_IMPLEMENT_UNKNOWN(IOutStream, ISequentialOutStream)
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept override;
  HRESULT SetSize(uint64_t newSize) noexcept override;
  // Releases the volume streams.
  void CloseAll();

 private:
  HRESULT VolumeAt(uint64_t pos, size_t* index, uint64_t* offset, uint64_t* room);
  ComPtr<IArchiveUpdateCallback2> cb_;
  std::mutex mu_;
  std::vector<uint64_t> sizes_;  // sizes of the volumes asked so far
  std::vector<ComPtr<IOutStream>> streams_;
  uint64_t pos_ = 0;
  uint64_t length_ = 0;
};

// Open callback: progress calls are accepted; the password is given when defined.
class OpenCallback final : public IArchiveOpenCallback, public ICryptoGetTextPassword, public RefCounted {
 public:
  OpenCallback(std::shared_ptr<const Library> lib, std::optional<std::string> password);
  SZ_IMPLEMENT_UNKNOWN(IArchiveOpenCallback, ICryptoGetTextPassword)
  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) noexcept override;
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) noexcept override;
  HRESULT CryptoGetTextPassword(BSTR* password) noexcept override;
  bool PasswordAsked() const { return asked_.load(); }

 private:
  std::shared_ptr<const Library> lib_;
  const std::optional<std::string> password_;
  std::atomic<bool> asked_{false};
};

enum class ArchiveStatus {
  Ok,
  LibraryMissing,   // the library or its entries are missing
  CannotCreate,     // archive file or archive object cannot be made
  CannotOpen,       // not a 7z archive or its headers are damaged
  Cancelled,        // stopped by cancel (E_ABORT)
  WrongPassword,    // missing or wrong password
  DataError,        // damaged data
  UnsafeEntry,      // an entry would leave the target folder; it was not written
  UnreadableFiles,  // some source files could not be read
  WriteError,       // an output file could not be written
  Failed,           // any other failure of the library
};
const char* StatusName(ArchiveStatus status);

struct ArchiveResult {
  ArchiveStatus status = ArchiveStatus::Ok;
  HRESULT hr = S_OK;
  std::string message;
  std::vector<FailedFile> failedFiles;        // writer: files that could not be read
  std::vector<std::string> refusedEntries;    // reader: entries not written (unsafe names)
  std::vector<std::string> damagedEntries;    // reader: entries with a data error
  std::vector<uint32_t> writtenEntries;       // reader: the entries written whole as files, in order
  std::vector<std::filesystem::path> volumes;  // writer: volume files made
  bool ok() const { return status == ArchiveStatus::Ok; }
};

struct CompressionOptions {
  std::string method;        // "LZMA2", "LZMA", "PPMd", "BZip2", "Copy"; empty: the library's default
  int level = -1;            // 0-9; -1: default
  uint32_t threads = 0;      // 0: default
  bool encryptHeaders = false;
  std::optional<bool> solid;
  bool storeCreationTime = false;
  bool storeAccessTime = false;
};

struct WriteOptions {
  std::optional<std::string> password;
  CompressionOptions compression;
  std::vector<uint64_t> volumeSizes;  // non-empty: volumes archive.01.7z, archive.02.7z, ...
  ProgressSink progress;
  SourceHooks sources;
  // Keep an archive whose only fault is that some source files could not be read (the result is
  // still UnreadableFiles, with the files named); otherwise such an archive is removed.
  bool keepWithUnreadableFiles = false;
};

class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::shared_ptr<const Library> lib) : lib_(std::move(lib)) {}
  // Writes a new 7z archive (replacing any file). On failure nothing of it is left behind.
  ArchiveResult Write(const std::filesystem::path& archive, const std::vector<ArchiveItem>& items,
                      const WriteOptions& options);
  // The same for items kept by their owner (names as the source gives them).
  ArchiveResult Write(const std::filesystem::path& archive, std::shared_ptr<const ItemSource> items,
                      const WriteOptions& options);

 private:
  std::shared_ptr<const Library> lib_;
};

struct EntryInfo {
  uint32_t index = 0;
  std::string name;  // as stored, with '\\' turned into '/'
  bool isDir = false;
  uint64_t size = 0;
  uint64_t packedSize = 0;
  std::optional<FILETIME> mtime, ctime, atime;
  std::optional<uint32_t> attributes;
  bool encrypted = false;
};

struct ExtractOptions {
  ProgressSink progress;
  bool testOnly = false;  // decode and check without writing
};

class ArchiveReader {
 public:
  explicit ArchiveReader(std::shared_ptr<const Library> lib) : lib_(std::move(lib)) {}
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  ArchiveResult Open(const std::filesystem::path& archive, std::optional<std::string> password);
  const std::vector<EntryInfo>& Entries() const { return *entries_; }
  // The password for the following extractions (a second attempt with another password).
  void SetPassword(std::optional<std::string> password) { password_ = std::move(password); }
  // Extracts every entry below target (created when missing). Entries that would leave target are
  // never written; they make the result UnsafeEntry. A file is written beside its final name and
  // replaces a file of that name only once complete, so a failed entry leaves the old file as it
  // was. An entry's Unix mode (FILE_ATTRIBUTE_UNIX_EXTENSION) is restored without the set-user-ID,
  // set-group-ID and sticky bits; files without one get 0644.
  ArchiveResult ExtractAll(const std::filesystem::path& target, const ExtractOptions& options);
  // The files an extraction below target wrote (its writtenEntries), each path once.
  std::vector<std::filesystem::path> WrittenPaths(const std::filesystem::path& target, const ArchiveResult& r) const;
  void Close();

 private:
  std::shared_ptr<const Library> lib_;
  ComPtr<IInArchive> archive_;
  ComPtr<InFileStream> stream_;
  std::optional<std::string> password_;
  std::optional<std::string> headerPassword_;  // the password that decrypted the headers
  // Shared with the extraction callback, never copied.
  std::shared_ptr<const std::vector<EntryInfo>> entries_ = std::make_shared<const std::vector<EntryInfo>>();
};

}  // namespace sz
