#pragma once
// Client of the backup server's web service. One object is used by one thread at a time; two
// objects of one process must not log in at the same time (the identity and login caches are
// process-wide). Operations never throw; they return result codes ("#000", "#001", ...).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DataBackup/Relaycall/Records.h"

class CRelaycall;

namespace plat {
class Clock;
class Sleeper;
}  // namespace plat

namespace relaycall {

struct Endpoint {
  std::string address;  // dotted IPv4
  uint16_t port = 80;
};

// Turns a service host name into the address to connect to.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::optional<Endpoint> Resolve(const std::string& host, uint16_t port) = 0;
};

// The default: the host map setting ("name=address:port;..."), then the system resolver (IPv4).
std::shared_ptr<Resolver> DefaultResolver();

struct Options {
  plat::Clock* clock = nullptr;      // nullptr: the process default
  plat::Sleeper* sleeper = nullptr;  // nullptr: the process default
  std::shared_ptr<Resolver> resolver;
  std::chrono::milliseconds receiveTimeout{60000};   // the whole reply on the socket path
  size_t maxReplyBytes = 16u * 1024 * 1024;           // a longer reply is no answer
  std::chrono::milliseconds fallbackTimeout{60000};  // whole fallback request
  // Once set (from any thread), the request under way ends at once without an answer, and later
  // ones are not sent: the program is ending. Shared by the copies of a client.
  std::shared_ptr<std::atomic<bool>> cancel;
  // A bound of the caller's over several calls: while `armed`, a try that gets no answer within
  // its whole time-out (the socket path, then the fallback) sets `tripped`, and from then on the
  // requests end unsent, as on a cancel, until it is disarmed.
  struct SilenceBound {
    std::atomic<bool> armed{false};
    std::atomic<bool> tripped{false};
  };
  std::shared_ptr<SilenceBound> silence;
};

class CXmlComponent;

// Normalises a result: "" becomes "#000"; a known code keeps its text as the error text;
// "#999" becomes "#000".
void CheckResultCode(::CRelaycall* client, std::string& result);

// Empties the process-wide identity and login-result caches (tests).
void ResetProcessCachesForTest();

}  // namespace relaycall

class CRelaycall {
 public:
  CRelaycall();
  explicit CRelaycall(const relaycall::Options& options);
  CRelaycall(const CRelaycall& other);
  CRelaycall& operator=(const CRelaycall& other);
  ~CRelaycall();

  static unsigned long GetClientVer() { return 20140321UL; }

  std::string GetUsingSpace(const std::string& userId, int gb, int pi);
  std::string GetErrInfo() const { return m_errInfo; }
  std::string GetErrCode() const { return m_errCode; }
  std::string GetVersion();
  std::string GetIP() const;
  std::string GetMacAddress() const;
  STR_USER_INFO* GetUserInfo() { return &m_userInfo; }
  std::string GetUserInfoList(const std::string&, const std::string&, const std::string&,
                              std::vector<STR_USER_INFO>* out);
  std::string GetDateTime();
  std::string GetCycleDays(const std::string& userId, const std::string& productCode);
  std::string Login(const std::string& userId, const std::string& userPw, const std::string& productCode,
                    const std::string& logCode, const std::string& = {});
  std::string StartBackup(const std::string& userId, const std::string& productCode, const std::string& = {},
                          const std::string& = {});
  std::string FinishBackup(const std::string& userId, const std::string& productCode, const std::string& = {},
                           const std::string& = {});
  std::string FinishRestore(std::vector<STR_FILE_LIST>* files, const std::string& = {}, const std::string& = {});
  std::string SetForeverList(const std::string&, const std::string&, std::vector<STR_FILE_LIST>* files,
                             const std::string& = {}, const std::string& = {});
  std::string GetDelDataList(const std::string& userId, const std::string& productCode,
                             std::vector<STR_BK_ST_LOG_DETAIL>* list, int stdt, int enddt, const std::string& mode,
                             const std::string& = {});
  std::string GetJobInfoList(const std::string& userId, const std::string& productCode, std::vector<STR_JOB_INFO>* out,
                             const std::string& = {}, const std::string& = {});
  std::string SetLogInfoList(const std::string& userId, std::vector<STR_LOG_INFO>* logs, const std::string& = {},
                             const std::string& = {});
  std::string GetTblVerList(const std::string&, const std::string&, std::vector<STR_FILE_LIST>*,
                            const std::string& = {}, const std::string& = {}) {
    return "#000";
  }
  std::string SetTblVerList(const std::string&, const std::string&, std::vector<STR_FILE_LIST>*,
                            const std::string& = {}, const std::string& = {}) {
    return "#000";
  }
  void SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName, const std::string& colName,
                     const std::string& value);
  void SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName, const std::string& colName,
                     int value);
  void SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName, const std::string& colName,
                     double value);
  void SetVecRecData(std::vector<STR_RECORD_INFO>* vec, const std::string& tblName, const std::string& colName,
                     uint64_t value);
  int GetRecData(const STR_RECORD_INFO& rec, std::string& colName, std::string& value);
  std::string GetSyncLastData(const std::string& userId, const std::string& productCode,
                              std::vector<STR_RECORD_INFO>* out, const std::string& data, const std::string& stdt,
                              const std::string& enddt, int = 0, const std::string& = {}, const std::string& = {});
  std::string GetSyncRecData(const std::string& userId, const std::string& productCode,
                             std::vector<STR_RECORD_INFO>* out, const std::string& data, const std::string& stdt,
                             const std::string& enddt, int = 0, const std::string& = {}, const std::string& = {});
  std::string SetSyncRecData(const std::string& userId, const std::string& productCode,
                             std::vector<STR_RECORD_INFO>* records, int gubun, const std::string& = {},
                             const std::string& = {});
  std::string CustomInfo1(const std::string&, const std::string&, const std::string&, const std::string&) { return {}; }
  std::string CustomInfo2(const std::string&, const std::string&, const std::string&, const std::string&) { return {}; }
  std::string CustomInfo3(const std::string&, const std::string&, const std::string&, const std::string&) { return {}; }

  bool IsLoggedIn() const { return m_loggedIn != 0; }
  // The transport's last reply (with its failure notes).
  std::string LastReply() const;

 protected:
  std::string CommonFunc(const std::string& userId, const std::string& userPw, const std::string& productCode,
                         const std::string& logCode, const std::string& = {});
  std::string CertFunc(const std::string& userId, const std::string& userPw, const std::string& productCode,
                       const std::string& logCode, const std::string& = {});
  std::string CheckFunc(const std::string& userId, const std::string& userPw, const std::string& productCode,
                        const std::string& logCode, const std::string& = {});

 private:
  // The record pages "SyncLastDataGet.aspx" and "SyncDataGet.aspx".
  std::string GetRecords(const char* page, const std::string& userId, const std::string& productCode,
                         std::vector<STR_RECORD_INFO>* out, const std::string& data, const std::string& stdt,
                         const std::string& enddt);

  friend void relaycall::CheckResultCode(::CRelaycall* client, std::string& result);
  friend class relaycall::CXmlComponent;

  std::string m_errInfo;
  std::string m_errCode;
  int m_loggedIn = 0;
  std::unique_ptr<relaycall::CXmlComponent> m_xml;
  STR_USER_INFO m_userInfo;
  std::vector<STR_USER_INFO> m_userList;
  relaycall::Options m_options;
};
