/*
 * Writes and reads 7z archives through a loaded 7-Zip library, which calls back into objects
 * defined here for metadata, streams, passwords and progress. Writing gives UpdateItems an
 * UpdateCallback and either one file stream or a MultiVolumeOutStream that asks the same callback
 * for its volumes. Reading starts with ArchiveReader::Open, which keeps the archive, its stream
 * and the entry list; ExtractAll then runs an ExtractCallback over them. The callbacks answer with
 * HRESULTs and collect problems under a mutex, and the writer and reader turn both into one
 * ArchiveResult after the library call has ended.
 */
#include "libs/SevenZip/Archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "platform/fs.h"

namespace sz {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- items and names

std::string NormalizeArchiveName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  // Dropping the leading slashes makes an absolute path relative: "/etc/hosts" becomes
  // "etc/hosts", and a name of slashes alone becomes empty. Parts such as ".." are kept.
  size_t start = out.find_first_not_of('/');
  return start == std::string::npos ? std::string() : out.substr(start);
}

std::optional<std::vector<std::string>> SafeEntryComponents(std::string_view name) {
  if (!plat::JoinInside("/", name)) return std::nullopt;  // absolute, "..", drive prefix, NUL
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty pieces from doubled or trailing separators are dropped, so "a//b\c/" gives a, b and c.
  // After the last piece start is size() + 1, which ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Joins the parts with single slashes, so different spellings of one path give the same string.
// WrittenPaths relies on this to spot duplicates.
std::optional<std::string> SafeEntryPath(std::string_view name) {
  auto parts = SafeEntryComponents(name);
  if (!parts) return std::nullopt;
  std::string path;
  for (const auto& part : *parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// The index counts from 0 and the number from 1, with at least two digits: "full", 0 and ".7z"
// give "full.01.7z", index 99 gives "full.100.7z". Widening before the addition keeps the largest
// index from wrapping to 0.
std::string VolumeFileName(const std::string& name, uint32_t index, const std::string& extension) {
  std::string number = std::to_string(static_cast<uint64_t>(index) + 1);
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  return name + "." + number + extension;
}

// A symbolic link is examined as itself, not as its target, and ItemFromStatx then turns it down.
// So nullopt means either that statx failed or that the path is neither a file nor a folder.
std::optional<ArchiveItem> ItemFromPath(const fs::path& path, std::string name) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  return ItemFromStatx(sx, path, std::move(name));
}

std::optional<ArchiveItem> ItemFromStatx(const struct statx& sx, const fs::path& path, std::string name) {
  bool dir = S_ISDIR(sx.stx_mode);
  if (!dir && !S_ISREG(sx.stx_mode)) return std::nullopt;
  ArchiveItem item;
  item.name = NormalizeArchiveName(name);
  // A folder has no content to open, so its source stays empty and its size is 0 whatever the file
  // system reports.
  item.source = dir ? fs::path() : path;
  item.size = dir ? 0 : sx.stx_size;
  item.mtime = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  item.atime = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // Not every file system records a birth time; the mask tells whether the field was filled in,
  // and the modification time stands in otherwise.
  item.ctime = (sx.stx_mask & STATX_BTIME) ? FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : item.mtime;
  item.attributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(sx.stx_mode & S_IWUSR)) item.attributes |= FILE_ATTRIBUTE_READONLY;
  // The Unix mode goes into the upper 16 bits. A regular file with permissions 0644 has mode
  // 0x81A4, stored as 0x81A40000; UnixMode shifts it back when extracting.
  item.attributes |= FILE_ATTRIBUTE_UNIX_EXTENSION | (static_cast<uint32_t>(sx.stx_mode & 0xFFFF) << 16);
  return item;
}

// Leaves out the name and source, which spares two string copies per query. Callers use IsDir on
// this partial copy, so a field that IsDir comes to depend on must be copied here too.
ArchiveItem VectorItems::Meta(uint32_t index) const {
  const ArchiveItem& i = items_[index];
  ArchiveItem m;
  m.size = i.size;
  m.ctime = i.ctime;
  m.atime = i.atime;
  m.mtime = i.mtime;
  m.attributes = i.attributes;
  return m;
}

std::string VectorItems::Name(uint32_t index) const {
  return normalize_ ? NormalizeArchiveName(items_[index].name) : items_[index].name;
}

// Lists a folder before its contents and sorts siblings by file name, so an unchanged tree gives
// the same order each time. A folder that cannot be read contributes what was listed before the
// error, and the error is not reported.
std::vector<ArchiveItem> CollectTree(const fs::path& root, const std::string& prefix) {
  std::vector<ArchiveItem> out;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = prefix.empty() ? e.path().filename().string() : prefix + "/" + e.path().filename().string();
    // Links are skipped before any descent, so a link to a parent folder cannot make the recursion
    // endless.
    if (e.is_symlink(ec)) continue;
    auto item = ItemFromPath(e.path(), name);
    if (!item) continue;
    bool dir = item->IsDir();
    out.push_back(std::move(*item));
    if (dir) {
      auto sub = CollectTree(e.path(), name);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    }
  }
  return out;
}

