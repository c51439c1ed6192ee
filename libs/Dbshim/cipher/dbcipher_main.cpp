// vaultory-dbcipher: converts one database file in place between plain SQLite and the
// page-level cipher form. Runs as its own process because it carries its own SQLite.
//
//   vaultory-dbcipher encrypt|decrypt <file>     (the key is the first line of standard input)
//
// The converted database is written to a temporary file beside the original, checked, and
// renamed over it; the journal mode (write-ahead log or not) is kept. The temporary files are
// removed on failure and when the helper is stopped by a signal; those of a helper that was
// killed outright are removed by a later run once they are an hour old.
// Exit codes: 0 done, 2 the file is not a database of the expected form (left untouched),
// 1 any other failure (the original is left untouched).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

constexpr const char* kTempPrefix = ".vo-cipher-";

// The temporary file of the conversion in progress and its companions, for the signal handler.
constexpr const char* kTempSuffixes[] = {"", "-journal", "-wal", "-shm"};
char g_temps[4][4200];
volatile sig_atomic_t g_haveTemps = 0;

void RemoveTemps() {
  for (const char* t : g_temps) {
    if (t[0] != '\0') ::unlink(t);
  }
}

extern "C" void OnStopSignal(int sig) {
  if (g_haveTemps) RemoveTemps();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

// Holds the stop signals back while a temporary file exists but is not yet tracked.
void HoldStopSignals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Records the temporary file's names for the signal handler; false when a name is too long.
bool TrackTemps(const std::string& tmp) {
  for (size_t i = 0; i < 4; ++i) {
    std::string name = tmp + kTempSuffixes[i];
    if (name.size() >= sizeof g_temps[i]) return false;
    std::memcpy(g_temps[i], name.c_str(), name.size() + 1);
  }
  g_haveTemps = 1;
  return true;
}

// Temporary files of ours (by name and owner) that a killed helper left in the folder.
void RemoveStaleTemps(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  const time_t limit = std::time(nullptr) - 3600;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, kTempPrefix, std::strlen(kTempPrefix)) != 0) continue;
    std::string p = folder + "/" + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < limit) {
      ::unlink(p.c_str());
    }
  }
  ::closedir(d);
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

  RemoveStaleTemps(FolderOf(path));
  std::string tmpl = FolderOf(path) + "/" + kTempPrefix + "XXXXXX";
  HoldStopSignals(true);
  int fd = ::mkstemp(tmpl.data());  // an empty file counts as an empty database
  if (fd >= 0) ::close(fd);
  const std::string tmp = tmpl;
  bool tracked = fd >= 0 && TrackTemps(tmp);
  if (fd >= 0 && !tracked) ::unlink(tmp.c_str());
  HoldStopSignals(false);
  if (!tracked) return kFailed;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "vaultory-dbcipher: %s: %s\n", what, src.Error());
    src.Close();
    RemoveTemps();
    g_haveTemps = 0;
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
  g_haveTemps = 0;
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
  CatchStopSignals();
  int rc = Convert(std::strcmp(argv[1], "encrypt") == 0, argv[2], key);
  std::memset(key.data(), 0, key.size());
  return rc;
}
