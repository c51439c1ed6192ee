// HTTP transport of the client: a POST over a plain socket, the fallback over libcurl, the
// request log, and the reply helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>

#include "DataBackup/Relaycall/XmlComponent.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/curl_cloexec.h"
#include "platform/netid.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace relaycall {
namespace {

// AppendToLog tests this size, 4 * 1024 * 1024 = 4194304 bytes, before it writes. A file can
// therefore pass the mark by one entry and is moved aside by the next call.
constexpr off_t kLogRotateBytes = 4 * 1024 * 1024;
// The most of a failed reply that goes into the log.
constexpr size_t kLogHeadBytes = 2048;

// Looks a host up in the host map setting first and asks DNS when no entry matches. The setting is
// read again at every Resolve, so a changed map counts from the next request on without a new
// resolver. The first matching entry wins, and a later duplicate of the same host has no effect.
class SettingResolver final : public Resolver {
 public:
  std::optional<Endpoint> Resolve(const std::string& host, uint16_t port) override {
    std::string map = plat::Setting(kHostMapSetting, "");
    size_t start = 0;
    while (start <= map.size()) {
      size_t end = map.find(';', start);
      if (end == std::string::npos) end = map.size();
      std::string item = map.substr(start, end - start);
      start = end + 1;
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      if (!plat::EqualsNoCase(plat::Trim(item.substr(0, eq)), host)) continue;
      std::string target = plat::Trim(item.substr(eq + 1));
      Endpoint ep;
      auto colon = target.rfind(':');
      // The port is optional: the entry "h=a:8080" gives address "a" and port 8080, while "h=a"
      // keeps the port the caller asked for. The address text is not checked here; Connect learns
      // from inet_pton whether it is a numeric IPv4 address.
      ep.address = colon == std::string::npos ? target : target.substr(0, colon);
      ep.port = colon == std::string::npos ? port : uint16_t(std::atoi(target.c_str() + colon + 1));
      return ep;
    }
    addrinfo hints{};
    // The cast of ai_addr to sockaddr_in and the buffer size below are right because the lookup is
    // limited to IPv4. Both have to change if another family is let in.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    ::freeaddrinfo(res);
    return Endpoint{buf, port};
  }
};

// Cuts behind the first "//" and then at the first slash: "//h:81/a/b" gives host "h:81" and path
// "/a/b", and a bare "h" gives the path "/". A port stays part of the host, and SendRequest2 takes
// it off itself.
void SplitUrl(const std::string& url, std::string& host, std::string& path) {
  auto p = url.find("//");
  std::string rest = p == std::string::npos ? url : url.substr(p + 2);
  auto slash = rest.find('/');
  host = slash == std::string::npos ? rest : rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
}

// Returns UTF-8, the encoding that LoadTolerant tells the XML parser to expect. Valid input passes
// through unchanged; other bytes take a round trip through UTF-16, so the parser gets the output
// of the conversion instead of the raw bytes.
std::string Decode(const std::string& bytes) {
  // The whole reply is decoded at once, so no character is cut between reads.
  if (plat::IsValidUtf8(bytes)) return bytes;
  return plat::Utf16ToUtf8(plat::Utf8ToUtf16(bytes));
}

struct Received {
  std::string bytes;
  size_t limit = 0;
  bool tooLarge = false;
};

// libcurl hands over the body piece by piece. The size is tested before the append, so bytes does
// not grow past limit: with a limit of 100 and 90 bytes held, a piece of 20 sets tooLarge and is
// dropped whole. SendRequest2 reads tooLarge afterwards, because libcurl itself reports just a
// failed write.
size_t CurlWrite(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  if (r->bytes.size() + size * n > r->limit) {
    r->tooLarge = true;
    return 0;  // ends the transfer
  }
  r->bytes.append(p, size * n);
  return size * n;
}

// Waits as poll() does, in short slices, so that a cancel ends the wait at once; -2 on a cancel.
int PollUnlessCancelled(pollfd& p, int timeoutMs, const std::function<bool()>& cancelled) {
  constexpr int kSliceMs = 50;
  // The deadline is fixed once on the steady clock, so the slices cannot add up to a longer wait
  // and a change of the wall clock does not matter. A time-out of 120 ms is waited for in slices
  // of at most 50, 50 and 20 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (cancelled()) return -2;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    int pr = ::poll(&p, 1, int(std::min<int64_t>(left.count(), kSliceMs)));
    // A slice that ends with 0 means that nothing has happened yet, so the loop goes on. A ready
    // socket or a poll error goes back to the caller; the error may be a plain EINTR, which the
    // receive loop of SendRequest answers by waiting again.
    if (pr != 0) return pr;
  }
}

int CurlProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

// Turns libcurl results into the WinINet numbers that GetInternetErrorText knows, so that the log
// of the fallback has one set of codes. A result without its own case, such as the abort after a
// cancel, becomes 12004.
unsigned long CurlToInternetError(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT: return 12002;
    case CURLE_URL_MALFORMAT: return 12005;
    case CURLE_UNSUPPORTED_PROTOCOL: return 12006;
    case CURLE_COULDNT_RESOLVE_HOST: return 12007;
    case CURLE_COULDNT_CONNECT: return 12029;
    case CURLE_SEND_ERROR: return 12030;
    case CURLE_RECV_ERROR: return 12031;
    case CURLE_GOT_NOTHING: return 12152;
    case CURLE_OUT_OF_MEMORY: return 12001;
    default: return 12004;
  }
}

}  // namespace

std::shared_ptr<Resolver> DefaultResolver() { return std::make_shared<SettingResolver>(); }

// A number outside the table gives "UnKnown". When CurlToInternetError gets a new code, add its
// text here too; the codes it returns now are covered.
std::string GetInternetErrorText(unsigned long code) {
  switch (code) {
    case 12001: return "Out of handles";
    case 12002: return "Timeout";
    case 12004: return "Internal Error";
    case 12005: return "Invalid URL";
    case 12006: return "Unrecognized Scheme: check the URL name in the settings";
    case 12007: return "Service Name Not Resolved";
    case 12008: return "Protocol Not Found";
    case 12013: return "Incorrect User Name";
    case 12014: return "Incorrect Password";
    case 12015: return "Login Failure";
    case 12016: return "Invalid Operation";
    case 12017: return "Operation Canceled";
    case 12020: return "Not Proxy Request";
    case 12023: return "No Direct Access";
    case 12026: return "Request Pending";
    case 12027: return "Incorrect Format";
    case 12028: return "Item not found";
    case 12029: return "Cannot connect";
    case 12030: return "Connection Aborted";
    case 12031: return "Connection Reset";
    case 12033: return "Invalid Proxy Request";
    case 12034: return "Need UI";
    case 12035: return "Sec Cert Date Invalid";
    case 12038: return "Sec Cert CN Invalid";
    case 12044: return "Client Auth Cert Needed";
    case 12045: return "Invalid CA Cert";
    case 12046: return "Client Auth Not Setup";
    case 12150: return "HTTP Header Not Found";
    case 12152: return "Invalid HTTP Server Response";
    case 12153: return "Invalid HTTP Header";
    case 12154: return "Invalid Query Request";
    case 12156: return "Redirect Failed";
    case 12159: return "TCP/IP not installed";
    default: return "UnKnown";
  }
}

