/*
 * Dumps one MySQL database with mysqldump, checks the output and packs it into a 7z archive; a
 * separate function checkpoints a SQLite database that has a write-ahead log. In the dump each
 * stage depends on the one before: paths are settled, the account goes into an option file, the
 * tool runs under a time limit, exit code and content are checked, and only then is the file
 * packed. A failed stage gives 0. The plain dump is removed last, after packing has read it.
 */
#include "DataBackup/Steward/engine/ProductDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/FileLog.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

namespace {

constexpr const char* kDefaultDbUser = "root";
constexpr const char* kDefaultDbPassword = "hoqza!@7$";
constexpr const char* kDefaultDumpPassword = "trakvynomj!";
constexpr const char* kMarker = "-- TallyxDB";

// An option-file value: double quotes, backslash and quote escaped. nullopt for a line break.
std::optional<std::string> OptionValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    // A line break would end the value and let the rest be read as another option, so it refuses
    // the whole value, as does a NUL.
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the client section into a new file of mode 0600 in `folder`; its path, or nullopt.
std::optional<fs::path> WriteOptionFile(const fs::path& folder) {
  auto user = OptionValue(plat::Setting(kTallyxDbUserSetting, kDefaultDbUser));
  auto password = OptionValue(plat::Setting(kTallyxDbPasswordSetting, kDefaultDbPassword));
  if (!user || !password) return std::nullopt;
  std::string text = "[client]\nuser=" + *user + "\npassword=" + *password + "\n";
  // An empty setting writes no line at all, which leaves the choice to the tool; an empty quoted
  // value would override it.
  for (auto [setting, key] : {std::pair{kTallyxDbHostSetting, "host"}, std::pair{kTallyxDbPortSetting, "port"},
                              std::pair{kTallyxDbSocketSetting, "socket"}}) {
    std::string v = plat::Setting(setting, "");
    if (v.empty()) continue;
    auto q = OptionValue(v);
    if (!q) return std::nullopt;
    text += std::string(key) + "=" + *q + "\n";
  }
  // mkostemp replaces the X characters inside tmpl itself, so from here on tmpl holds the real
  // file name for the unlink and the return.
  std::string tmpl = (folder / ".dump-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600, O_EXCL
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0600);
  // A short write counts as a failure too, since a cut-off file could carry half a password.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return std::nullopt;
  }
  return fs::path(tmpl);
}

// Gives "" when the file is absent or empty, so it can be used in a log line without a check.
std::string FirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// More than the tool's header: a table, a view or a row.
bool HasContent(const fs::path& dump) {
  std::ifstream in(dump, std::ios::binary);
  bool completed = false, content = false;
  for (std::string line; std::getline(in, line);) {
    // Tables and rows are matched at the start of a line, but views anywhere in it, because
    // mysqldump wraps view statements in version comments.
    if (line.rfind("CREATE TABLE", 0) == 0 || line.rfind("INSERT INTO", 0) == 0 ||
        line.find("VIEW `") != std::string::npos)
      content = true;
    // mysqldump writes this line at the end, so its absence marks a dump that was cut short.
    if (line.rfind("-- Dump completed", 0) == 0) completed = true;
  }
  return content && completed;
}

}  // namespace

std::string TallyxDatabaseName(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '\\') d.pop_back();
  // Trailing backslashes are already gone, so "D:\" has become "D:" and gives "", as does a bare
  // "acme\".
  size_t pos = d.rfind('\\');
  if (pos == std::string::npos) return "";
  return d.substr(pos + 1);
}

