// vaultory-dbcipher: converts one database file in place between plain SQLite and the
// page-level cipher form. Runs as its own process because it carries its own SQLite.
//
//   vaultory-dbcipher encrypt|decrypt <file>     (the key is the first line of standard input)
//
// The converted database is written to a temporary file beside the original, checked, and
// renamed over it; the journal mode (write-ahead log or not) is kept.
// Exit codes: 0 done, 2 the file is not a database of the expected form (left untouched),
// 1 any other failure (the original is left untouched).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kNotThisForm = 2;

bool HasPlainHeader(const std::string& path) {
  static const char kHeader[16] = "SQLite format 3";  // 15 characters and the terminating NUL
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n == 16 && std::memcmp(buf, kHeader, 16) == 0;
}

class Db {
 public:
  ~Db() { Close(); }
  bool Open(const std::string& path) {
    return sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  }
  bool Key(const std::string& key) {
    return sqlite3_key(db_, key.data(), static_cast<int>(key.size())) == SQLITE_OK;
  }
  void Close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  // Runs one statement with text parameters; the first column of the first row into *out.
  bool Run(const char* sql, std::initializer_list<std::string> params = {}, std::string* out = nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    int i = 1;
    for (const auto& p : params) {
      sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    }
    int rc;
    bool first = true;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (first && out) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        *out = t ? reinterpret_cast<const char*>(t) : "";
      }
      first = false;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  }
  const char* Error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

 private:
  sqlite3* db_ = nullptr;
};

bool SyncPath(const std::string& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool FileNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int Convert(bool encrypt, const std::string& path, const std::string& key) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kNotThisForm;
  bool plain = HasPlainHeader(path);
  if (plain != encrypt) return kNotThisForm;  // already in the target form, or not a database

  Db src;
  if (!src.Open(path)) return kNotThisForm;
  if (!encrypt && !src.Key(key)) return kFailed;
  std::string mode;
  if (!src.Run("select count(*) from sqlite_master") || !src.Run("pragma journal_mode", {}, &mode)) {
    std::fprintf(stderr, "vaultory-dbcipher: not readable as a database: %s\n", src.Error());
    return kNotThisForm;
  }
  bool wal = mode == "wal";

  std::string tmpl = FolderOf(path) + "/.vo-cipher-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // an empty file counts as an empty database
  if (fd < 0) return kFailed;
  ::close(fd);
  const std::string tmp = tmpl;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "vaultory-dbcipher: %s: %s\n", what, src.Error());
    src.Close();
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-wal").c_str());
    ::unlink((tmp + "-shm").c_str());
    return kFailed;
  };

  const std::string outKey = encrypt ? key : std::string();
  if (!src.Run("attach database ?1 as vo_out key ?2", {tmp, outKey})) return fail("attach");
  if (!src.Run("select sqlcipher_export('vo_out')")) return fail("export");
  if (!src.Run("detach database vo_out")) return fail("detach");
  src.Close();  // the last connection checkpoints and removes the log

  {
    Db out;
    if (!out.Open(tmp)) return fail("open result");
    if (encrypt && !out.Key(key)) return fail("key result");
    std::string check;
    if (!out.Run("pragma integrity_check", {}, &check) || check != "ok") return fail("check result");
    if (wal && !out.Run("pragma journal_mode=wal")) return fail("journal mode");
  }
  // Someone else still holding the original open would leave its log beside the new file.
  if (FileNonEmpty(path + "-wal")) return fail("the database is in use");
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());

  ::chmod(tmp.c_str(), st.st_mode & 07777);
  if (!SyncPath(tmp, false)) return fail("sync");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  SyncPath(FolderOf(path), true);
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
    std::fprintf(stderr, "usage: vaultory-dbcipher encrypt|decrypt <file>  (key on standard input)\n");
    return kFailed;
  }
  std::string key;
  char buf[4097];
  size_t n = std::fread(buf, 1, sizeof buf - 1, stdin);
  key.assign(buf, n);
  auto nl = key.find('\n');
  if (nl != std::string::npos) key.resize(nl);
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) {
    std::fprintf(stderr, "vaultory-dbcipher: no key given\n");
    return kFailed;
  }
  int rc = Convert(std::strcmp(argv[1], "encrypt") == 0, argv[2], key);
  std::memset(key.data(), 0, key.size());
  return rc;
}