namespace {

// Replaces the quoted value of every `name = "..."` (or '...') by "****"; an unterminated value is
// masked to the end. A plain scan: reply texts may be long and come from outside.
std::string MaskAttribute(const std::string& text, std::string_view name) {
  auto space = [&](size_t i) { return i < text.size() && std::isspace(static_cast<unsigned char>(text[i])); };
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t p = text.find(name, pos);
    if (p == std::string::npos) break;
    size_t q = p + name.size();
    while (space(q)) ++q;
    if (q < text.size() && text[q] == '=') {
      ++q;
      while (space(q)) ++q;
      if (q < text.size() && (text[q] == '"' || text[q] == '\'')) {
        // The value ends at the same kind of quote that opened it, so an apostrophe inside double
        // quotes does not end the masking early. The text up to the opening quote is kept, which
        // turns Token = "abc" into Token = "****", and the scan resumes behind the closing quote.
        size_t end = text.find(text[q], q + 1);
        out.append(text, pos, q - pos);
        out += "\"****\"";
        if (end == std::string::npos) return out;
        pos = end + 1;
        continue;
      }
    }
    // The name stood here without a quoted value, so the text is copied as it is. The search goes
    // on at q, which lies behind the name, and so each round moves forward.
    out.append(text, pos, q - pos);
    pos = q;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

// Runs one pass for each attribute name, matched in exactly this case. The passes do not disturb
// each other, since the inserted mark contains none of the names.
std::string MaskReply(std::string text) {
  // The result and its hash together would let the hash suffix, a part of the token, be found.
  for (std::string_view name : {"Token", "Hash", "Result"}) text = MaskAttribute(text, name);
  return text;
}

// The text is cut before it is masked, which works because MaskAttribute masks a value without a
// closing quote up to the end. The cut moves back over UTF-8 continuation bytes: if a three-byte
// character starts at 2047, cut goes from 2048 to 2047 and the character is left out whole.
std::string LogHead(const std::string& text) {
  if (text.size() <= kLogHeadBytes) return MaskReply(text);
  size_t cut = kLogHeadBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return MaskReply(text.substr(0, cut)) + plat::Format("... (%d bytes)", int(text.size()));
}

std::optional<HttpReply> ParseHttpReply(const std::string& bytes) {
  // Bytes without this start, an empty reply included, give no value, and SendRequest then turns
  // to the fallback.
  if (bytes.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  HttpReply r;
  auto headEnd = bytes.find("\r\n\r\n");
  r.head = bytes.substr(0, headEnd);
  auto sp = r.head.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  r.status = std::atoi(r.head.c_str() + sp + 1);
  if (headEnd == std::string::npos) return r;  // cut inside the head: no body
  std::string lower = plat::ToLowerAscii(r.head);
  std::string rest = bytes.substr(headEnd + 4);
  if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos &&
      lower.find("\r\ntransfer-encoding:chunked") == std::string::npos) {
    // Read to the close: a Content-Length that disagrees with what came is not looked at.
    r.body = std::move(rest);
    return r;
  }
  // Chunks as far as they arrived: a reply cut short keeps the data that came.
  size_t pos = 0;
  // The body "4\r\nWiki\r\n0\r\n\r\n" runs like this: the size line ends at 1, n is 4, pos becomes
  // 3, four bytes are taken, and pos moves to 3 + 4 + 2 = 9. There the size 0 ends the loop. A
  // size line that is cut off or has no hex digits ends it as well.
  while (pos < rest.size()) {
    auto eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) break;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(rest.c_str() + pos, &end, 16);
    if (end == rest.c_str() + pos || errno == ERANGE) break;
    pos = eol + 2;
    if (n == 0) break;
    // pos is at most rest.size() here because the line end was found inside rest, so the
    // subtraction cannot wrap. A chunk that announces more than arrived gives what is there and
    // then ends the loop.
    size_t take = size_t(std::min<unsigned long long>(n, rest.size() - pos));
    r.body.append(rest, pos, take);
    if (take < n) break;
    pos += take + 2;
  }
  return r;
}

// Cuts what follows the last ">", such as stray bytes behind the document. The start is left
// alone, and LoadTolerant copes with one odd character there. A body without ">" comes back
// unchanged and is left to the XML load to refuse.
std::string ExtractXml(const std::string& body) {
  auto last = body.rfind('>');
  if (last != std::string::npos && last > 0) return body.substr(0, last + 1);
  return body;
}

// The path is joined in its Windows form and mapped to the host form last. Without an install
// folder there is no path; the log path then stays unset and WriteLog does nothing.
std::optional<std::filesystem::path> InstallFile(const std::string& name) {
  std::string folder = vo::ReadInstallValue();
  if (folder.empty()) return std::nullopt;
  return plat::winpath::ToHost(plat::winpath::Join(folder, name));
}

void CXmlComponent::WriteLog(std::string_view text) {
  // Each line feed, also one inside the text, becomes a carriage return and line feed, so a text
  // that ends in "\n" leaves a blank line behind it. The entry goes to AppendToLog in one piece,
  // which keeps it together under the file lock.
  const auto& path = m_logPath;
  if (!path) return;
  plat::LocalTime t = m_clock->Local();
  std::string line = plat::Format("[%04d-%02d-%02d %02d:%02d:%02d:%03d]", t.year, t.month, t.day, t.hour, t.minute,
                                  t.second, t.millisecond);
  line.append(text);
  line.push_back('\n');
  std::string out;
  for (char c : line) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  AppendToLog(*path, out, kLogRotateBytes);
}

// Opens, locks, checks, writes and closes for each entry, so nothing is held between calls and
// several programs can share the file. A round that rotates, or finds that the path now names
// another file, starts over; after 8 such rounds the entry is dropped. A file that cannot be
// opened drops it too, without an error to the caller.
void AppendToLog(const std::filesystem::path& path, std::string_view bytes, off_t rotateAt) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Every program takes the lock of the file it opened; a file renamed away meanwhile is left
    // for the new one, so a rotation happens once and no line goes to a file being replaced.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat mine {}, named {};
    bool current = ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
                   mine.st_dev == named.st_dev;
    if (current && mine.st_size > rotateAt) {
      auto old = path;
      // Relaycall.log becomes Relaycall.old.log. The rename replaces an earlier file of that name,
      // so one old generation is kept. The next round then creates the new log.
      old.replace_filename(path.stem().string() + ".old" + path.extension().string());
      ::rename(path.c_str(), old.c_str());
      current = false;
    }
    if (!current) {
      ::close(fd);
      continue;
    }
    // The mode given to open counts just for a file it creates, so a log that exists with wider
    // rights is narrowed here.
    if ((mine.st_mode & 077) != 0) ::fchmod(fd, 0600);  // user records only for the user
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    return;
  }
}

