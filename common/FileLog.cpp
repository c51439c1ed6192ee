#include "common/FileLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/text.h"

namespace {

// The longest log path the program accepts, in UTF-16 units.
constexpr size_t kMaxLogPath = 259;

// Text-mode output: every line feed goes to disk as CR LF.
std::string ToTextMode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

U_LOG::U_LOG() = default;

U_LOG::~U_LOG() {
  std::lock_guard<std::mutex> g(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void U_LOG::SetClock(const plat::Clock* clock) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = clock;
}

void U_LOG::SetBaseName(std::string_view base) {
  std::lock_guard<std::mutex> g(mu_);
  base_ = std::string(base);
}

int U_LOG::Write(std::string_view text, const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> g(mu_);
  if (text.empty() && folder.empty()) {
    if (file_ == nullptr) return 0;
    std::string end = ToTextMode("\r\n");
    std::fwrite(end.data(), 1, end.size(), file_);
    std::fclose(file_);
    file_ = nullptr;
    return 0;
  }

  const plat::Clock& clock = clock_ != nullptr ? *clock_ : plat::DefaultClock();
  plat::LocalTime t = clock.Local();
  std::string stamp = plat::Format("%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour, t.minute,
                                   t.second, t.millisecond);

  if (file_ == nullptr) {
    if (folder.empty()) return 0;  // the folder is not known yet: the line is lost
    std::string path = folder.string() + "/" + base_ + ".log";
    if (plat::Utf16Length(path) > kMaxLogPath) return 0;
    // The user's records: private whatever the umask, also when an older file was not.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    ::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
      ::close(fd);
      return 0;
    }
  }

  std::string bytes = AnsiText(plat::Format("[%s] %s\r\n", stamp, std::string(text)));
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
  return std::fflush(file_);
}

std::string AnsiText(std::string_view utf8) { return ToTextMode(plat::Utf8ToAnsi(utf8).value_or(std::string(utf8))); }

U_LOG& U_LOG::Instance() {
  static U_LOG log;
  return log;
}

void LogLine(std::string_view text) { U_LOG::Instance().Write(text); }
