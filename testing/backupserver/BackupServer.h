#pragma once
// Fixture backup server: answers every page of the backup server's web service over real HTTP on
// loopback (one listener per service host), checks what a client must get right, keeps a
// scriptable state and injects faults. Thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace backupserver {

enum class Host : int { Primary = 0, Cert1 = 1, Cert2 = 2 };

enum class FaultKind {
  Http500,         // status 500 with an error page
  Http404,         // status 404
  Http500Large,    // status 500 with a 1 MiB page that quotes a Result, Hash and Token
  Drop,            // connection closed without a reply
  Stall,           // connection held open without a reply
  Chunked,         // reply sent with chunked transfer coding, chunks splitting characters
  Split,           // reply written in small pieces with pauses
  Busy250,         // the page answers "#250"
  Code000,         // the page answers "#000"
  WrongHash,       // the reply's Hash does not match
  MissingElement,  // the reply's answer element is missing
  BadCipher,       // the reply's result is enciphered under another key (its Hash still matches)
  PlainResult,     // the page answers "OK": neither "@" nor "#" (its Hash matches)
  CutChunked,      // chunked reply closed without its final chunk
  ShortBody,       // Content-Length promises more than the body that is sent before the close
  CharLength,      // Content-Length counts the body in UTF-16 units, not bytes
  Huge,            // a 200 reply of 64 MiB, written until the client closes
  Drip,            // a 200 head, then one body byte every 100 ms for 30 s
};

struct Fault {
  FaultKind kind = FaultKind::Http500;
  std::string page;  // page file name ("QvCert.aspx"); empty: every page
  int host = -1;     // Host value; -1: every host
  int count = 1;     // number of requests it applies to
};

struct Account {
  std::string userId{};    // compared in lower case
  std::string password{};
  std::string refusal{};     // login answer instead of the login text ("#120", "#130", ...); empty: accepted
  std::string pollRefusal{}; // command-poll answer instead of the list ("#100", "#120", "#130")
  std::string name = "사용자";
  std::string certAlias = "certa";
  std::string dbAlias = "dba";
  std::string loginText{};   // full login answer; empty: built from the fields above
  std::string usingSpace = "10_3_2";
};

struct Request {
  int host = 0;
  std::string method, path, page, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::pair<std::string, std::string>> fields;  // percent-decoded, as sent
  std::string Field(const std::string& name) const;
};

struct FileListPost {
  std::string page, userId, pkCode;
  int gubun = 0, count = 0;
  std::vector<std::map<std::string, std::string>> entries;  // element -> text (quotes removed)
};

struct Cell {
  std::string name, value;
  int type = 0;  // 0 text, 1 int, 2 double, 3 unsigned 64-bit
};
using Row = std::vector<Cell>;
// A row's values by their names.
inline std::map<std::string, std::string> Cells(const Row& row) {
  std::map<std::string, std::string> cells;
  for (const auto& c : row) cells[c.name] = c.value;
  return cells;
}

struct SyncPost {
  std::string userId, pkCode, tblName, text;
  int gubun = 0, count = 0;
  std::vector<Row> rows;
};

struct Config {
  std::string addresses[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  // Host names, salts and key suffix; empty: the service settings of the machine root.
  std::string hostNames[3];
  std::string domainSuffix, handshakeSalt, fixedSalt, keySuffix;
};

class BackupServer {
 public:
  explicit BackupServer(Config config = {});
  ~BackupServer();
  BackupServer(const BackupServer&) = delete;
  BackupServer& operator=(const BackupServer&) = delete;

  // Binds the three listeners (falling back to 127.0.0.1 when an address cannot be bound) on
  // ports chosen by the system. Throws std::runtime_error when it cannot listen.
  void Start();
  void Stop();

  std::string Address(Host h) const;
  uint16_t Port(Host h) const;
  std::string HostName(Host h) const;
  // "name=address:port;..." for the client's host-map setting; InstallHostMap writes it.
  std::string HostMap() const;
  void InstallHostMap() const;

  // Scripted state.
  void AddAccount(const Account& a);
  void SetServerTime(const std::string& text);
  // The server's clock runs on, this far from the local one (a fixed time is dropped).
  void SetClockOffset(std::chrono::milliseconds offset);
  void SetCycleDays(const std::string& userId, const std::string& productCode, const std::string& value);
  void SetCommMode(const std::string& mode);
  void SetVersion(const std::string& version);
  void SetToken(const std::string& tokenWithoutAt);
  void QueueCommand(const std::string& userId, int jobSeq, int jobDetailSeq);
  void AddDelListEntry(const std::string& userId, const std::map<std::string, std::string>& fields);
  void AddRecordRow(const std::string& userId, const std::string& table, const Row& row);
  void AddFault(const Fault& f);
  void ClearFaults();
  // Ends every connection a Stall holds now (closed without a reply, as a server that gave up).
  void ReleaseStalls();

  // What was received.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsFor(const std::string& page) const;
  std::vector<std::map<std::string, std::string>> Logs() const;
  std::vector<FileListPost> FileLists() const;
  std::vector<int> DeletedSeqs() const;
  std::vector<SyncPost> SyncPosts() const;
  std::vector<Row> Records(const std::string& userId, const std::string& table) const;
  std::vector<std::string> Violations() const;
  void ClearRecorded();  // forgets the received requests (violations stay)

  // One line of the control language (see the executable's --help); returns the answer text.
  std::string Execute(const std::string& line);

  static std::optional<FaultKind> FaultFromName(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Helpers shared with tests.
std::string Sha1Upper(const std::string& utf8);  // SHA-1 over UTF-16LE bytes, upper-case hex
// %XX escapes; '+' stands for a blank only in form bodies (plusIsBlank).
std::string PercentDecode(const std::string& s, bool plusIsBlank = true);

}  // namespace backupserver