// Limits the connect time by making the socket non-blocking, starting the connect and waiting
// until the socket is writable. The caller keeps ownership of fd and closes it after a false. On
// true the socket has its former flags back and its send and receive time-outs set.
bool CXmlComponent::Connect(int fd, const std::string& host, int port, double seconds) {
  auto ep = m_options.resolver->Resolve(host, uint16_t(port));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!ep || ::inet_pton(AF_INET, ep->address.c_str(), &sa.sin_addr) != 1) {
    WriteLog(plat::Format("CDataSocket::Connect() : host_ent==NULL Check DNS [%s]\n", host));
    return false;
  }
  sa.sin_port = htons(ep->port);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    WriteLog(plat::Format("CDataSocket::Connect() : Failed to be NonBlocking mode. [this=0x%08X]\n", unsigned(fd)));
    return false;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  bool ok = rc == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int pr = PollUnlessCancelled(p, int(seconds * 1000), [this] { return Cancelled(); });
    if (pr == -2) {
      ::fcntl(fd, F_SETFL, flags);
      WriteLog("CDataSocket::Connect() : cancelled");
      return false;
    }
    if (pr == 0) {
      ::fcntl(fd, F_SETFL, flags);
      WriteLog(plat::Format("CDataSocket::Connect() : select() Timeout. [this=0x%08X]\n", unsigned(fd)));
      // Set after the log call, because the file work in WriteLog may change errno, and
      // SendRequest logs errno as the cause.
      errno = ETIMEDOUT;
      return false;
    }
    // Writable does not yet mean connected, since a refused connect wakes the poll too. SO_ERROR
    // tells the two apart, with 0 for a connection that stands.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ok = pr > 0 && err == 0;
    if (!ok) errno = err;
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) {
    WriteLog(plat::Format("CDataSocket::Connect() : Failed to return Blocking mode. [this=0x%08X]\n", unsigned(fd)));
    return false;
  }
  if (!ok) return false;
  timeval tv{};
  tv.tv_sec = m_options.receiveTimeout.count() / 1000;
  tv.tv_usec = (m_options.receiveTimeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return true;
}

