#include "common/FileLog.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fs.h"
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void U_LOG::SetNoSpaceHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(mu_);
  noSpace_ = std::move(handler);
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
  std::function<void()> tell;
  int result = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (text.empty() && folder.empty()) {
      if (fd_ < 0) return 0;
      std::string end = ToTextMode("\r\n");
      (void)!::write(fd_, end.data(), end.size());
      ::close(fd_);
      fd_ = -1;
      return 0;
    }

    const plat::Clock& clock = clock_ != nullptr ? *clock_ : plat::DefaultClock();
    plat::LocalTime t = clock.Local();
    std::string stamp = plat::Format("%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour, t.minute,
                                     t.second, t.millisecond);

    if (fd_ < 0) {
      if (folder.empty()) return 0;  // the folder is not known yet: the line is lost
      std::string path = folder.string() + "/" + base_ + ".log";
      if (plat::Utf16Length(path) > kMaxLogPath) return 0;
      // The user's records: private whatever the umask, also when an older file was not.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
      if (fd_ < 0) return 0;
      ::fchmod(fd_, 0600);
    }

    // One write a line, unbuffered: the file is whole up to the last line, and a line that does
    // not fit on the disk is dropped whole instead of waiting in a buffer. A write cut short (the
    // disk filled part-way) is taken back, so the next line starts where this one would have.
    std::string bytes = AnsiText(plat::Format("[%s] %s\r\n", stamp, std::string(text)));
    ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w != static_cast<ssize_t>(bytes.size())) {
      const int err = w < 0 ? errno : ENOSPC;
      if (w > 0) {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end >= w) (void)!::ftruncate(fd_, end - w);
      }
      ++dropped_;
      if (plat::IsNoSpace(err)) tell = noSpace_;
      result = EOF;
    }
  }
  if (tell) tell();
  return result;
}

std::string AnsiText(std::string_view utf8) { return ToTextMode(plat::Utf8ToAnsi(utf8).value_or(std::string(utf8))); }

U_LOG& U_LOG::Instance() {
  static U_LOG log;
  return log;
}

void LogLine(std::string_view text) { U_LOG::Instance().Write(text); }