namespace {

// Reports progress under the sink's lock; true when the work should stop.
bool Report(const ProgressSink& sink, std::mutex& mu, uint64_t done, uint64_t total) {
  if (sink.cancel && sink.cancel->load()) return true;
  if (sink.onProgress) {
    std::lock_guard lock(mu);
    // An exception from the listener is dropped: a faulty progress display must not stop the
    // archive or travel into the library.
    try {
      sink.onProgress(done, total);
    } catch (...) {
    }
  }
  // Asked a second time because the listener itself may have set the flag during the call.
  return sink.cancel && sink.cancel->load();
}

// The string comes from the library's own allocator, since the library is the one that receives
// it. A missing password is handed over as an empty string; callers for which that matters check
// beforehand.
HRESULT CopyPassword(const Library& lib, const std::optional<std::string>& password, BSTR* out) {
  std::wstring wide = password ? Utf8ToWide(*password) : std::wstring();
  *out = lib.AllocString(wide);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// ---------------------------------------------------------------- UpdateCallback

UpdateCallback::UpdateCallback(std::shared_ptr<const Library> lib, std::vector<ArchiveItem> items, Settings settings)
    : UpdateCallback(std::move(lib), std::make_shared<const VectorItems>(std::move(items)), std::move(settings)) {}

UpdateCallback::UpdateCallback(std::shared_ptr<const Library> lib, std::shared_ptr<const ItemSource> items,
                               Settings settings)
    : lib_(std::move(lib)), items_(std::move(items)), settings_(std::move(settings)) {}

HRESULT UpdateCallback::SetTotal(uint64_t total) noexcept {
  total_.store(total);
  return S_OK;
}

// A null pointer counts as 0 bytes done. When the work should stop, the sink's stopResult is what
// the library gets to see.
HRESULT UpdateCallback::SetCompleted(const uint64_t* completed) noexcept {
  return Guarded([&] {
    uint64_t done = completed ? *completed : 0;
    return Report(settings_.progress, progressMu_, done, total_.load()) ? settings_.progress.stopResult : S_OK;
  });
}

bool UpdateCallback::Cancelled() const { return settings_.progress.cancel && settings_.progress.cancel->load(); }

// Describes each item as new data with new properties and no counterpart in an existing archive
// (index -1), so an archive is built from scratch and never updated in place.
HRESULT UpdateCallback::GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties,
                                          uint32_t* indexInArchive) noexcept {
  if (index >= items_->Count()) return E_INVALIDARG;
  if (newData) *newData = 1;
  if (newProperties) *newProperties = 1;
  if (indexInArchive) *indexInArchive = static_cast<uint32_t>(-1);
  return S_OK;
}

HRESULT UpdateCallback::GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!value) return E_POINTER;
    SetEmpty(value);
    // Answered before the index check, as the answer is the same for any item.
    if (propId == kpidIsAnti) {
      SetBool(value, false);
      return S_OK;
    }
    if (index >= items_->Count()) return E_INVALIDARG;
    // The path comes from Name, because Meta returns an item without one.
    if (propId == kpidPath) return SetString(*lib_, value, Utf8ToWide(items_->Name(index))) ? S_OK : E_OUTOFMEMORY;
    const ArchiveItem item = items_->Meta(index);
    switch (propId) {
      case kpidIsDir:
        SetBool(value, item.IsDir());
        break;
      case kpidSize:
        SetUInt64(value, item.size);
        break;
      case kpidAttrib:
        SetUInt32(value, item.attributes);
        break;
      case kpidCTime:
        SetFileTime(value, item.ctime);
        break;
      case kpidATime:
        SetFileTime(value, item.atime);
        break;
      case kpidMTime:
        SetFileTime(value, item.mtime);
        break;
      // An unknown property stays empty with S_OK, which tells the library that the item has no
      // such value; an error here would end the whole update.
      default:
        break;
    }
    return S_OK;
  });
}

// Has three outcomes besides errors: S_OK with a stream for a file, S_OK without one for a folder,
// and S_FALSE for a file that could not be opened. A file gets up to two tries, first the path
// from prepare or the item's source, then a copy made by copyAside.
HRESULT UpdateCallback::GetStream(uint32_t index, ISequentialInStream** in) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!in) return E_POINTER;
    *in = nullptr;
    if (index >= items_->Count()) return E_INVALIDARG;
    if (Cancelled()) return E_ABORT;  // S_FALSE here would only skip the file
    if (items_->Meta(index).IsDir()) return S_OK;
    const ArchiveItem item = items_->At(index);
    const SourceHooks& hooks = settings_.sources;
    std::unique_lock<std::mutex> hooksLock;
    // The hooks run one at a time even if the library calls from several threads. The lock lasts
    // to the end of the call, so mu_ is taken inside it and the reverse order must be avoided.
    // Without these hooks files are opened in parallel.
    if (hooks.prepare || hooks.copyAside || hooks.openCheck) hooksLock = std::unique_lock(hooksMu_);
    fs::path path = item.source;
    if (hooks.prepare) {
      try {
        path = hooks.prepare(item);
      } catch (...) {
        // A failing prepare hook is not fatal: the original file is tried instead.
        path = item.source;
      }
    }
    // Both tries go through this function, so openCheck also judges the copy. It returns 0 to
    // allow the path or an errno value, which then takes the place of an open error; an exception
    // counts as EIO.
    auto open = [&](const fs::path& p, int* err) -> ComPtr<InFileStream> {
      if (hooks.openCheck) {
        int refused = 0;
        try {
          refused = hooks.openCheck(p);
        } catch (...) {
          refused = EIO;
        }
        if (refused != 0) {
          *err = refused;
          return {};
        }
      }
      return InFileStream::Open(p, err);
    };
    int err = 0;
    ComPtr<InFileStream> stream = open(path, &err);
    std::string copyPath;
    // copyAside is told why the first open failed. If the copy fails to open as well, err holds
    // the copy's error from then on.
    if (!stream && hooks.copyAside) {
      std::optional<fs::path> copy;
      try {
        copy = hooks.copyAside(item, path, err);
      } catch (...) {
      }
      if (copy) {
        copyPath = copy->string();
        stream = open(*copy, &err);
      }
    }
    if (!stream) {
      std::lock_guard lock(mu_);
      // Keeps the path, the last error and the copy tried, if there was one. Write later reports
      // UnreadableFiles from this list although the library itself succeeded.
      failed_.push_back({path.string(), err, copyPath});
      return S_FALSE;  // the library leaves the file out and goes on
    }
    stream->SetAbortFlag(settings_.progress.cancel);
    // The read hook hears only of files read straight from their source, not of a prepared
    // substitute or a copy, whose stat data would belong to another file. The hook and index are
    // captured by value because the stream outlives this call.
    if (hooks.read && copyPath.empty() && path == item.source)
      stream->OnRelease([read = hooks.read, index](const struct stat& st) { read(index, st); });
    *in = stream.Detach();
    return S_OK;
  });
}

HRESULT UpdateCallback::SetOperationResult(int32_t) noexcept { return S_OK; }

// The last size repeats for further volumes: sizes 10 and 20 give 10, 20, 20 and so on. Without
// sizes S_FALSE says that the archive is not split.
HRESULT UpdateCallback::GetVolumeSize(uint32_t index, uint64_t* size) noexcept {
  if (settings_.volumeSizes.empty()) return S_FALSE;
  if (!size) return E_POINTER;
  *size = index < settings_.volumeSizes.size() ? settings_.volumeSizes[index] : settings_.volumeSizes.back();
  return S_OK;
}