// Tries a plain socket first and returns the XML text. A failed socket, a failed connect or a
// reply without status 200 hands the same url and body to SendRequest2. A cancel or an oversized
// 200 reply returns an empty string, which the XML load in the callers refuses.
std::string CXmlComponent::SendRequest(const std::string& url, const std::string& body) {
  if (Cancelled()) return {};
  WriteLog("CXmlComponent::SendRequest-Start");
  std::string host, path;
  SplitUrl(url, host, path);
  WriteLog("CXmlComponent::SendRequest-socket.Create");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    std::string hint = (err == EACCES || err == EPERM) ? "방화벽 설정을 해제한고 다시 접속 하세요." : "";
    WriteLog(plat::Format("GetLastError() = [%d]-%s\n%s", err, hint, url));
    WriteLog("----------Socket Create Fail SendRequest2 연결 시도");
    return SendRequest2(url, body);
  }
  // The sync upload gets 10 seconds to connect, other pages 3. The match is on the page name that
  // GetPageName gives for index 10, so a new name there has to be repeated here.
  double seconds = path.find("SyncDataSetJ") != std::string::npos ? 10.0 : 3.0;
  WriteLog(plat::Format("CXmlComponent::SendRequest-socket.Connect-%1.f", seconds));
  if (!Connect(fd, host, 80, seconds)) {
    WriteLog(plat::Format("GetLastError() = [%d]\n%s", errno, url));
    ::close(fd);
    if (Cancelled()) return {};
    WriteLog("==========Socket Connect Fail SendRequest2 연결 시도");
    return SendRequest2(url, body);
  }
  auto ansi = [](const std::string& s) { return plat::Utf8ToAnsi(s).value_or(s); };
  std::string sendBody = ansi(body);
  // Content-Length counts the converted body, as the conversion can change the number of bytes.
  // "Connection: close" asks the server to close after its reply, and the receive loop takes that
  // close as the end.
  std::string request = "POST " + ansi(path) + " HTTP/1.1\r\n" + "Host: " + ansi(host) + "\r\n" +
                        "Accept: */*\r\n" + "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0;* Windows NT)\r\n" +
                        "Content-type: application/x-www-form-urlencoded\r\n" +
                        "Content-Length: " + std::to_string(sendBody.size()) + "\r\nConnection: close\r\n\r\n" +
                        sendBody;
  WriteLog("CXmlComponent::SendRequest-socket.Send");
  for (size_t sent = 0; sent < request.size();) {
    ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;  // shows up as a reply without a status
    sent += size_t(w);
  }
  WriteLog("CXmlComponent::SendRequest-socket.Receive");
  // The receive time-out bounds the whole reply, not each read; the size bound keeps a huge
  // reply from taking the memory.
  std::string bytes;
  std::string buf(100000, '\0');
  bool tooLarge = false, timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + m_options.receiveTimeout;
  for (;;) {
    // The time left is worked out again in each round, so a server that sends a few bytes at a
    // time cannot stretch the limit. With nothing left, pr is 0 and the loop ends as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int pr = left.count() > 0 ? PollUnlessCancelled(p, int(left.count()), [this] { return Cancelled(); }) : 0;
    if (pr == -2) {
      WriteLog("CXmlComponent::SendRequest-socket.Receive cancelled");
      ::close(fd);
      return {};
    }
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      WriteLog("CXmlComponent::SendRequest-socket.Receive Time Out");
      timedOut = true;
      break;
    }
    // A poll can report data that is gone when it is read. With MSG_DONTWAIT the call then returns
    // at once, and the loop goes back to the wait that knows the deadline and the cancel flag.
    ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) break;
    if (bytes.size() + size_t(r) > m_options.maxReplyBytes) {
      tooLarge = true;
      WriteLog(plat::Format("CXmlComponent::SendRequest-reply above %d bytes", int(m_options.maxReplyBytes)));
      break;
    }
    bytes.append(buf.data(), size_t(r));
  }
  WriteLog("CXmlComponent::SendRequest-socket.Close");
  ::close(fd);
  // A server that takes the request and sends its reply slower than the time-out allows has
  // not answered this try (the fallback would only wait on it again).
  if (timedOut && !bytes.empty() && m_options.silence && m_options.silence->armed.load()) {
    // This branch needs at least one received byte. When nothing came at all, the flag is left to
    // SendRequest2, which sets it when its own transfer times out.
    WriteLog("CXmlComponent::SendRequest-no whole answer within the time-out");
    m_options.silence->tripped = true;
  }
  auto reply = ParseHttpReply(bytes);
  if (!reply || reply->status != 200) {
    WriteLog("CXmlComponent::SendRequest-Error End");
    WriteLog(url);
    WriteLog(LogHead(Decode(bytes)));
    WriteLog("==========Socket Connect Fail SendRequest2 연결 시도2");
    return SendRequest2(url, body);
  }
  // After a "200 OK" the request is never sent again: the server may have acted on it.
  WriteLog("CXmlComponent::SendRequest-200 OK");
  if (tooLarge) return {};
  std::string text = ExtractXml(Decode(reply->body));
  WriteLog("CXmlComponent::SendRequest-End");
  return text;
}

// Diagnostics only: how the machine is connected (adapters with an address, a default gateway).
void CXmlComponent::LogConnectionState() {
  // The two flags gather over the whole list, so the address and the gateway may belong to
  // different adapters. SendRequest2 goes on whatever they show.
  auto adapters = plat::netid::ListAdapters();
  bool lan = false, gateway = false;
  for (const auto& a : adapters) {
    lan = lan || !a.ipv4.empty();
    gateway = gateway || !a.gateway.empty();
  }
  if (lan) WriteLog("----LAN으로 인터넷 사용중...");
  if (!lan) WriteLog("----오프라인");
  if (gateway) WriteLog("----인터넷 연결이 설정되었음");
}

