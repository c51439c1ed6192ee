#pragma once
// Transport, handshake and page operations of one client object (internal to the library).
#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Relaycall/ServiceSettings.h"

namespace relaycall {

// Page names by index.
std::string GetLoginPageName(int index);
std::string GetPageName(int index);

std::string UrlEncode(std::string_view utf8);
std::string MakeHashCode(std::string_view utf8);
std::string MakeHashCode16(std::u16string_view text);
std::string GetInternetErrorText(unsigned long code);
// The base URL's host up to the domain suffix; empty when the suffix does not occur.
std::string HostStem(const std::string& baseUrl, const std::string& suffix);
// Reply text with its Token, Hash and Result values replaced by asterisks.
std::string MaskReply(std::string text);
// The masked head of a reply for the log: at most a few KiB, with the full size noted.
std::string LogHead(const std::string& text);
// Makes a value safe inside "<![CDATA[...]]>": "]]>" is split over two sections.
std::string CdataSafe(std::string_view value);
// Parses an HTTP/1.x response read to the close: the body is what came after the head (chunks
// decoded as far as they arrived; Content-Length is not looked at). nullopt without a status line.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};
std::optional<HttpReply> ParseHttpReply(const std::string& bytes);
// The XML text of a reply body: cut after the last '>'.
std::string ExtractXml(const std::string& body);
// The records of a checked list reply (a leading character tolerated), appended to `out`: the
// jobs of JobListGetCheck, the run details of DataDelListGet, the cells of SyncDataGet (one per
// element of each RecordAttr). A text that does not load adds nothing.
void ReadJobList(const std::string& xml, std::vector<STR_JOB_INFO>& out);
void ReadDelDataList(const std::string& xml, std::vector<STR_BK_ST_LOG_DETAIL>& out);
void ReadRecordList(const std::string& xml, std::vector<STR_RECORD_INFO>& out);

// Appends to a log file private to the user, renaming it to "<stem>.old<ext>" first once it is
// above rotateAt bytes. Writers and rotations of all programs take turns on the file's lock.
void AppendToLog(const std::filesystem::path& path, std::string_view bytes, off_t rotateAt);

// Paths in the install folder (nullopt when the install folder is not known).
std::optional<std::filesystem::path> InstallFile(const std::string& name);

// Identity (process-wide cache) and Update.ini helpers.
struct AdapterInfo {
  std::string description, ipv4, gateway, mac;  // mac as "%02X-%02X-..."
};
// The adapter walk: picks the address and MAC text from the adapters in system order.
bool SelectAdapterAddress(const std::vector<AdapterInfo>& adapters, std::string& address, std::string& mac);
bool GetAdapterAddress(std::string& addressText, std::string& mac);
std::string GetIniVersion();
bool SetIniServerInfo(const std::string& userId, const std::string& certAlias, const std::string& dbAlias);
bool GetIniServerInfo(const std::string& userId, std::string& certAlias, std::string& dbAlias);
// True when the text is a plain host label (letters, digits, '-', at most 63).
bool IsHostLabel(const std::string& s);
void RefreshIdentity();
std::string CachedIdentity();
std::string CachedMac();
// Test seam: replaces the adapter list (nullptr: the machine's adapters).
void ResetIdentityForTest();
void SetAdapterSourceForTest(std::vector<AdapterInfo> (*source)());

class CXmlComponent {
 public:
  CXmlComponent(::CRelaycall* owner, const Options& options);

  std::string SendRequest(const std::string& url, const std::string& body);
  std::string SendRequest2(const std::string& url, const std::string& body);
  void WriteLog(std::string_view text);

  std::string GetVersion();
  int GetVersionProc(const std::string& baseUrl, std::string& version);
  std::string WebServiceGate(int page, const std::string& baseUrl, const std::string& userId,
                             const std::string& userPw, const std::string& productCode, const std::string& logCode);
  std::string BkServiceGate(int page, const std::string& baseUrl, const std::string& userId, const std::string& data);
  // The communication mode says the service is stopped; the handshake is then dropped.
  bool StoppedService();
  std::string GetWebServiceFunc(int page, const std::string& baseUrl, const std::string& userId,
                                const std::string& userPw, const std::string& productCode, const std::string& logCode);
  std::string GetBkServiceFunc(int page, const std::string& baseUrl, const std::string& userId,
                               const std::string& data);
  std::string GetDateTime();
  std::string GetCycleDays(const std::string& userId, const std::string& productCode);