HRESULT UpdateCallback::GetVolumeStream(uint32_t index, ISequentialOutStream** volume) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!volume) return E_POINTER;
    *volume = nullptr;
    fs::path path = VolumeFileName(settings_.volumeName, index, settings_.volumeExtension);
    int err = 0;
    ComPtr<OutFileStream> out = OutFileStream::CreateNew(path, &err);
    if (!out) return HResultFromErrno(err);
    {
      std::lock_guard lock(mu_);
      // Recorded only once the file exists, because Write deletes the listed files when the
      // archive fails.
      volumes_.push_back(path);
    }
    *volume = static_cast<IOutStream*>(out.Detach());
    return S_OK;
  });
}

// With askPassword set and no password the update is stopped, so that the archive is not written
// unencrypted. Otherwise a missing password is reported as undefined and the archive goes on
// without encryption.
HRESULT UpdateCallback::CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!passwordIsDefined || !password) return E_POINTER;
    *password = nullptr;
    if (!settings_.password && settings_.askPassword) return E_ABORT;
    *passwordIsDefined = settings_.password ? 1 : 0;
    return CopyPassword(*lib_, settings_.password, password);
  });
}

std::vector<FailedFile> UpdateCallback::FailedFiles() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::vector<fs::path> UpdateCallback::VolumeFiles() const {
  std::lock_guard lock(mu_);
  return volumes_;
}

// ---------------------------------------------------------------- MultiVolumeOutStream

MultiVolumeOutStream::MultiVolumeOutStream(ComPtr<IArchiveUpdateCallback2> volumes) : cb_(std::move(volumes)) {}

// Maps an archive position to a volume, the offset in it and the room left there. With sizes 10
// and 20, position 15 lies past the first volume and gives index 1, offset 5 and room 15. Sizes
// are asked for on first need and cached, so a volume keeps its boundaries when the library seeks
// back.
HRESULT MultiVolumeOutStream::VolumeAt(uint64_t pos, size_t* index, uint64_t* offset, uint64_t* room) {
  uint64_t start = 0;
  for (size_t i = 0;; ++i) {
    if (i == sizes_.size()) {
      uint64_t size = 0;
      HRESULT hr = cb_->GetVolumeSize(static_cast<uint32_t>(i), &size);
      // A size of 0 would never move start forward and the loop would not end. S_FALSE counts as
      // success in COM, so it becomes E_FAIL before it reaches the library.
      if (hr != S_OK || size == 0) return hr == S_OK ? E_INVALIDARG : (hr == S_FALSE ? E_FAIL : hr);
      sizes_.push_back(size);
    }
    if (pos < start + sizes_[i]) {
      *index = i;
      *offset = pos - start;
      *room = sizes_[i] - *offset;
      return S_OK;
    }
    start += sizes_[i];
  }
}

// Splits the data at volume boundaries, one chunk for each pass of the loop. On failure processed
// still tells how many bytes went out, because the counters advance before the result is tested.
HRESULT MultiVolumeOutStream::Write(const void* data, uint32_t size, uint32_t* processed) noexcept {
  return Guarded([&]() -> HRESULT {
    if (processed) *processed = 0;
    std::lock_guard lock(mu_);
    const char* p = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < size) {
      size_t index;
      uint64_t offset, room;
      HRESULT hr = VolumeAt(pos_, &index, &offset, &room);
      if (hr != S_OK) return hr;
      // Creates the volumes in order up to the one needed, so a position far ahead also creates
      // those in between and streams_ has no gaps.
      while (streams_.size() <= index) {
        ComPtr<ISequentialOutStream> seq;
        hr = cb_->GetVolumeStream(static_cast<uint32_t>(streams_.size()), seq.Put());
        if (hr != S_OK || !seq) return hr == S_OK ? E_FAIL : hr;
        ComPtr<IOutStream> out = seq.As<IOutStream>();
        if (!out) return E_NOINTERFACE;
        streams_.push_back(out);
      }
      IOutStream* vol = streams_[index].Get();
      // Needed before each chunk: Seek on this object changes only pos_, so a volume's own
      // position may be stale.
      hr = vol->Seek(static_cast<int64_t>(offset), seek_origin::kSet, nullptr);
      if (hr != S_OK) return hr;
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(room, size - done));
      uint32_t written = 0;
      hr = vol->Write(p + done, chunk, &written);
      done += written;
      pos_ += written;
      length_ = std::max(length_, pos_);
      if (processed) *processed = done;
      if (hr != S_OK) return hr;
      // Success without progress would repeat the same chunk forever, so it counts as a failure.
      if (written == 0) return E_FAIL;
    }
    return S_OK;
  });
}

// Only moves pos_; no volume is touched until the next Write. A position beyond the end is
// accepted, and the end is length_, the highest position written so far.
HRESULT MultiVolumeOutStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept {
  std::lock_guard lock(mu_);
  int64_t base = origin == seek_origin::kSet ? 0 : origin == seek_origin::kCur ? static_cast<int64_t>(pos_)
                                                  : origin == seek_origin::kEnd ? static_cast<int64_t>(length_) : -1;
  // The base is -1 only for an unknown origin.
  if (base < 0) return STG_E_INVALIDFUNCTION;
  if (base + offset < 0) return E_INVALIDARG;
  pos_ = static_cast<uint64_t>(base + offset);
  if (newPosition) *newPosition = pos_;
  return S_OK;
}

HRESULT MultiVolumeOutStream::SetSize(uint64_t newSize) noexcept {
  std::lock_guard lock(mu_);
  if (newSize >= length_) return S_OK;  // volumes are filled as data arrives
  // Shrink: cut the volume that holds the new end, empty the later ones.
  uint64_t start = 0;
  for (size_t i = 0; i < streams_.size() && i < sizes_.size(); ++i) {
    // With sizes 10 and 20 and a new size of 15, the first volume keeps 10 bytes and the second
    // min(20, 5) = 5. Later ones get 0: their files stay, but empty.
    uint64_t keep = newSize > start ? std::min(sizes_[i], newSize - start) : 0;
    HRESULT hr = streams_[i]->SetSize(keep);
    if (hr != S_OK) return hr;
    start += sizes_[i];
  }
  length_ = newSize;
  return S_OK;
}

// Gives up the references held here. Write calls this after the update and before it removes any
// volume of a failed archive.
void MultiVolumeOutStream::CloseAll() {
  std::lock_guard lock(mu_);
  streams_.clear();
}