// Sends the same request through libcurl with its own time-out. Failures come back as an empty
// string, with the cause of a failed transfer in the log.
std::string CXmlComponent::SendRequest2(const std::string& url, const std::string& body) {
  if (Cancelled()) return {};
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  WriteLog("SendRequest2-Start");
  LogConnectionState();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    WriteLog("hInternet == NULL");
    return {};
  }
  WriteLog("SendRequest2-1");
  std::string full = url.find("://") == std::string::npos ? "http://" + url : url;
  std::string host, path;
  SplitUrl(full, host, path);
  uint16_t port = 80;
  std::string hostOnly = host;
  if (auto c = host.rfind(':'); c != std::string::npos) {
    port = uint16_t(std::atoi(host.c_str() + c + 1));
    hostOnly = host.substr(0, c);
  }
  // Plain http is the one scheme taken here. A url with another one, https included, is given up
  // before anything is sent.
  if (hostOnly.empty() || full.compare(0, 7, "http://") != 0) {
    WriteLog("!AfxParseURL");
    curl_easy_cleanup(curl);
    return {};
  }
  WriteLog("SendRequest2-2");
  auto ep = m_options.resolver->Resolve(hostOnly, port);
  if (!ep) {
    WriteLog("!hHttpConnection");
    WriteLog(plat::Format("GetLastError() = [%d]%s\n%s", 12007, GetInternetErrorText(12007), hostOnly));
    WriteLog("SendRequest2-3");
    WriteLog("!bSend");
    WriteLog(plat::Format("GetLastError() = [%d]%s\n%s", 12007, GetInternetErrorText(12007), url));
    WriteLog("!bSend");
    curl_easy_cleanup(curl);
    return {};
  }
  // The form is host, port, address, port. libcurl connects to the resolved endpoint while the URL
  // and the Host header keep the name, so the host map works for the fallback too.
  std::string connectTo = hostOnly + ":" + std::to_string(port) + ":" + ep->address + ":" + std::to_string(ep->port);
  curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  std::string sendBody = plat::Utf8ToAnsi(body).value_or(body);
  // Without a body no content type goes out ("Content-Type:" removes the one a POST gets by default).
  headers = curl_slist_append(headers, sendBody.empty() ? "Content-Type:"
                                                        : "Content-Type: application/x-www-form-urlencoded");
  headers = curl_slist_append(headers, "Expect:");
  Received received;
  received.limit = m_options.maxReplyBytes;
  curl_easy_setopt(curl, CURLOPT_URL, full.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "HOLLIN_BACKUP");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the data, so sendBody has to live until
  // curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sendBody.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(sendBody.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(m_options.fallbackTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  plat::CurlSocketsCloseOnExec(curl);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (m_options.cancel) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_options.cancel.get());
  }
  WriteLog("SendRequest2-3");
  if (sendBody.empty()) WriteLog("SendRequest2-3-2");
  CURLcode rc = curl_easy_perform(curl);
  if (sendBody.empty()) WriteLog("SendRequest2-3-3");
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The status has to be read before the handle is gone, and the two lists are freed after it
  // because the handle refers to them.
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect);
  curl_slist_free_all(headers);
  // Tested before rc, since a refused write also makes the transfer fail and would otherwise be
  // logged as a general error.
  if (received.tooLarge) {
    WriteLog(plat::Format("SendRequest2-reply above %d bytes", int(m_options.maxReplyBytes)));
    return {};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && m_options.silence && m_options.silence->armed.load()) {
    WriteLog("SendRequest2-no answer within the time-out");
    m_options.silence->tripped = true;
  }
  if (rc != CURLE_OK) {
    unsigned long code = CurlToInternetError(rc);
    WriteLog("!bSend");
    WriteLog(plat::Format("GetLastError() = [%d]%s\n%s", int(code), GetInternetErrorText(code), url));
    WriteLog("!bSend");
    return {};
  }
  WriteLog("SendRequest2-4");
  // A 404 gives an empty answer. Another status passes its body on, and the XML and hash checks of
  // the callers decide about it.
  if (status == 404) {
    WriteLog("nStatusCode == 404");
    return {};
  }
  WriteLog("SendRequest2-End");
  return ExtractXml(Decode(received.bytes));
}

}  // namespace relaycall