  std::string LoginCommon(const std::string& userId, const std::string& userPw, const std::string& productCode,
                          const std::string& logCode);
  std::string LoginCert(const std::string& userId, const std::string& userPw, const std::string& productCode,
                        const std::string& logCode);
  void SaveServerAlias(const std::string& userId, const std::string& result);

  std::string GetUsingSpace(const std::string& userId, int gb, int pi);
  std::string StartBackup(const std::string& userId, const std::string& productCode);
  std::string FinishBackup(const std::string& userId, const std::string& productCode);
  std::string SendFileList(const std::string& page, const std::string& pkCode, int gubun,
                           const std::vector<STR_FILE_LIST>& files);
  std::string GetDelDataList(const std::string& userId, const std::string& productCode,
                             std::vector<STR_BK_ST_LOG_DETAIL>& out, int stdt, int enddt);
  std::string SetDelDataList(const std::vector<STR_BK_ST_LOG_DETAIL>& list, const std::string& userId,
                             const std::string& productCode);
  std::string GetJobInfoList(const std::string& userId, const std::string& productCode, std::vector<STR_JOB_INFO>& out);
  std::string SendLogList(const std::string& userId, const std::vector<STR_LOG_INFO>& logs);
  std::string SetRecordData(const std::string& userId, const std::string& productCode,
                            const std::vector<STR_RECORD_INFO>& cells, int gubun);
  std::string GetRecordData(const std::string& page, const std::string& userId, const std::string& productCode,
                            std::vector<STR_RECORD_INFO>& out, const std::string& data, const std::string& stdt,
                            const std::string& enddt);
  // The synchronisation text of a cell vector (exposed for tests).
  static std::string BuildSyncText(const std::vector<STR_RECORD_INFO>& cells, int gubun);

  std::string EncryptValue(const std::string& value) const;
  std::string DecryptValue(const std::string& value) const;
  bool TryDecrypt(const std::string& value, std::string& out) const;

  std::string m_lastReply;
  std::string m_primaryBase, m_certBase;
  std::vector<std::string> m_serverList;
  std::string m_version, m_token, m_commMode;
  int m_cacheDate = 0;
  ::CRelaycall* m_owner = nullptr;

 private:
  struct Attrs {
    std::string Version, Result, Hash, CommMode, Token;
  };
  enum class Parsed { Failed, NoChild, Child };
  Parsed ReadReply(const std::string& reply, Attrs& a, std::string& notes, bool withResult);
  // Keeps the token of an "@"-marked Token attribute; otherwise adds the note and returns false.
  bool TakeToken(const Attrs& a, std::string& notes);
  // Token-form check; returns the deciphered result or "#000".
  std::string TokenFormCheck(const std::string& reply, bool loginPage, const char* who);
  // List-page check shared by the job, deleted-data and record pages: 0 failed, 1 "@" result
  // (deciphered in `result`), 2 "#" result, 3 checked but neither ("#000" in `result`). `loaded`
  // is the text that parsed.
  int ListCheck(const std::string& reply, std::string& loaded, std::string& result, const char* who);
  std::string FixedSaltTries(const std::string& url, const std::string& body, const char* startFormat,
                             const char* errPrefix);
  // The body of the run start and end pages; empty (after the log line) without stored aliases.
  std::string AccountBody(const std::string& userId, const std::string& productCode, const char* who);
  bool AccountPageTry(const std::string& url, const std::string& body, const char* who, std::string& result);
  void SleepMs(uint64_t ms);
  bool Cancelled() const {
    return (m_options.cancel && m_options.cancel->load()) ||
           (m_options.silence && m_options.silence->armed.load() && m_options.silence->tripped.load());
  }
  void LogConnectionState();
  bool Connect(int fd, const std::string& host, int port, double seconds);

  std::optional<std::filesystem::path> m_logPath;  // Relaycall.log in the install folder
  ServiceSettings m_settings;
  Options m_options;
  plat::Clock* m_clock;
  plat::Sleeper* m_sleeper;
};

}  // namespace relaycall