// ---------------------------------------------------------------- OpenCallback

OpenCallback::OpenCallback(std::shared_ptr<const Library> lib, std::optional<std::string> password)
    : lib_(std::move(lib)), password_(std::move(password)) {}

HRESULT OpenCallback::SetTotal(const uint64_t*, const uint64_t*) noexcept { return S_OK; }
HRESULT OpenCallback::SetCompleted(const uint64_t*, const uint64_t*) noexcept { return S_OK; }

HRESULT OpenCallback::CryptoGetTextPassword(BSTR* password) noexcept {
  return Guarded([&]() -> HRESULT {
    if (!password) return E_POINTER;
    *password = nullptr;
    // Set before the password is looked at, so that Open can tell an archive that wants a password
    // from one that failed for another reason.
    asked_.store(true);
    if (!password_) return E_ABORT;
    return CopyPassword(*lib_, password_, password);
  });
}

// ---------------------------------------------------------------- status

const char* StatusName(ArchiveStatus status) {
  // Having no default label lets a compiler warn about a status missing here; the "?" is reached
  // only by a value outside the enumeration.
  switch (status) {
    case ArchiveStatus::Ok: return "ok";
    case ArchiveStatus::LibraryMissing: return "library missing";
    case ArchiveStatus::CannotCreate: return "cannot create";
    case ArchiveStatus::CannotOpen: return "cannot open";
    case ArchiveStatus::Cancelled: return "cancelled";
    case ArchiveStatus::WrongPassword: return "wrong password";
    case ArchiveStatus::DataError: return "data error";
    case ArchiveStatus::UnsafeEntry: return "unsafe entry";
    case ArchiveStatus::UnreadableFiles: return "unreadable files";
    case ArchiveStatus::WriteError: return "write error";
    case ArchiveStatus::Failed: return "failed";
  }
  return "?";
}