// When the tool is not found, both reference arguments keep their values; a 0 from any later point
// comes after they were changed to the dump archive's.
int DumpProductDatabase(std::string& archivePath, std::string& archiveType, const std::string& dir, int jobKind,
                        const DumpContext& ctx) {
  std::string t = ctx.serverTime ? ctx.serverTime() : "";
  std::string variant = ctx.archive.wow64 == 1 ? "Def64" : "Def";
  std::string tool = plat::Format("%s\\%s\\bin\\mysqldump.exe", plat::winpath::RemoveBackslash(ctx.tallyxDbPath), variant);
  auto toolHost = plat::winpath::ToHost(tool);
  if (ctx.tallyxDbPath.empty() || !toolHost || !plat::FileExists(*toolHost)) {
    LogLine("#mysqldump.exe File not Found!!!\n\n" + tool);
    return 0;
  }
  std::string db = TallyxDatabaseName(dir);
  std::string folder = plat::winpath::AddBackslash(plat::winpath::Parent(archivePath));
  // With folder D:\bak\, time 20240102030405678 and database acme this gives
  // D:\bak\20240102030405678_A_VR_acme.sql; the archive differs only in its extension.
  std::string dumpFile = plat::Format("%s%s_A_VR_%s.sql", folder, t, db);
  archivePath = plat::Format("%s%s_A_VR_%s.7z", folder, t, db);
  archiveType = "A";

  // A name that would read as an option or leave the folder is not dumped.
  if (db.empty() || db[0] == '-' || db.find('/') != std::string::npos || db.find('\0') != std::string::npos) {
    LogLine("mysqldump: database name refused: " + db);
    return 0;
  }
  auto dumpHost = plat::winpath::ToHost(dumpFile);
  auto archiveHost = plat::winpath::ToHost(archivePath);
  if (!dumpHost || !archiveHost) {
    LogLine("mysqldump: backup folder not mapped: " + folder);
    return 0;
  }
  plat::CreateFolderChain(dumpHost->parent_path());

  int result = 0;
  auto options = WriteOptionFile(dumpHost->parent_path());
  if (!options) {
    LogLine("mysqldump: option file cannot be written");
    return 0;
  }
  fs::path errors = dumpHost->string() + ".err";
  std::error_code ec;
  // An error file left by an earlier run must go first, or its first line could be logged as this
  // run's reason.
  fs::remove(errors, ec);
  int timeoutS = 3600;
  try {
    // stoi throws on text that is not a number or is out of range, and the 3600 set above then
    // stays.
    timeoutS = std::stoi(plat::Setting(kTallyxDumpTimeoutSetting, "3600"));
  } catch (...) {
  }
  // Stays empty when the tool could not be started or ran out of time, so only a tool that ended
  // by itself is judged below.
  std::optional<int> exit;
  {
    auto child = plat::Spawn(*toolHost,
                             {"--defaults-extra-file=" + options->string(), "--result-file=" + dumpHost->string(),
                              "--log-error=" + errors.string(), db},
                             {.workDir = toolHost->parent_path(), .nullStdio = true, .extraEnv = {}});
    if (!child) {
      LogLine("mysqldump: cannot be started: " + toolHost->string());
    } else {
      // The widening to 64 bits comes before the multiplication; as an int, the product would
      // overflow above 2147483 seconds.
      exit = child->Wait(std::chrono::milliseconds(static_cast<int64_t>(timeoutS) * 1000));
      if (!exit) {
        child->Kill();
        // Waits for the killed tool to be gone before its files are removed; the result is dropped
        // so that exit stays empty.
        child->Wait();
        LogLine(plat::Format("mysqldump time-out (%d s): %s", timeoutS, db));
      }
    }
  }
  fs::remove(*options, ec);  // the password leaves the disk as soon as the tool has ended

  bool dumped = false;
  if (exit && *exit != 0) {
    LogLine(plat::Format("mysqldump fail Ret:%d %s", *exit, FirstLine(errors)));
  } else if (exit) {
    if (!HasContent(*dumpHost)) {
      LogLine("mysqldump: empty dump: " + db);
    } else {
      // Opening for both reading and writing keeps the existing content, where writing alone would
      // truncate the dump.
      std::fstream f(*dumpHost, std::ios::in | std::ios::out | std::ios::binary);
      if (!f) {
        LogLine("-- TallyxDB Error");
      } else {
        f.seekp(0);
        // Overwrites the first 11 bytes in place, so the file keeps its length and the rest of the
        // dump does not move.
        f.write(kMarker, static_cast<std::streamsize>(std::char_traits<char>::length(kMarker)));
        dumped = static_cast<bool>(f);
      }
    }
  }
  fs::remove(errors, ec);

  if (dumped) {
    auto item = sz::ItemFromPath(*dumpHost, dumpHost->filename().string());
    if (item) {
      CArchiveUpdateCallback cb(jobKind, ctx.archive);
      cb.Init({CDirItem{*item, dumpFile}});
      cb.SetPassword(plat::Setting(kTallyxDumpPasswordSetting, kDefaultDumpPassword));
      sz::ArchiveResult r = cb.UpdateItems(*archiveHost);
      if (r.status == sz::ArchiveStatus::LibraryMissing || r.status == sz::ArchiveStatus::CannotCreate) {
        LogLine("7z.dll Load Fail");
      } else if (r.hr != sz::S_OK) {
        if (r.hr == sz::E_OUTOFMEMORY) LogLine("필요한 메모리가 할당할 수 없음");
        LogLine(plat::Format("zip fail Ret:%d", static_cast<int>(r.hr)));
      } else {
        // The library can report success although a file was skipped, so the archive counts only
        // when no file failed.
        result = cb.FailedFiles().empty() ? 1 : 0;
      }
    }
  }
  // Runs on success and failure alike, so neither a partial nor an unencrypted dump stays in the
  // backup folder.
  fs::remove(*dumpHost, ec);
  return result;
}

int CheckpointWal(const std::string& windowsPath) {
  const std::string lower = plat::ToLowerAscii(windowsPath);
  std::string wal;
  // Works on the lower-cased path so that the extension matches in any case: D:\L\Acme.DBS gives
  // d:\l\acme.dbs-wal. Near the end compare simply sees fewer characters.
  for (size_t i = 0; i < lower.size();) {
    if (lower.compare(i, 4, ".dbs") == 0) {
      wal += ".dbs-wal";
      i += 4;
    } else {
      wal += lower[i++];
    }
  }
  auto walHost = plat::winpath::ToHost(wal);
  auto dbHost = plat::winpath::ToHost(windowsPath);
  // Without a log file there is nothing to fold back, and the database is not opened.
  if (!walHost || !dbHost || !plat::FileExists(*walHost)) return 1;
  SQLite::Database db;
  // Read-write is needed because a checkpoint copies pages into the database file; if opening
  // fails, the step is passed over.
  if (db.Open(dbHost->string(), SQLite::OpenMode::ReadWrite) == 0) {
    db.ExecuteSQL("pragma wal_checkpoint;");
    db.Close();
  }
  return 1;
}

}  // namespace steward
