/*
 * Turns one downloaded archive into files below a target folder. Unpack7z and UnpackZip follow the
 * same path: refuse an empty file, open it, look at every entry, clear what stands in the way,
 * then write and list what was written in a PathList. No entry is written until the checking loop
 * has passed them all, so an Unsafe result leaves the target untouched. The restore worker calls
 * them once per archive with the archives sorted by name, so a later one may replace files of an
 * earlier one. What a failed or cancelled run already wrote stays on disk; the worker then removes
 * the whole restore folder.
 */
#include "DataBackup/Steward/restore/RestoreUnpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "libs/SevenZip/Archive.h"
#include "platform/fs.h"

namespace steward {
namespace fs = std::filesystem;

const char* UnpackStatusName(UnpackStatus s) {
  switch (s) {
    case UnpackStatus::Ok: return "ok";
    case UnpackStatus::Cancelled: return "cancelled";
    case UnpackStatus::WrongPassword: return "wrong password";
    case UnpackStatus::Unsafe: return "unsafe entry";
    case UnpackStatus::Empty: return "empty";
    case UnpackStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enum. Without a default label, compilers can warn when a
  // new status has no name here.
  return "failed";
}

// Open addressing with linear probing. A slot holds the position in paths_ plus one, so 0 can mean
// free. The table is at most half full, so a probe always meets a free slot and ends.
bool PathList::Add(std::string_view path) {
  const auto hash = [](std::string_view p) { return std::hash<std::string_view>{}(p); };
  // The path about to be added is counted too: with 64 slots the 33rd path gives 33 * 2 = 66 and
  // the table grows to 128. The growth happens even if that path then proves to be a duplicate.
  if ((paths_.size() + 1) * 2 > slots_.size()) {
    // Grow to keep the table at most half full.
    std::vector<uint32_t> grown(std::max<size_t>(64, slots_.size() * 2), 0);
    // Slots depend on the table size, so every position is placed anew. The stored paths are known
    // to differ, so no text is compared.
    for (size_t i = 0; i < paths_.size(); ++i) {
      size_t s = hash(paths_[i]) & (grown.size() - 1);
      while (grown[s] != 0) s = (s + 1) & (grown.size() - 1);
      grown[s] = static_cast<uint32_t>(i + 1);
    }
    slots_ = std::move(grown);
  }
  // Masking works as a modulo only while the size is a power of two, which starting at 64 and
  // doubling ensures. It has to be computed after the growth.
  size_t s = hash(path) & (slots_.size() - 1);
  for (; slots_[s] != 0; s = (s + 1) & (slots_.size() - 1))
    if (paths_[slots_[s] - 1] == path) return false;
  slots_[s] = static_cast<uint32_t>(paths_.Add(path) + 1);
  return true;
}

namespace {

constexpr uint32_t kAttributeReparsePoint = 0x400;

UnpackResult Result(UnpackStatus s, std::string message) {
  UnpackResult r;
  r.status = s;
  r.message = std::move(message);
  return r;
}

// The flag makes the restore worker log the message by itself instead of naming the archive file.
// Refused entries use plain Result and are logged with the file.
UnpackResult EntryError(UnpackStatus s, std::string message) {
  UnpackResult r = Result(s, std::move(message));
  r.zipEntryError = true;
  return r;
}

bool IsCancelled(const UnpackControl& c) { return c.cancel && c.cancel->load(); }

// Only `s` is lowered, so `tail` must be given in lower case. The cast keeps bytes above 127 from
// reaching tolower as negative values, which would be undefined.
bool EndsWithNoCase(const std::string& s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// The parts must be relative: appending an absolute part with /= would discard the target. Callers
// pass only what SafeEntryComponents returned.
fs::path Below(const fs::path& target, const std::vector<std::string>& parts) {
  fs::path p = target;
  for (const auto& part : parts) p /= part;
  return p;
}

bool IsLinkMode(uint32_t unixMode) { return S_ISLNK(unixMode); }

UnpackStatus From7z(sz::ArchiveStatus s) {
  switch (s) {
    case sz::ArchiveStatus::Ok: return UnpackStatus::Ok;
    case sz::ArchiveStatus::Cancelled: return UnpackStatus::Cancelled;
    case sz::ArchiveStatus::WrongPassword: return UnpackStatus::WrongPassword;
    case sz::ArchiveStatus::UnsafeEntry: return UnpackStatus::Unsafe;
    default: return UnpackStatus::Failed;
  }
}

// The archives of a chain are unpacked over each other. Where an earlier archive left a file and
// this entry needs a folder there, or left a folder where this entry is a file, the earlier one is
// removed: the later archive's state wins. Links are removed, never followed. `folders` keeps the
// folders already looked at.
void MakeRoomFor(const fs::path& target, const std::vector<std::string>& parts, bool isDir,
                 std::set<std::string>& folders) {
  fs::path p = target;
  for (size_t i = 0; i < parts.size(); ++i) {
    p /= parts[i];
    // For a file a/b/c.txt, "a" and "b" must be folders and only "c.txt" may be a file. For a
    // folder entry the last part must be a folder as well.
    const bool needFolder = isDir || i + 1 < parts.size();
    if (needFolder && folders.count(p.string())) continue;
    std::error_code ec;
    // The link itself is examined, not what it points to, so a link to a folder does not count as
    // a directory here and is removed where a real folder is needed.
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return;  // nothing below it exists either
    if (needFolder) {
      if (st.type() != fs::file_type::directory) {
        fs::remove(p, ec);
        // What was removed was no folder, so there is nothing below it left to look at.
        return;
      }
      folders.insert(p.string());
    } else if (st.type() == fs::file_type::directory) {
      plat::RemoveTree(p);
    }
  }
}

// An empty file is no archive, whatever its name says.
std::optional<UnpackResult> CheckNotEmpty(const fs::path& archive) {
  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  if (ec) return Result(UnpackStatus::Failed, "archive cannot be read: " + archive.string() + ": " + ec.message());
  if (size == 0) return Result(UnpackStatus::Empty, "archive is 0 bytes long: " + archive.string());
  return std::nullopt;
}

}  // namespace

// Tries the passwords at two points, because a wrong one may show on opening or only while
// extracting. `second` records that the second password is already in use, so that it is not tried
// twice.
UnpackResult Unpack7z(const std::shared_ptr<const sz::Library>& lib, const fs::path& archive, const fs::path& target,
                      const std::string& password, const std::optional<std::string>& secondPassword,
                      const UnpackControl& control) {
  if (auto bad = CheckNotEmpty(archive)) return *bad;
  if (!lib) return Result(UnpackStatus::Failed, "the 7-Zip library is not loaded");
  sz::ArchiveReader reader(lib);
  bool second = false;
  sz::ArchiveResult opened = reader.Open(archive, password);
  if (opened.status == sz::ArchiveStatus::WrongPassword && secondPassword) {
    second = true;
    opened = reader.Open(archive, *secondPassword);
  }
  if (!opened.ok()) return Result(From7z(opened.status), opened.message);

  // Every entry is checked before anything is written.
  std::vector<std::vector<std::string>> ddf;
  for (const sz::EntryInfo& e : reader.Entries()) {
    auto parts = sz::SafeEntryComponents(e.name);
    if (!parts) return Result(UnpackStatus::Unsafe, "entry would leave the restore folder: " + e.name);
    if (e.attributes) {
      uint32_t a = *e.attributes;
      // The Unix mode sits in the upper 16 bits and means something only when the extension bit is
      // set, hence the test before the shift.
      bool link = (a & kAttributeReparsePoint) ||
                  ((a & sz::FILE_ATTRIBUTE_UNIX_EXTENSION) && IsLinkMode(a >> 16));
      if (link) return Result(UnpackStatus::Unsafe, "link entry refused: " + e.name);
    }
    if (!e.isDir && EndsWithNoCase(e.name, ".ddf")) ddf.push_back(*parts);
  }
  // These are the names SQLite gives a database's side files, and one left by an earlier archive
  // could be read together with the newly unpacked file. They go before the extraction, so
  // companions packed in this archive survive. A missing one is no error.
  for (const auto& parts : ddf) {
    fs::path p = Below(target, parts);
    std::error_code ec;
    fs::remove(p.string() + "-shm", ec);
    fs::remove(p.string() + "-wal", ec);
  }
  std::set<std::string> folders;
  // Dereferenced without a test because the checking loop has already returned for any name that
  // yields no parts.
  for (const sz::EntryInfo& e : reader.Entries()) MakeRoomFor(target, *sz::SafeEntryComponents(e.name), e.isDir, folders);

  sz::ExtractOptions options;
  options.progress.cancel = control.cancel;
  options.progress.onProgress = control.progress;
  sz::ArchiveResult r = reader.ExtractAll(target, options);
  // Any failed extraction but a stop is tried again with the second password: a wrong key can also
  // show as damage. When that fails as well, the first failure is the one told, unless it was the
  // first password's.
  if (!r.ok() && r.status != sz::ArchiveStatus::Cancelled && secondPassword && !second) {
    reader.SetPassword(*secondPassword);
    sz::ArchiveResult again = reader.ExtractAll(target, options);
    // The second outcome counts unless it is a wrong password and the first was something else.
    // First Failed, then WrongPassword, stays Failed; first WrongPassword, then Failed, becomes
    // Failed. A stop during the second run is told as Cancelled.
    if (again.ok() || again.status != sz::ArchiveStatus::WrongPassword ||
        r.status == sz::ArchiveStatus::WrongPassword)
      r = std::move(again);
  }
  UnpackResult out = Result(From7z(r.status), r.message);
  for (uint32_t index : r.writtenEntries) {
    if (index >= reader.Entries().size()) continue;
    if (auto rel = sz::SafeEntryPath(reader.Entries()[index].name)) out.written.Add(*rel);
  }
  // A stop that came too late to interrupt the extraction still counts. The new result also drops
  // the list of written files.
  if (out.ok() && IsCancelled(control)) out = Result(UnpackStatus::Cancelled, "extraction cancelled");
  return out;
}

namespace {

// Closes the archive on every return path. zip_discard drops the handle without writing anything
// back.
struct ZipCloser {
  zip_t* za;
  ~ZipCloser() {
    if (za) zip_discard(za);
  }
};

struct ZipEntry {
  zip_uint64_t index;
  std::vector<std::string> parts;
  bool folder;
  uint64_t size;
  mode_t mode;
  time_t mtime;
};

}  // namespace

UnpackResult UnpackZip(const fs::path& archive, const fs::path& target, const std::string& password,
                       const UnpackControl& control) {
  if (auto bad = CheckNotEmpty(archive)) return *bad;
  int err = 0;
  ZipCloser za{zip_open(archive.c_str(), ZIP_RDONLY, &err)};
  if (!za.za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // Copied into a string first, since the text may belong to `ze` and go with zip_error_fini.
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Result(UnpackStatus::Failed, "not a ZIP archive: " + archive.string() + ": " + why);
  }
  zip_int64_t n = zip_get_num_entries(za.za, 0);
  if (n <= 0) return Result(UnpackStatus::Empty, "ZIP archive without entries: " + archive.string());

  // Every entry is checked before anything is written.
  std::vector<ZipEntry> entries;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return EntryError(UnpackStatus::Failed, "ZIP entry " + std::to_string(i) + " cannot be read");
    std::string name = st.name;
    auto parts = sz::SafeEntryComponents(name);
    if (!parts) return Result(UnpackStatus::Unsafe, "entry would leave the restore folder: " + name);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za.za, static_cast<zip_uint64_t>(i), 0, &os, &attr);
    mode_t mode = 0644;
    if (os == ZIP_OPSYS_UNIX) {
      if (IsLinkMode(attr >> 16)) return Result(UnpackStatus::Unsafe, "link entry refused: " + name);
      // Only the permission bits are taken: 0100755 gives 0755. If none are set the 0644 default
      // stays, so the file remains readable.
      if ((attr >> 16) & 0777) mode = (attr >> 16) & 0777;
    } else if (attr & kAttributeReparsePoint) {
      return Result(UnpackStatus::Unsafe, "link entry refused: " + name);
    }
    bool folder = name.back() == '/' || name.back() == '\\';
    // An unknown size counts as 0, so `done` can pass `total` in the progress calls.
    uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total += size;
    entries.push_back({static_cast<zip_uint64_t>(i), std::move(*parts), folder, size, mode,
                       (st.valid & ZIP_STAT_MTIME) ? st.mtime : time_t{0}});
  }

  // With an empty password none is set, and an encrypted entry then fails with ZIP_ER_NOPASSWD,
  // which is reported as a wrong password below.
  if (!password.empty()) zip_set_default_password(za.za, password.c_str());
  UnpackResult out;
  uint64_t done = 0;
  std::vector<char> buf(1 << 18);
  std::error_code ec;
  fs::create_directories(target, ec);
  std::set<std::string> folders;
  // Done for all entries before the first is written, so it only meets what earlier archives left.
  for (const ZipEntry& e : entries) MakeRoomFor(target, e.parts, e.folder, folders);
  for (const ZipEntry& e : entries) {
    if (IsCancelled(control)) return Result(UnpackStatus::Cancelled, "extraction cancelled");
    fs::path dest = Below(target, e.parts);
    if (e.folder) {
      fs::create_directories(dest, ec);
      if (ec) return EntryError(UnpackStatus::Failed, "cannot create " + dest.string() + ": " + ec.message());
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return EntryError(UnpackStatus::Failed, "cannot create " + dest.parent_path().string() + ": " + ec.message());
    zip_file_t* zf = zip_fopen_index(za.za, e.index, 0);
    if (!zf) {
      int code = zip_error_code_zip(zip_get_error(za.za));
      std::string why = zip_strerror(za.za);
      if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD)
        return EntryError(UnpackStatus::WrongPassword, "wrong password for " + dest.filename().string());
      return EntryError(UnpackStatus::Failed, "entry cannot be read: " + dest.filename().string() + ": " + why);
    }
    // Written beside its final name under a new name of its own (never another entry's file),
    // renamed into place once complete.
    std::string temp = (dest.parent_path() / ("." + dest.filename().string().substr(0, 200) + ".XXXXXX")).string();
    // mkostemp fills in the X's in place and creates the file exclusively, open to its owner only
    // until fchmod. Cutting the name to 200 bytes leaves 208 with the dot and suffix, within the
    // usual 255-byte limit.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      zip_fclose(zf);
      return EntryError(UnpackStatus::Failed, "cannot write " + dest.string() + ": " + std::strerror(errno));
    }
    std::string failure;
    bool cancelled = false;
    for (;;) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        int code = zip_error_code_zip(zip_file_get_error(zf));
        failure = (code == ZIP_ER_WRONGPASSWD ? "wrong password: " : "damaged entry: ") + dest.filename().string() +
                  ": " + zip_file_strerror(zf);
        break;
      }
      // Reading on to 0 matters: libzip compares the checksum at the end of the entry and reports
      // a mismatch as a negative count.
      if (got == 0) break;
      const char* p = buf.data();
      zip_int64_t left = got;
      // write may take fewer bytes than asked, so the rest is offered again; an interrupted call
      // is simply repeated.
      while (left > 0) {
        ssize_t w = ::write(fd, p, static_cast<size_t>(left));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failure = "cannot write " + dest.string() + ": " + std::strerror(errno);
          break;
        }
        p += w;
        left -= w;
      }
      if (!failure.empty()) break;
      done += static_cast<uint64_t>(got);
      if (control.progress) control.progress(done, total);
      if (IsCancelled(control)) {
        cancelled = true;
        break;
      }
    }
    zip_fclose(zf);
    if (failure.empty() && !cancelled) {
      ::fchmod(fd, e.mode);
      // Some file systems report a write error only on close, so the rename waits for its result.
      if (::close(fd) != 0) failure = "cannot write " + dest.string() + ": " + std::strerror(errno);
    } else {
      ::close(fd);
    }
    // rename replaces an existing file in one step, and a link at that name is itself replaced,
    // not followed.
    if (failure.empty() && !cancelled && ::rename(temp.c_str(), dest.c_str()) != 0)
      failure = "cannot write " + dest.string() + ": " + std::strerror(errno);
    if (!failure.empty() || cancelled) {
      ::unlink(temp.c_str());
      if (cancelled) return Result(UnpackStatus::Cancelled, "extraction cancelled");
      // The status is read back from the text, so this prefix must match the one set in the read
      // loop.
      bool wrong = failure.rfind("wrong password", 0) == 0;
      return EntryError(wrong ? UnpackStatus::WrongPassword : UnpackStatus::Failed, failure);
    }
    // 0 stands for no stored time and leaves the file with the time of unpacking.
    if (e.mtime) {
      struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
      ::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    std::string rel;
    for (const auto& part : e.parts) rel += (rel.empty() ? "" : "/") + part;
    // When two entries share a path, the later content replaces the earlier and the path is listed
    // once. Folders are not listed, so an archive of folders alone ends Ok with an empty list.
    out.written.Add(rel);
  }
  return out;
}

}  // namespace steward