namespace {
std::string HexCode(HRESULT hr) {
  char buf[16];
  // Printed as unsigned, so E_FAIL reads 0x80004005 rather than a negative number.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

ArchiveResult Fail(ArchiveStatus status, std::string message, HRESULT hr = E_FAIL) {
  ArchiveResult r;
  r.status = status;
  r.hr = hr;
  r.message = std::move(message);
  return r;
}

// Archive settings through ISetProperties.
HRESULT ApplyCompression(const Library& lib, IOutArchive* archive, const CompressionOptions& c, bool hasPassword) {
  std::vector<std::wstring> names;
  std::vector<PROPVARIANT> values;
  // Adds one entry to both lists, which must stay parallel. The returned pointer holds only until
  // the next add, as the vector may move its elements, so callers fill it in at once.
  auto add = [&](const wchar_t* name) -> PROPVARIANT* {
    names.emplace_back(name);
    values.emplace_back();
    SetEmpty(&values.back());
    return &values.back();
  };
  // A negative level leaves the library's default in force, as does a thread count of 0.
  if (c.level >= 0) SetUInt32(add(L"x"), static_cast<uint32_t>(c.level));
  if (c.threads > 0) SetUInt32(add(L"mt"), c.threads);
  if (c.solid) SetBool(add(L"s"), *c.solid);
  if (c.storeCreationTime) SetBool(add(L"tc"), true);
  if (c.storeAccessTime) SetBool(add(L"ta"), true);
  // Headers can be encrypted only under a password, so without one the option is left out.
  if (c.encryptHeaders && hasPassword) SetBool(add(L"he"), true);
  if (!c.method.empty()) {
    if (!SetString(lib, add(L"0"), Utf8ToWide(c.method))) {
      for (auto& v : values) lib.ClearVariant(&v);
      return E_OUTOFMEMORY;
    }
  }
  // With nothing to set, the archive object need not support ISetProperties at all.
  if (names.empty()) return S_OK;
  ComPtr<ISetProperties> setter = ComPtr<IOutArchive>(archive).As<ISetProperties>();
  HRESULT hr = E_NOINTERFACE;
  if (setter) {
    // Pointers are collected only after the last name was added; growing the list earlier would
    // have moved the strings.
    std::vector<const wchar_t*> namePtrs;
    for (auto& n : names) namePtrs.push_back(n.c_str());
    hr = setter->SetProperties(namePtrs.data(), values.data(), static_cast<uint32_t>(values.size()));
  }
  // The values stay owned here whether or not the library took the settings, so the method string
  // is released on both paths.
  for (auto& v : values) lib.ClearVariant(&v);
  return hr;
}
}  // namespace

// ---------------------------------------------------------------- ArchiveWriter

ArchiveResult ArchiveWriter::Write(const fs::path& archive, const std::vector<ArchiveItem>& items,
                                   const WriteOptions& options) {
  return Write(archive, std::make_shared<const VectorItems>(items, true), options);
}

// Compression settings are applied before the target is created, so refused settings leave an
// existing file of that name untouched. Once the update has run, every outcome passes through the
// status choice and the cleanup at the end.
ArchiveResult ArchiveWriter::Write(const fs::path& archive, std::shared_ptr<const ItemSource> items,
                                   const WriteOptions& options) {
  if (!lib_) return Fail(ArchiveStatus::LibraryMissing, "7-Zip library is not loaded");
  HRESULT hr = S_OK;
  ComPtr<IOutArchive> out = lib_->CreateOutArchive7z(&hr);
  if (!out) return Fail(ArchiveStatus::CannotCreate, "7z archive object cannot be created: " + HexCode(hr), hr);
  hr = ApplyCompression(*lib_, out.Get(), options.compression, options.password.has_value());
  if (hr != S_OK) return Fail(ArchiveStatus::Failed, "archive settings refused: " + HexCode(hr), hr);

  UpdateCallback::Settings settings;
  settings.password = options.password;
  settings.progress = options.progress;
  settings.sources = options.sources;
  settings.volumeSizes = options.volumeSizes;
  if (!options.volumeSizes.empty()) {
    // Splits the path around the volume number: "/b/full.7z" gives "/b/full" and ".7z", and the
    // first volume becomes "/b/full.01.7z".
    settings.volumeName = (archive.parent_path() / archive.stem()).string();
    settings.volumeExtension = archive.extension().string();
  }
  ComPtr<UpdateCallback> cb = MakeObject<UpdateCallback>(lib_, std::move(items), std::move(settings));

  ComPtr<MultiVolumeOutStream> multi;
  ComPtr<OutFileStream> file;
  ISequentialOutStream* target = nullptr;
  if (!options.volumeSizes.empty()) {
    // The volume stream holds its own reference to the callback, which therefore serves both as
    // the source of items and as the maker of volumes.
    multi = MakeObject<MultiVolumeOutStream>(ComPtr<IArchiveUpdateCallback2>(cb.Get()));
    target = multi.Get();
  } else {
    int err = 0;
    file = OutFileStream::Create(archive, &err);
    if (!file)
      return Fail(ArchiveStatus::CannotCreate, "archive file cannot be created: " + archive.string() + ": " +
                                                   std::strerror(err), HResultFromErrno(err));
    target = file.Get();
  }

  hr = out->UpdateItems(target, cb->ItemCount(), cb.Get());
  HRESULT closeHr = S_OK;
  // Closing can bring up a write error that the earlier calls did not show, so its result is kept
  // and turns an otherwise successful update into WriteError.
  if (file) closeHr = file->Close();
  if (multi) multi->CloseAll();
  out.Reset();

  ArchiveResult result;
  result.hr = hr;
  result.failedFiles = cb->FailedFiles();
  result.volumes = cb->VolumeFiles();
  // The order decides which cause is named. The library's own failure comes before a close error,
  // and the cancel flag is consulted as well as E_ABORT because stopResult may be another code.
  // Unreadable files count only when everything else went well.
  if (hr == S_OK && closeHr != S_OK) {
    result.hr = closeHr;
    result.status = ArchiveStatus::WriteError;
    result.message = "archive file cannot be written: " + HexCode(closeHr);
  } else if (hr != S_OK && (hr == E_ABORT || cb->Cancelled())) {
    result.status = ArchiveStatus::Cancelled;
    result.message = "archive cancelled";
  } else if (hr == E_OUTOFMEMORY) {
    result.status = ArchiveStatus::Failed;
    result.message = "out of memory";
  } else if (hr != S_OK) {
    result.status = ArchiveStatus::Failed;
    result.message = "archive failed: " + HexCode(hr);
  } else if (!result.failedFiles.empty()) {
    result.status = ArchiveStatus::UnreadableFiles;
    result.message = std::to_string(result.failedFiles.size()) + " file(s) could not be read";
  }
  const bool keep = options.keepWithUnreadableFiles && result.status == ArchiveStatus::UnreadableFiles;
  // A partial archive is removed. For volumes only the files that the callback recorded are
  // deleted; keepWithUnreadableFiles spares an archive whose sole problem is missing files.
  if (!result.ok() && !keep) {
    std::error_code ec;
    if (file) fs::remove(archive, ec);
    for (const auto& v : result.volumes) fs::remove(v, ec);
  }
  return result;
}

// ---------------------------------------------------------------- extraction

namespace {

// Opens (creating when missing) a folder below dirfd without following symbolic links.
int OpenSubFolder(int dirfd, const std::string& name) {
  // An existing name is accepted at this point; the openat below decides whether it is a real
  // folder, failing for a file or a symbolic link.
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Serves one extraction. For an entry the library calls GetStream, writes the data and calls
// SetOperationResult; current_ carries the open file from the first call to the last. mu_ guards
// current_ and the collected lists, while progress has its own mutex, so the listener is not
// called with mu_ held.
class ExtractCallback final : public IArchiveExtractCallback, public ICryptoGetTextPassword, public RefCounted {
 public:
  // passwordProven: the password already decrypted the archive's headers.
  ExtractCallback(std::shared_ptr<const Library> lib, std::shared_ptr<const std::vector<EntryInfo>> entries, int rootFd,
                  std::optional<std::string> password, bool passwordProven, ProgressSink progress,
                  bool testOnly)
      : lib_(std::move(lib)), entriesHeld_(std::move(entries)), entries_(*entriesHeld_), rootFd_(rootFd),
        password_(std::move(password)), progress_(std::move(progress)), testOnly_(testOnly),
        passwordProven_(passwordProven) {}

  SZ_IMPLEMENT_UNKNOWN(IArchiveExtractCallback, IProgress, ICryptoGetTextPassword)

  HRESULT SetTotal(uint64_t total) noexcept override {
    total_.store(total);
    return S_OK;
  }
  HRESULT SetCompleted(const uint64_t* completed) noexcept override {
    return Guarded([&] {
      return Report(progress_, progressMu_, completed ? *completed : 0, total_.load()) ? progress_.stopResult : S_OK;
    });
  }

  HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) noexcept override {
    return Guarded([&]() -> HRESULT {
      if (!out) return E_POINTER;
      *out = nullptr;
      std::lock_guard lock(mu_);
      current_.reset();
      // Remembered even when no stream is given out, because SetOperationResult receives no index
      // and needs it for tested and skipped entries too.
      currentIndex_ = index;
      if (askMode != ask_mode::kExtract || testOnly_) return S_OK;
      if (index >= entries_.size()) return E_INVALIDARG;
      const EntryInfo& e = entries_[index];
      auto parts = SafeEntryComponents(e.name);
      if (!parts) {
        refused_.push_back(e.name);
        return S_OK;  // no stream: the library skips the data
      }
      // The last part of a file's name is the file itself; for a folder entry all parts are
      // folders to create.
      const size_t folders = e.isDir ? parts->size() : parts->size() - 1;
      const int dirfd = OpenFolder(*parts, folders);
      if (dirfd < 0) {
        // Only this entry is skipped and the extraction goes on, but the recorded error still
        // shows in the final status.
        writeErrors_.push_back(e.name + ": " + std::strerror(errno));
        return S_OK;
      }
      if (e.isDir) {
        // Applied only after all files are written, because a folder without write permission
        // would refuse its own files.
        if (auto mode = UnixMode(e)) folderModes_.emplace_back(*parts, *mode);
        return S_OK;
      }
      // A new file is written under its name; an existing one is replaced only once the new
      // content is complete, from a temporary file beside it.
      const std::string& leaf = parts->back();
      std::string temp = leaf;
      bool replacing = false;
      // O_EXCL makes an existing file or link fail with EEXIST instead of being written through.
      // The file stays private to its owner until fchmod sets the final mode.
      int fd = ::openat(dirfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) {
        replacing = true;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
          // The name is cut to 200 bytes so that the result stays within the usual limit of 255: 1
          // + 200 + 1 + at most 24 for the suffix + 5 = 231.
          temp = "." + leaf.substr(0, 200) + "." + TempSuffix() + ".part";
          fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          // Another name helps only against a clash; other errors would repeat.
          if (fd < 0 && errno != EEXIST) break;
        }
      }
      if (fd < 0) {
        writeErrors_.push_back(e.name + ": " + std::strerror(errno));
        // Unlike a folder problem, a file that cannot be created stops the whole extraction.
        return E_ABORT;
      }
      ::fchmod(fd, UnixMode(e).value_or(0644));
      // The stream gets two references, one kept here and one for the library, so it can still be
      // dated and closed after the library has released its own.
      current_ = Current{OutFileStream::FromFd(fd), *parts, dirfd, temp, replacing};
      *out = static_cast<IOutStream*>(ComPtr<OutFileStream>(current_->stream).Detach());
      return S_OK;
    });
  }

  HRESULT PrepareOperation(int32_t) noexcept override { return S_OK; }

  // Files the entry's result under the right list and then finishes or removes its file. A damaged
  // entry alone still returns S_OK, so the remaining entries are extracted; a failed close or
  // rename is passed back to the library.
  HRESULT SetOperationResult(int32_t result) noexcept override {
    return Guarded([&]() -> HRESULT {
      std::lock_guard lock(mu_);
      const EntryInfo* e = currentIndex_ < entries_.size() ? &entries_[currentIndex_] : nullptr;
      if (result != op_result::kOK) {
        std::string name = e ? e->name : std::to_string(currentIndex_);
        // The format has no password check: a wrong key shows as a data or CRC error of an encrypted
        // entry, and so does damage. Which one it was is decided once the extraction has ended.
        bool encryptedDataError = e && e->encrypted &&
                                  (result == op_result::kDataError || result == op_result::kCRCError ||
                                   result == op_result::kUnsupportedMethod);
        if (result == op_result::kWrongPassword) {
          wrongPassword_.push_back(name);
        } else if (encryptedDataError) {
          encryptedErrors_.push_back(name);
        } else {
          damaged_.push_back(name);
        }
      } else if (e && e->encrypted && e->size > 0) {
        // An empty entry has no data to check, so it proves nothing about the password and is
        // excluded.
        passwordProven_ = true;  // decrypted data passed its CRC check: the password is right
      }
      HRESULT hr = S_OK;
      if (current_) {
        if (e && e->mtime) current_->stream->SetModificationTime(*e->mtime);
        hr = current_->stream->Close();
        if (hr != S_OK && e) writeErrors_.push_back(e->name + ": close failed");
        // The rename comes last, after the data passed its check and the file was closed, and it
        // replaces the old file in one step. Until then the old content stays in place.
        if (result == op_result::kOK && hr == S_OK && current_->replacing &&
            ::renameat(current_->dirfd, current_->temp.c_str(), current_->dirfd, current_->parts.back().c_str()) != 0) {
          if (e) writeErrors_.push_back(e->name + ": " + std::strerror(errno));
          hr = E_FAIL;
        }
        if (result != op_result::kOK || hr != S_OK) {
          RemoveCurrent();
        } else {
          // Only files get here, since folders and skipped entries have no current_.
          written_.push_back(currentIndex_);
        }
        current_.reset();
      }
      return hr;
    });
  }

  HRESULT CryptoGetTextPassword(BSTR* password) noexcept override {
    return Guarded([&]() -> HRESULT {
      if (!password) return E_POINTER;
      *password = nullptr;
      passwordAsked_.store(true);
      if (!password_) return E_ABORT;
      return CopyPassword(*lib_, password_, password);
    });
  }

  bool Cancelled() const { return progress_.cancel && progress_.cancel->load(); }
  // After a failed or stopped extraction: the file being written is not left half-written.
  void DiscardUnfinished() {
    std::lock_guard lock(mu_);
    if (!current_) return;
    // Closed first and then unlinked, relative to the folder still held open in folderFd_.
    current_->stream->Close();
    RemoveCurrent();
    current_.reset();
  }
  // Only the cached folder is owned here; rootFd_ belongs to ExtractAll, which closes it.
  ~ExtractCallback() override {
    if (folderFd_ >= 0) ::close(folderFd_);
  }
  // Folder modes, deepest folder first, once their files are written.
  void ApplyFolderModes() {
    std::lock_guard lock(mu_);
    // A parent may lose its search permission through its own mode, after which the folders below
    // could not be reached.
    std::stable_sort(folderModes_.begin(), folderModes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [parts, mode] : folderModes_) {
      // Works on a duplicate so that the loop can close each descriptor it leaves without closing
      // the root itself.
      int dirfd = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
      for (size_t i = 0; i < parts.size() && dirfd >= 0; ++i) {
        int next = ::openat(dirfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dirfd);
        dirfd = next;
      }
      if (dirfd >= 0) {
        ::fchmod(dirfd, mode);
        ::close(dirfd);
      }
    }
  }
  bool PasswordAsked() const { return passwordAsked_.load(); }
  bool HasPassword() const { return password_.has_value(); }
  std::vector<std::string> Refused() const { std::lock_guard l(mu_); return refused_; }
  // Entries refused for a wrong password: those reported so, and the encrypted entries with a data
  // error unless the password was shown right (headers decrypted, or another encrypted entry passed).
  std::vector<std::string> WrongPassword() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out = wrongPassword_;
    if (!passwordProven_) out.insert(out.end(), encryptedErrors_.begin(), encryptedErrors_.end());
    return out;
  }
  // Complements WrongPassword: the undecided errors of encrypted entries appear in exactly one of
  // the two lists, depending on passwordProven_. Both are meant to be read after the extraction,
  // when that flag is final.
  std::vector<std::string> Damaged() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out = damaged_;
    if (passwordProven_) out.insert(out.end(), encryptedErrors_.begin(), encryptedErrors_.end());
    return out;
  }
  // Moves the list out, so it is good for one call.
  std::vector<uint32_t> TakeWritten() { std::lock_guard l(mu_); return std::move(written_); }
  std::vector<std::string> WriteErrors() const { std::lock_guard l(mu_); return writeErrors_; }

 private:
  struct Current {
    ComPtr<OutFileStream> stream;
    std::vector<std::string> parts;
    int dirfd;         // the folder of the file (folderFd_)
    std::string temp;  // the file being written there: the entry's name, or a temporary name
    bool replacing;    // temp replaces an existing file once complete
  };

  // The folder of the first `count` parts below the target, made where missing, walked without
  // following a symbolic link. The last one stays open for the next entry, most often of the same
  // folder. Owned here; -1 (errno set) on failure.
  int OpenFolder(const std::vector<std::string>& parts, size_t count) {
    // Extracting "a/b/x" and then "a/b/y" needs the folder a, b both times, and the second call
    // returns the open descriptor at once.
    if (folderFd_ >= 0 && folderParts_.size() == count && std::equal(folderParts_.begin(), folderParts_.end(), parts.begin()))
      return folderFd_;
    if (folderFd_ >= 0) ::close(folderFd_);
    folderFd_ = -1;
    folderParts_.clear();
    // A count of 0 means the target folder itself. The duplicate lets that case be cached and
    // closed like any other.
    int dirfd = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < count && dirfd >= 0; ++i) {
      int next = OpenSubFolder(dirfd, parts[i]);
      // close may overwrite errno, which the caller still needs for its message.
      int saved = errno;
      ::close(dirfd);
      errno = saved;
      dirfd = next;
    }
    if (dirfd < 0) return -1;
    folderFd_ = dirfd;
    folderParts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    return folderFd_;
  }

  // The permission bits of an entry that carries a Unix mode; set-user-ID, set-group-ID and
  // sticky bits are never restored.
  static std::optional<mode_t> UnixMode(const EntryInfo& e) {
    if (!e.attributes || !(*e.attributes & FILE_ATTRIBUTE_UNIX_EXTENSION)) return std::nullopt;
    // The value 0x81A40000 gives 0x81A4, and the mask leaves 0644.
    return static_cast<mode_t>((*e.attributes >> 16) & 0777);
  }

  // The counter keeps names apart within the process, and the random half makes a clash with files
  // left by other processes unlikely. Each thread has its own generator, so no lock is needed.
  static std::string TempSuffix() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng(std::random_device{}());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llx%llx", static_cast<unsigned long long>(rng() & 0xFFFFFFFFu),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return buf;
  }

  // A file whose data failed its check is not left behind; a file of the same name that was
  // there before stays as it was.
  void RemoveCurrent() { ::unlinkat(current_->dirfd, current_->temp.c_str(), 0); }

  int folderFd_ = -1;
  std::vector<std::string> folderParts_;

  std::shared_ptr<const Library> lib_;
  // Must be declared before entries_, which refers to the list it holds; members are initialised
  // in this order. Sharing the list also keeps it alive if the reader is closed meanwhile.
  const std::shared_ptr<const std::vector<EntryInfo>> entriesHeld_;
  const std::vector<EntryInfo>& entries_;
  const int rootFd_;
  const std::optional<std::string> password_;
  const ProgressSink progress_;
  const bool testOnly_;
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> passwordAsked_{false};
  std::mutex progressMu_;
  mutable std::mutex mu_;
  uint32_t currentIndex_ = 0;
  std::optional<Current> current_;
  bool passwordProven_;
  std::vector<std::string> refused_, damaged_, wrongPassword_, encryptedErrors_, writeErrors_;
  std::vector<uint32_t> written_;
  std::vector<std::pair<std::vector<std::string>, mode_t>> folderModes_;
};

std::optional<std::string> StringProp(const Library& lib, IInArchive* a, uint32_t i, PROPID id) {
  PropValue v(lib);
  if (a->GetProperty(i, id, v.Put()) != S_OK || v->vt != VT_BSTR || !v->bstrVal) return std::nullopt;
  return WideToUtf8(v->bstrVal);
}

// Accepts the integer widths listed, since a property's type is the library's choice. Signed
// values are converted, so a negative one becomes very large; Open cuts attributes back to 32
// bits.
std::optional<uint64_t> NumberProp(const Library& lib, IInArchive* a, uint32_t i, PROPID id) {
  PropValue v(lib);
  if (a->GetProperty(i, id, v.Put()) != S_OK) return std::nullopt;
  switch (v->vt) {
    case VT_UI1: return v->bVal;
    case VT_UI2: return v->uiVal;
    case VT_UI4: case VT_UINT: return v->ulVal;
    case VT_UI8: return v->uhVal;
    case VT_I4: case VT_INT: return static_cast<uint64_t>(v->lVal);
    case VT_I8: return static_cast<uint64_t>(v->hVal);
    default: return std::nullopt;
  }
}

std::optional<bool> BoolProp(const Library& lib, IInArchive* a, uint32_t i, PROPID id) {
  PropValue v(lib);
  if (a->GetProperty(i, id, v.Put()) != S_OK || v->vt != VT_BOOL) return std::nullopt;
  return v->boolVal != VARIANT_FALSE;
}

std::optional<FILETIME> TimeProp(const Library& lib, IInArchive* a, uint32_t i, PROPID id) {
  PropValue v(lib);
  if (a->GetProperty(i, id, v.Put()) != S_OK || v->vt != VT_FILETIME) return std::nullopt;
  return v->filetime;
}

}  // namespace

ArchiveReader::~ArchiveReader() { Close(); }

// The archive is closed before its stream is released, because it reads from that stream. The
// entry list is replaced rather than cleared, so other holders keep the old one and entries_ is
// never null.
void ArchiveReader::Close() {
  if (archive_) archive_->Close();
  archive_.Reset();
  stream_.Reset();
  headerPassword_.reset();
  entries_ = std::make_shared<const std::vector<EntryInfo>>();
}

// Closes the previous archive first and stores the new one only at the end, so after a failure the
// reader is empty and ExtractAll reports that no archive is open.
ArchiveResult ArchiveReader::Open(const fs::path& path, std::optional<std::string> password) {
  Close();
  password_ = std::move(password);
  if (!lib_) return Fail(ArchiveStatus::LibraryMissing, "7-Zip library is not loaded");
  HRESULT hr = S_OK;
  ComPtr<IInArchive> archive = lib_->CreateInArchive7z(&hr);
  if (!archive) return Fail(ArchiveStatus::CannotCreate, "7z archive object cannot be created: " + HexCode(hr), hr);
  int err = 0;
  ComPtr<InFileStream> stream = InFileStream::Open(path, &err);
  if (!stream)
    return Fail(ArchiveStatus::CannotOpen, "archive cannot be read: " + path.string() + ": " + std::strerror(err),
                HResultFromErrno(err));
  ComPtr<OpenCallback> cb = MakeObject<OpenCallback>(lib_, password_);
  hr = archive->Open(stream.Get(), nullptr, cb.Get());
  if (hr != S_OK) {
    archive->Close();
    // Tested before E_ABORT, because OpenCallback itself returns that code when it is asked for a
    // password it does not have.
    if (cb->PasswordAsked())
      return Fail(ArchiveStatus::WrongPassword,
                  password_ ? "wrong password for the archive headers" : "the archive needs a password", hr);
    if (hr == E_ABORT) return Fail(ArchiveStatus::Cancelled, "opening cancelled", hr);
    return Fail(ArchiveStatus::CannotOpen, "not a 7z archive or its headers are damaged: " + path.string(), hr);
  }
  uint32_t count = 0;
  archive->GetNumberOfItems(&count);
  std::vector<EntryInfo> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EntryInfo e;
    e.index = i;
    auto name = StringProp(*lib_, archive.Get(), i, kpidPath);
    e.name = name ? *name : std::string();
    // Only the separators are unified. Leading slashes and ".." stay in the name, so extraction
    // judges what the archive really contains.
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    e.isDir = BoolProp(*lib_, archive.Get(), i, kpidIsDir).value_or(false);
    e.size = NumberProp(*lib_, archive.Get(), i, kpidSize).value_or(0);
    e.packedSize = NumberProp(*lib_, archive.Get(), i, kpidPackSize).value_or(0);
    e.mtime = TimeProp(*lib_, archive.Get(), i, kpidMTime);
    e.ctime = TimeProp(*lib_, archive.Get(), i, kpidCTime);
    e.atime = TimeProp(*lib_, archive.Get(), i, kpidATime);
    if (auto a = NumberProp(*lib_, archive.Get(), i, kpidAttrib)) e.attributes = static_cast<uint32_t>(*a);
    e.encrypted = BoolProp(*lib_, archive.Get(), i, kpidEncrypted).value_or(false);
    entries.push_back(std::move(e));
  }
  archive_ = archive;
  // Headers that asked for the password and then opened show that it is right. ExtractAll passes
  // this on, so a later data error counts as damage and not as a wrong password.
  headerPassword_ = cb->PasswordAsked() ? password_ : std::nullopt;
  stream_ = stream;
  entries_ = std::make_shared<const std::vector<EntryInfo>>(std::move(entries));
  return ArchiveResult{};
}

// Expects a result of the archive now open, since the indexes refer to its entry list. When two
// entries share a path it is listed once, at the place of the first.
std::vector<fs::path> ArchiveReader::WrittenPaths(const fs::path& target, const ArchiveResult& r) const {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (uint32_t index : r.writtenEntries) {
    if (index >= entries_->size()) continue;
    auto rel = SafeEntryPath((*entries_)[index].name);
    if (rel && seen.insert(*rel).second) out.push_back(target / *rel);
  }
  return out;
}

ArchiveResult ArchiveReader::ExtractAll(const fs::path& target, const ExtractOptions& options) {
  if (!archive_) return Fail(ArchiveStatus::Failed, "no archive is open");
  int rootFd = -1;
  // A test run needs no target: nothing is created, and rootFd stays -1.
  if (!options.testOnly) {
    std::error_code ec;
    // The error is not looked at, because the open below fails if the folder is still missing. A
    // link is followed for the target itself, unlike for the folders below it.
    fs::create_directories(target, ec);
    rootFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
      return Fail(ArchiveStatus::WriteError, "target folder cannot be opened: " + target.string(),
                  HResultFromErrno(errno));
  }
  ComPtr<ExtractCallback> cb =
      MakeObject<ExtractCallback>(lib_, entries_, rootFd, password_,
                                  headerPassword_.has_value() && headerPassword_ == password_, options.progress,
                                  options.testOnly);
  // A null index list with a count of -1 asks for all entries.
  HRESULT hr = archive_->Extract(nullptr, static_cast<uint32_t>(-1), options.testOnly ? 1 : 0, cb.Get());
  // Must come before the folder modes, which could take away the permission to delete the
  // unfinished file.
  cb->DiscardUnfinished();
  if (rootFd >= 0) {
    cb->ApplyFolderModes();
    ::close(rootFd);
  }

  ArchiveResult r;
  r.hr = hr;
  r.refusedEntries = cb->Refused();
  r.damagedEntries = cb->Damaged();
  r.writtenEntries = cb->TakeWritten();
  auto wrong = cb->WrongPassword();
  auto writeErrors = cb->WriteErrors();
  // The first matching cause names the result. Write errors are tested before E_ABORT because
  // GetStream returns that code after recording one. Damaged and refused entries come last, when
  // the library itself succeeded.
  if (hr != S_OK && cb->Cancelled()) {
    r.status = ArchiveStatus::Cancelled;
    r.message = "extraction cancelled";
  } else if (!wrong.empty() || (hr != S_OK && cb->PasswordAsked() && !cb->HasPassword())) {
    r.status = ArchiveStatus::WrongPassword;
    r.message = cb->HasPassword() ? "wrong password" : "the archive needs a password";
    // Entries that failed for the password are also listed as damaged, so a caller finds all
    // failed entries in one list.
    r.damagedEntries.insert(r.damagedEntries.end(), wrong.begin(), wrong.end());
  } else if (!writeErrors.empty()) {
    r.status = ArchiveStatus::WriteError;
    r.message = "cannot write " + writeErrors.front();
  } else if (hr == E_ABORT) {
    r.status = ArchiveStatus::Cancelled;
    r.message = "extraction stopped";
  } else if (hr != S_OK) {
    r.status = ArchiveStatus::Failed;
    r.message = "extraction failed: " + HexCode(hr);
  } else if (!r.damagedEntries.empty()) {
    r.status = ArchiveStatus::DataError;
    r.message = std::to_string(r.damagedEntries.size()) + " damaged entr(y/ies), first: " + r.damagedEntries.front();
  } else if (!r.refusedEntries.empty()) {
    // The other entries have been extracted by then; this status says only that some were left
    // out.
    r.status = ArchiveStatus::UnsafeEntry;
    r.message = "entries refused (they would leave the target folder): " + r.refusedEntries.front();
  }
  return r;
}

}  // namespace sz
