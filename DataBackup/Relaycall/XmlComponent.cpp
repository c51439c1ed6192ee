// Handshake, request building, reply checks and the pages of the backup server.
#include "DataBackup/Relaycall/XmlComponent.h"

#include <openssl/sha.h>
#include <pugixml.hpp>

#include <cstdlib>

#include "libs/Sealkit/Sealkit.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace relaycall {
namespace {

// Goes out as the version field and also leads the text of the request hashes, so the field and
// the hash change together.
const char* const kVersionText = "20140321";

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Loads the text as XML; a text that does not parse is tried once more without its first character.
bool LoadTolerant(pugi::xml_document& doc, const std::string& text) {
  if (doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return true;
  // Without this test, text.size() - 1 would wrap to a huge length for an empty reply, which is
  // what SendRequest returns on a cancel or a failure.
  if (text.empty()) return false;
  return bool(doc.load_buffer(text.data() + 1, text.size() - 1, pugi::parse_default, pugi::encoding_utf8));
}

int LeadingInt(const char* s) { return std::atoi(s); }

// Token slices count UTF-16 units, as the service does: a slice may hold half a surrogate pair.
std::u16string TokenUnits(const std::string& token, size_t start, size_t n) {
  std::u16string t = plat::Utf8ToUtf16(token);
  // A start behind the end gives an empty slice, where substr alone would throw. For the token
  // "ABCDEFG", start 1 and length 3 give "BCD", and start 2 and length 4 give "CDEF". A short
  // token gives fewer units than asked for.
  return start < t.size() ? t.substr(start, n) : std::u16string();
}

// The Hash of a reply: SHA-1 text of the result followed by the hash suffix of the token.
std::string ResultHash(const std::string& result, const std::string& token) {
  std::u16string text = plat::Utf8ToUtf16(result);
  // A token of more than 8 units adds its units 2 to 4, so "ABCDEFGHI" adds "CDE". With a shorter
  // token the result is hashed alone.
  if (plat::Utf8ToUtf16(token).size() > 8) text += TokenUnits(token, 2, 3);
  return MakeHashCode16(text);
}

// The macros turn the member name into the element name, so the XML element has to match the
// member letter for letter, case included. Renaming a member therefore changes what is read from
// the reply. An element without a match is ignored, and its member keeps the zero from FillList.
void FillJob(STR_JOB_INFO& r, const std::string& n, const char* t) {
#define TXT(f) if (n == #f) { SetText(r.f, t); return; }
#define NUM(f) if (n == #f) { r.f = LeadingInt(t); return; }
  NUM(JobSeq) NUM(JobDetailSeq) TXT(userId) TXT(JobName) NUM(Type) TXT(Src_Ext) TXT(Src_No_Ext) TXT(CompCode)
  TXT(CompName) NUM(UseYN) NUM(SchType) NUM(ForeverYN) NUM(Del) TXT(Memo) TXT(LastDt) NUM(isCheck)
}

// Works like FillJob, with the same two macros, which are undefined at its end. A number field
// takes the leading digits, and text without digits gives 0.
void FillDetail(STR_BK_ST_LOG_DETAIL& r, const std::string& n, const char* t) {
  NUM(Seq) TXT(userId) NUM(StartSeq) NUM(JobSeq) NUM(JobDetailSeq) TXT(version) NUM(Result) NUM(ForeverYN)
  NUM(FileCount) TXT(Dir_PK) TXT(ZipFileName) TXT(Type) TXT(Memo) TXT(LastDt) TXT(Time) NUM(LogType) NUM(delYMD)
  NUM(isCheck)
#undef TXT
#undef NUM
}

// Adds one record for each node the path finds. The record is zeroed first, so elements that are
// absent leave zeros instead of leftover memory. Records are appended, and what out held before
// the call stays.
template <typename T>
void FillList(const pugi::xml_document& doc, const char* xpath, std::vector<T>& out,
              void (*fill)(T&, const std::string&, const char*)) {
  for (auto& node : doc.select_nodes(xpath)) {
    T r;
    ZeroRecord(r);
    for (auto c : node.node().children())
      if (c.type() == pugi::node_element) fill(r, c.name(), c.text().get());
    out.push_back(r);
  }
}

}  // namespace

// LoginCommon uses index 0, and LoginCert uses 1 for logCode "1" and 2 for logCode "0". Another
// index gives an empty name.
std::string GetLoginPageName(int index) {
  switch (index) {
    case 0: return "QvCommon.aspx";
    case 1: return "QvCert.aspx";
    case 2: return "QvCheck.aspx";
    default: return {};
  }
}

// Callers pass the bare index, so the order is fixed: SendFileList uses 1 and 12, SetDelDataList
// 5, SendLogList 7 and SetRecordData 10. Add new pages at the end and raise the bound of 13 with
// them.
std::string GetPageName(int index) {
  static const char* const pages[] = {"CreateAccount.aspx",  "ForeverListSet.aspx",  "TableListSet.aspx",
                                      "TableListGet.aspx",   "DataDelListGet.aspx",  "DataDelListSet.aspx",
                                      "JobListGetCheck.aspx", "LogListSet.aspx",     "SyncLastDataGet.aspx",
                                      "SyncDataGet.aspx",    "SyncDataSetJ.aspx",    "FinishBackup.aspx",
                                      "FinishRestore.aspx"};
  return (index >= 0 && index < 13) ? pages[index] : std::string();
}

// Encodes each byte, letters and digits too: "A1" becomes "%41%31". The result is plain ASCII, so
// a value cannot bring a stray "&" or "=" into the form body. The loop variable is unsigned so
// that c >> 4 stays within 0 to 15 for bytes above 127.
std::string UrlEncode(std::string_view utf8) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size() * 3);
  for (unsigned char c : utf8) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string MakeHashCode(std::string_view utf8) { return MakeHashCode16(plat::Utf8ToUtf16(utf8)); }

// SHA-1 over the little-endian UTF-16 bytes, so "A" is hashed as the two bytes 41 00 and not as
// one. The result is 40 upper-case hex digits. The reply checks compare it as plain text, so the
// case of the digits matters.
std::string MakeHashCode16(std::u16string_view text) {
  std::string bytes = plat::Utf16ToLeBytes(text);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string HostStem(const std::string& baseUrl, const std::string& suffix) {
  std::string s = StartsWith(baseUrl, "http://") ? baseUrl.substr(7) : baseUrl;
  if (suffix.empty()) return {};
  auto p = s.find(suffix);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

// The sequence "]]>" would end a CDATA section early. It is split so that the first section ends
// behind the two brackets and a new one starts before the ">". A parser that joins the sections
// reads the value "a]]>b" back unchanged.
std::string CdataSafe(std::string_view value) {
  std::string out;
  size_t start = 0;
  for (;;) {
    auto p = value.find("]]>", start);
    if (p == std::string_view::npos) {
      out.append(value.substr(start));
      return out;
    }
    out.append(value.substr(start, p - start));
    out.append("]]]]><![CDATA[>");
    start = p + 3;
  }
}

void ReadJobList(const std::string& xml, std::vector<STR_JOB_INFO>& out) {
  pugi::xml_document doc;
  if (LoadTolerant(doc, xml)) FillList<STR_JOB_INFO>(doc, "./response/Jobs/JobAttr", out, FillJob);
}

void ReadDelDataList(const std::string& xml, std::vector<STR_BK_ST_LOG_DETAIL>& out) {
  pugi::xml_document doc;
  if (LoadTolerant(doc, xml)) FillList<STR_BK_ST_LOG_DETAIL>(doc, "./response/Files/FileAttr", out, FillDetail);
}

// Makes one cell for each child element, not one for each record, and appends them to out in
// document order. userId and LastDt are copied into the shared cell when they are met, so the
// cells that follow in the same record carry them, while cells before them do not.
void ReadRecordList(const std::string& xml, std::vector<STR_RECORD_INFO>& out) {
  pugi::xml_document doc;
  if (!LoadTolerant(doc, xml)) return;
  for (auto& x : doc.select_nodes("./response/Records/RecordAttr")) {
    STR_RECORD_INFO cell;
    ZeroRecord(cell);
    for (auto c : x.node().children()) {
      if (c.type() != pugi::node_element) continue;
      std::string name = c.name();
      const char* t = c.text().get();
      if (name == "userId") SetText(cell.userId, t);
      if (name == "LastDt") SetText(cell.LastDt, t);
      SetText(cell.colName, name);
      // The gubun attribute picks the value field, and a missing attribute reads as 0, which is
      // text. The cell is reused within a record, so the other value fields may still hold a
      // sibling's data; read just the one that valueType names.
      cell.valueType = std::atoi(c.attribute("gubun").value());
      switch (cell.valueType) {
        case 0: SetText(cell.strValue, t); break;
        case 1: cell.nValue = std::atoi(t); break;
        case 2: cell.dValue = std::strtod(t, nullptr); break;
        case 3: cell.ulValue = std::strtoull(t, nullptr, 10); break;
        default: break;
      }
      out.push_back(cell);
    }
  }
}

// The settings are loaded once here, so a change to hosts, salts or the key suffix needs a new
// object. A clock or sleeper from the options is kept as a pointer and has to outlive this object;
// without one the platform default is used.
CXmlComponent::CXmlComponent(CRelaycall* owner, const Options& options)
    : m_owner(owner), m_settings(ServiceSettings::Load()), m_options(options) {
  m_clock = options.clock ? options.clock : &plat::DefaultClock();
  m_sleeper = options.sleeper ? options.sleeper : &plat::DefaultSleeper();
  if (!m_options.resolver) m_options.resolver = DefaultResolver();
  // The request log is kept across clients: the agent's and the console's lines share it.
  m_logPath = InstallFile("Relaycall.log");
  m_primaryBase = "http://" + m_settings.primaryHost + "/CertifyService/";
  m_certBase = "http://" + m_settings.certHost1 + "/CertifyService/";
  // The order matters. LoginCommon and StartBackup walk the list from the front, so the first
  // certification host is asked first; GetDelDataList, SetDelDataList and GetRecordData walk it
  // from the back.
  m_serverList = {m_certBase, "http://" + m_settings.certHost2 + "/CertifyService/"};
}

void CXmlComponent::SleepMs(uint64_t ms) {
  if (!Cancelled()) m_sleeper->SleepMs(ms);  // no pause before requests that will not be sent
}

// Encrypts in mode "#200" and returns the value as it is in other modes. The key is units 1 to 3
// of the token plus the key suffix, so it changes with each token taken. A value has to be
// encrypted before the request is sent, since the reply may replace the token. A cipher failure
// gives an empty string.
std::string CXmlComponent::EncryptValue(const std::string& value) const {
  if (m_commMode != "#200") return value;
  std::u16string key = TokenUnits(m_token, 1, 3) + plat::Utf8ToUtf16(m_settings.keySuffix);
  auto out = sealkit::Encipher(key, plat::Utf8ToUtf16(value));
  return out ? plat::Utf16ToUtf8(*out) : std::string();
}

// Gives an empty string both for an empty value and for a failed decipher. Callers that must tell
// the two apart use TryDecrypt.
std::string CXmlComponent::DecryptValue(const std::string& value) const {
  std::string out;
  TryDecrypt(value, out);
  return out;
}

// Replies are deciphered in "#200" and "#220", while EncryptValue acts in "#200" alone, so in
// "#220" just one direction is enciphered. The key differs as well: it takes units 2 to 5 of the
// token. On false, out is empty.
bool CXmlComponent::TryDecrypt(const std::string& value, std::string& out) const {
  if (m_commMode != "#200" && m_commMode != "#220") {
    out = value;
    return true;
  }
  std::u16string key = TokenUnits(m_token, 2, 4) + plat::Utf8ToUtf16(m_settings.keySuffix);
  auto plain = sealkit::Decipher(key, plat::Utf8ToUtf16(value));
  if (!plain) {
    out.clear();
    return false;
  }
  // The value is what a zeroed output buffer holds: up to its first zero, never beyond the buffer.
  std::u16string_view v(*plain);
  v = v.substr(0, std::min(v.find(u'\0'), sealkit::kCipherOutUnits));
  out = plat::Utf16ToUtf8(v);
  return true;
}

// Reads the attributes of the first element below the root and collects each problem in notes, so
// one log line shows them together. NoChild means a well-formed reply without an answer element,
// which the callers treat apart from a failure. The raw reply is put into m_lastReply, and callers
// add their notes to it. Nothing is trusted yet: the hash check is up to the caller.
CXmlComponent::Parsed CXmlComponent::ReadReply(const std::string& reply, Attrs& a, std::string& notes,
                                                bool withResult) {
  m_lastReply = reply;
  pugi::xml_document doc;
  if (!LoadTolerant(doc, reply)) {
    notes += "\n pIXMLDOM->loadXML((LPCTSTR)sResponse) == VARIANT_FALSE";
    return Parsed::Failed;
  }
  pugi::xml_node first = doc.document_element().first_child();
  if (!first) return Parsed::NoChild;
  auto read = [&](const char* name, std::string& out) {
    pugi::xml_attribute at = first.attribute(name);
    if (!at) notes += std::string("\n attribute ") + name + " missing";
    out = at.value();
  };
  read("Version", a.Version);
  if (withResult) read("Result", a.Result);
  read("Hash", a.Hash);
  read("CommMode", a.CommMode);
  read("Token", a.Token);
  // A missing attribute also reads as empty, so leaving here keeps the two tests below from
  // reporting it a second time.
  if (!notes.empty()) return Parsed::Failed;
  if (a.Hash.empty()) notes += "\n sHash.IsEmpty() == TRUE";
  if (a.Token.empty()) notes += "\n sToken.IsEmpty() == TRUE";
  return notes.empty() ? Parsed::Child : Parsed::Failed;
}

// Returns the version held for the day, or runs the handshake when there is none. The handshake
// also brings the token and the communication mode, so the gates call this before they encrypt
// anything. An empty return means that no handshake succeeded.
std::string CXmlComponent::GetVersion() {
  plat::LocalTime t = m_clock->Local();
  int today = t.year * 10000 + t.month * 100 + t.day;
  int clock = t.hour * 100 + t.minute;
  WriteLog("GetVersion-Start");
  if (today == m_cacheDate) {
    // The time is held as hour * 100 + minute, so 23:51 is 2351 and 00:49 is 49. From 23:51 to
    // 00:49 the held version is dropped on each call, which gives a fresh handshake around the
    // change of date.
    if (clock > 2350 || clock < 50) m_version.clear();
  } else {
    m_cacheDate = today;
    m_version.clear();
  }
  if (m_version.empty() || m_version == "V999") {
    m_version.clear();
    for (int i = 0; i < 3; ++i) {
      std::string v;
      // The tries end at the first return of 0. A reply without an answer element also returns 0,
      // with an empty version, so it is not asked again in this call.
      if (GetVersionProc(m_primaryBase, v) == 0) {
        m_version = v;
        break;
      }
    }
  }
  WriteLog("GetVersion-End-" + m_version);
  return m_version;
}

// The handshake page has no Result, so its hash covers the version and the handshake salt and
// needs no earlier token. That lets it start from nothing. Mode, token and version are stored
// after the hash matches; on failure the masked reply and the notes are logged and 1 is returned.
int CXmlComponent::GetVersionProc(const std::string& baseUrl, std::string& version) {
  WriteLog("GetVersionProc-Start");
  std::string reply = SendRequest(baseUrl + "DefVersion.aspx", "");
  Attrs a;
  std::string notes;
  Parsed p = ReadReply(reply, a, notes, false);
  if (p == Parsed::NoChild) {
    version.clear();
    WriteLog("GetVersionProc-End");
    return 0;
  }
  if (p == Parsed::Child) {
    if (MakeHashCode(a.Version + m_settings.handshakeSalt) != a.Hash) {
      notes += "\n sOrgHash != sHash";
    } else {
      m_commMode = a.CommMode;
      if (TakeToken(a, notes)) {
        m_version = a.Version;
        version = a.Version;
        WriteLog("GetVersionProc-End");
        return 0;
      }
    }
  }
  m_lastReply += notes + "\n _com_error& e";
  WriteLog("GetVersionProc[Err]-" + MaskReply(m_lastReply));
  return 1;
}

// Stores the token without its leading "@", so the slices for keys and hashes count from the first
// unit behind it. A token in another form leaves the held one in place.
bool CXmlComponent::TakeToken(const Attrs& a, std::string& notes) {
  if (!StartsWith(a.Token, "@")) {
    notes += "\n sToken.Left(1) != L";
    return false;
  }
  m_token = a.Token.substr(1);
  return true;
}

// Checks a reply and returns its deciphered result, or "#000" for a failure. A result has to start
// with "@", so codes such as "#250" reach the callers from inside the deciphered text. loginPage
// just selects the wording of one note.
std::string CXmlComponent::TokenFormCheck(const std::string& reply, bool loginPage, const char* who) {
  Attrs a;
  std::string notes;
  Parsed p = ReadReply(reply, a, notes, true);
  if (p == Parsed::NoChild) return "#000";
  std::string result;
  if (p == Parsed::Child) {
    // Mode and token are taken before the hash check because both belong to this same reply:
    // ResultHash takes its suffix from the new token, and TryDecrypt needs the new mode and token.
    m_commMode = a.CommMode;
    if (TakeToken(a, notes)) {
      if (ResultHash(a.Result, m_token) != a.Hash) {
        notes += "\n sOrgHash != sHash";
      } else if (!StartsWith(a.Result, "@")) {
        notes += loginPage ? "\n sResult.Left(1) != L" : "\n sResult.Left(1) != _T_(@)";
      } else if (a.Result.size() == 1) {
        notes += "\n strRet.IsEmpty() == TRUE";
      } else {
        m_version = a.Version;
        std::string plain;
        // A result that does not decipher (altered, or not made for this token) is no answer.
        if (TryDecrypt(a.Result.substr(1), plain)) return plain;
        notes += "\n DecryptValue failed";
      }
    }
  }
  m_lastReply += notes + "\n _com_error& e";
  WriteLog(std::string(who) + "[Err]-" + MaskReply(m_lastReply));
  return "#000";
}

// A stopped service is asked again at the next gated request: its handshake is not kept, so a
// short maintenance does not stop the client for the rest of the day.
bool CXmlComponent::StoppedService() {
  if (m_commMode != "#999") return false;
  m_version.clear();
  return true;
}

// GetVersion has to come first, as it fills the mode that StoppedService tests and the token that
// encrypts the fields. A failed handshake gives "#000", which callers may retry, and a stopped
// service gives "#999", which ends their loops.
std::string CXmlComponent::WebServiceGate(int page, const std::string& baseUrl, const std::string& userId,
                                          const std::string& userPw, const std::string& productCode,
                                          const std::string& logCode) {
  if (GetVersion().empty()) return "#000";
  if (StoppedService()) return "#999";
  return GetWebServiceFunc(page, baseUrl, userId, userPw, productCode, logCode);
}

// Does the same checks as WebServiceGate for the data pages and leaves a reason in m_lastReply
// when the handshake fails. An empty mode is noted there, but the request still goes out.
std::string CXmlComponent::BkServiceGate(int page, const std::string& baseUrl, const std::string& userId,
                                         const std::string& data) {
  if (GetVersion().empty()) {
    m_lastReply = "GetVersion() Length < 1";
    return "#000";
  }
  if (m_commMode.empty()) m_lastReply = "m_strComm.IsEmpty() == TRUE";
  if (StoppedService()) return "#999";
  return GetBkServiceFunc(page, baseUrl, userId, data);
}

// The hash is built from the plain values in the order version, userId, userPw, productCode,
// logCode, while the body carries the encrypted id and password. The body is complete before
// SendRequest, because TokenFormCheck replaces the token that the encryption used.
std::string CXmlComponent::GetWebServiceFunc(int page, const std::string& baseUrl, const std::string& userId,
                                             const std::string& userPw, const std::string& productCode,
                                             const std::string& logCode) {
  std::string hash = MakeHashCode(std::string(kVersionText) + userId + userPw + productCode + logCode);
  std::string name = GetLoginPageName(page);
  std::string url = baseUrl + name;
  std::string encId = EncryptValue(userId);
  std::string encPw = EncryptValue(userPw);
  std::string ip = m_owner->GetIP() + "^" + HostStem(baseUrl, m_settings.domainSuffix);
  std::string body = plat::Format(
      "version=%s&userId=%s&userPw=%s&productCode=%s&macAddr=%s&ipAddr=%s&logCode=%s&hashCode=%s",
      UrlEncode(kVersionText), UrlEncode(encId), UrlEncode(encPw), UrlEncode(productCode),
      UrlEncode(m_owner->GetMacAddress()), UrlEncode(ip), UrlEncode(logCode), UrlEncode(hash));
  WriteLog("GetWebServiceFunc-Start-" + name);
  std::string reply = SendRequest(url, body);
  std::string result = TokenFormCheck(reply, true, "GetWebServiceFunc");
  WriteLog("GetWebServiceFunc-End-" + name);
  return result;
}

// Sends one data page. The database alias comes from GetIniServerInfo, and without it nothing is
// sent and "#000" is returned. The hash covers the version and the plain userId, not the data
// field.
std::string CXmlComponent::GetBkServiceFunc(int page, const std::string& baseUrl, const std::string& userId,
                                            const std::string& data) {
  std::string certAlias, dbAlias;
  if (!GetIniServerInfo(userId, certAlias, dbAlias)) {
    WriteLog("GetBkServiceFunc[Err] : GetIniServerInfo == FALSE");
    return "#000";
  }
  std::string hash = MakeHashCode(std::string(kVersionText) + userId);
  std::string name = GetPageName(page);
  std::string url = baseUrl + name;
  std::string encId = EncryptValue(userId);
  std::string ip = m_owner->GetIP() + "^" + HostStem(baseUrl, m_settings.domainSuffix);
  std::string body = plat::Format(
      "version=%s&userId=%s&data=%s&productCode=%s&macAddr=%s&ipAddr=%s&dbAlias=%s&hashCode=%s",
      UrlEncode(kVersionText), UrlEncode(encId), UrlEncode(data), UrlEncode("D"), UrlEncode(m_owner->GetMacAddress()),
      UrlEncode(ip), UrlEncode(dbAlias), UrlEncode(hash));
  WriteLog("GetBkServiceFunc-Start-" + name);
  std::string reply = SendRequest(url, body);
  std::string result = TokenFormCheck(reply, false, "GetBkServiceFunc");
  WriteLog("GetBkServiceFunc-End-" + name);
  return result;
}

// The fixed-salt pages: up to 3 tries; a reply without an answer element goes on to the next try.
std::string CXmlComponent::FixedSaltTries(const std::string& url, const std::string& body, const char* startFormat,
                                          const char* errPrefix) {
  // The body is the same in each try. These replies are hashed with the fixed salt, so no earlier
  // handshake is needed. The result is returned as it came, neither deciphered nor freed of a
  // prefix, and the mode, version and token of the accepted reply replace the held ones.
  std::string result = "#000";
  for (int i = 0; i < 3; ++i) {
    WriteLog(plat::Format(startFormat, i));
    std::string reply = SendRequest(url, body);
    Attrs a;
    std::string notes;
    Parsed p = ReadReply(reply, a, notes, true);
    if (p == Parsed::NoChild) continue;
    if (p == Parsed::Child) {
      if (MakeHashCode(a.Result + m_settings.fixedSalt) != a.Hash) {
        notes += "\n sOrgHash != sHash";
      } else {
        m_version = a.Version;
        m_commMode = a.CommMode;
        if (TakeToken(a, notes)) return a.Result;
      }
    }
    result = "#000";
    m_lastReply += notes + "\n _com_error& e";
    WriteLog(errPrefix + MaskReply(m_lastReply));
  }
  return result;
}

std::string CXmlComponent::GetDateTime() {
  std::string result = FixedSaltTries(m_primaryBase + "DefDateTime.aspx", "", "GetDateTime-Start-%d", "GetDateTime[Err]-");
  WriteLog("GetDateTime-End");
  return result;
}

std::string CXmlComponent::GetCycleDays(const std::string& userId, const std::string& productCode) {
  std::string hash = MakeHashCode(std::string(kVersionText) + userId + productCode);
  std::string body = plat::Format("version=%s&userId=%s&productCode=%s&hashCode=%s", UrlEncode(kVersionText),
                                  UrlEncode(userId), UrlEncode(productCode), UrlEncode(hash));
  std::string result =
      FixedSaltTries(m_primaryBase + "DefCycleDays.aspx", body, "GetCycleDays-Start-%d", "GetWebServiceFunc[Err]-");
  WriteLog("GetCycleDays-End");
  return result;
}

// Goes to the next server just on "#000". Other answers, also a refusal code or the "#999" of a
// stopped service, are final and end the walk.
std::string CXmlComponent::LoginCommon(const std::string& userId, const std::string& userPw,
                                       const std::string& productCode, const std::string& logCode) {
  std::string result;
  for (const auto& base : m_serverList) {
    result = WebServiceGate(0, base, userId, userPw, productCode, logCode);
    if (result != "#000") break;
  }
  return result.empty() ? "#000" : result;
}

// Only logCode "1" and "0" choose a base address, so the caller has to pass one of them. With "1"
// there are up to three attempts: the certification host, the same host again after 2 seconds, and
// the primary host after 2 more. With "0" there is one attempt.
std::string CXmlComponent::LoginCert(const std::string& userId, const std::string& userPw,
                                     const std::string& productCode, const std::string& logCode) {
  int page = 0;
  std::string base;
  if (logCode == "1") {
    page = 1;
    base = m_certBase;
  } else if (logCode == "0") {
    page = 2;
    base = m_primaryBase;
  }
  std::string result = WebServiceGate(page, base, userId, userPw, productCode, logCode);
  if (logCode == "1" && result == "#000") {
    WriteLog("Cert - 로그인 실패 1");
    SleepMs(2000);
    result = WebServiceGate(page, m_certBase, userId, userPw, productCode, logCode);
    if (result == "#000") {
      WriteLog("Cert - 로그인 실패 2");
      SleepMs(2000);
      result = WebServiceGate(page, m_primaryBase, userId, userPw, productCode, logCode);
      // The login answer itself is not logged, only a code.
      WriteLog("Cert - L4 로그인 결과 : " + (StartsWith(result, "#") ? result : std::string("(login answer)")));
    }
  }
  SaveServerAlias(userId, result);
  return result;
}

// Takes the two server aliases out of a login answer and hands them to SetIniServerInfo. Codes
// that start with "#" and empty answers are left alone, so a failed login does not touch what was
// saved.
void CXmlComponent::SaveServerAlias(const std::string& userId, const std::string& result) {
  if (result.empty() || StartsWith(result, "#")) return;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : result) {
    if (c == '_') {
      // Empty fields are dropped and not counted, so "a__b" gives two fields. The indexes 11 and
      // 12 below thus mean the twelfth and thirteenth fields that are not empty.
      if (!cur.empty()) fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) fields.push_back(cur);
  std::string cert, db;
  if (fields.size() >= 13) {
    cert = fields[11];
    db = fields[12];
  }
  // One alias that is not a host label refuses the pair, so a mixed state is not written. An empty
  // alias passes this test.
  if ((!cert.empty() && !IsHostLabel(cert)) || (!db.empty() && !IsHostLabel(db))) {
    WriteLog("SaveServerAlias[Err] : alias refused");
    return;
  }
  if (!SetIniServerInfo(userId, cert, db)) WriteLog("SaveServerAlias[Err] : Update.ini not written");
}

std::string CXmlComponent::GetUsingSpace(const std::string& userId, int gb, int pi) {
  std::string cert, db;
  if (!GetIniServerInfo(userId, cert, db)) {
    WriteLog("GetUsingSpace[Err] : GetIniServerInfo == FALSE");
    return "#000";
  }
  const std::string product;  // always empty
  std::string hash = MakeHashCode(std::string(kVersionText) + userId + product);
  std::string body = plat::Format("version=%s&userId=%s&productCode=%s&gb=%d&pi=%d&dbAlias=%s&hashCode=%s",
                                  UrlEncode(kVersionText), UrlEncode(userId), UrlEncode(product), gb, pi,
                                  UrlEncode(db), UrlEncode(hash));
  std::string result =
      FixedSaltTries(m_primaryBase + "DefUsingSpace.aspx", body, "GetUsingSpace-Start-%d", "GetUsingSpace[Err]-");
  WriteLog("GetUsingSpace-End");
  return result;
}

// Builds the form shared by StartBackup and FinishBackup. An empty string is a clear sign of
// failure, because a finished body starts with "version=". Both callers return "#000" on it
// without sending.
std::string CXmlComponent::AccountBody(const std::string& userId, const std::string& productCode, const char* who) {
  std::string cert, db;
  if (!GetIniServerInfo(userId, cert, db)) {
    WriteLog(std::string(who) + "[Err] : GetIniServerInfo == FALSE");
    return {};
  }
  std::string hash = MakeHashCode(std::string(kVersionText) + userId + productCode);
  return plat::Format("version=%s&userId=%s&productCode=%s&macAddr=%s&ipAddr=%s&alias=%s&dbAlias=%s&hashCode=%s",
                      UrlEncode(kVersionText), UrlEncode(userId), UrlEncode(productCode),
                      UrlEncode(m_owner->GetMacAddress()), UrlEncode(m_owner->GetIP()), UrlEncode(cert),
                      UrlEncode(db), UrlEncode(hash));
}

// One try of the run start or end page: true with the answer (without its "@") in `result`.
bool CXmlComponent::AccountPageTry(const std::string& url, const std::string& body, const char* who,
                                   std::string& result) {
  std::string reply = SendRequest(url, body);
  Attrs a;
  std::string notes;
  std::string tokenBefore = m_token;
  Parsed p = ReadReply(reply, a, notes, true);
  if (p == Parsed::Child) {
    // The hash is checked with the token held before this reply, unlike in TokenFormCheck, which
    // uses the one the reply brings. A failed try leaves the held token in place, so the next try
    // is checked against the same one. The result is not deciphered here.
    if (ResultHash(a.Result, tokenBefore) != a.Hash) {
      notes += "\n sOrgHash != sHash";
    } else if (!StartsWith(a.Result, "@")) {
      // not an answer: the walk goes on
    } else if (a.Result.size() == 1) {
      notes += "\n strRet.IsEmpty() == TRUE";
    } else {
      m_version = a.Version;
      m_commMode = a.CommMode;
      if (TakeToken(a, notes)) {
        result = a.Result.substr(1);
        return true;
      }
    }
  }
  result = "#000";
  m_lastReply += notes + "\n _com_error& e";
  WriteLog(std::string(who) + "[Err]-" + MaskReply(m_lastReply));
  return false;
}

// Asks each certification server once, from the front of the list, with one body built beforehand,
// and stops at the first accepted answer. When none accepts, the result is the "#000" that
// AccountPageTry sets.
std::string CXmlComponent::StartBackup(const std::string& userId, const std::string& productCode) {
  std::string body = AccountBody(userId, productCode, "StartBackup");
  if (body.empty()) return "#000";
  std::string result = "#000";
  for (size_t i = 0; i < m_serverList.size(); ++i) {
    WriteLog(plat::Format("StartBackup-Start-%d", int(i)));
    if (AccountPageTry(m_serverList[i] + "CreateAccount.aspx", body, "StartBackup", result)) break;
  }
  WriteLog("StartBackup-End");
  return result;
}

// Stays on the primary host for up to three tries, where StartBackup changes servers. The pause of
// one second follows in both cases, after success and after the last failure, unless the run was
// cancelled.
std::string CXmlComponent::FinishBackup(const std::string& userId, const std::string& productCode) {
  std::string body = AccountBody(userId, productCode, "FinishBackup");
  if (body.empty()) return "#000";
  std::string result = "#000";
  WriteLog("FinishBackup-Start");
  for (int i = 0; i < 3; ++i)
    if (AccountPageTry(m_primaryBase + "FinishBackup.aspx", body, "FinishBackup", result)) break;
  SleepMs(1000);
  WriteLog("FinishBackup-End");
  return result;
}

// Checks a list reply. It returns 1 for an accepted answer, with the deciphered text in result and
// the reply in loaded; 2 for a "#" code, passed on in result; 3 for a matching hash with another
// kind of result; and 0 for other failures. Callers set result to "#000" beforehand, as the early
// returns leave it untouched.
int CXmlComponent::ListCheck(const std::string& reply, std::string& loaded, std::string& result, const char* who) {
  m_lastReply = reply;
  pugi::xml_document doc;
  // Both transports hand over the reply from its "<?xml"; a leading character is tolerated.
  if (!LoadTolerant(doc, reply)) {
    WriteLog(std::string(who) + "[Err]-FALSE != dom.LoadXML(sResponse)");
    return 0;
  }
  pugi::xml_node rd = doc.child("response").child("ResultData");
  if (!rd) return 0;
  Attrs a;
  a.Version = rd.attribute("Version").value();
  a.Result = rd.attribute("Result").value();
  a.Hash = rd.attribute("Hash").value();
  a.CommMode = rd.attribute("CommMode").value();
  a.Token = rd.attribute("Token").value();
  m_commMode = a.CommMode;
  std::string notes;
  bool other = false;
  if (a.Result.empty()) notes = "\n sResult.IsEmpty() == TRUE";
  else if (a.Hash.empty()) notes = "\n sHash.IsEmpty() == TRUE";
  else if (a.Token.empty()) notes = "\n sToken.IsEmpty() == TRUE";
  else if (!StartsWith(a.Token, "@")) notes = "\n sToken.Left(1) != L";
  if (notes.empty()) {
    // The new token is stored before the hash check, since the hash suffix and the key of
    // TryDecrypt both come from it. It stays stored even when the hash does not match.
    m_token = a.Token.substr(1);
    if (ResultHash(a.Result, m_token) != a.Hash) {
      notes = "\n sOrgHash != sHash";
    } else if (StartsWith(a.Result, "@")) {
      if (a.Result.size() == 1) {
        notes = "\n strRet.IsEmpty() == TRUE";
      } else if (TryDecrypt(a.Result.substr(1), result)) {
        loaded = reply;
        return 1;
      } else {
        notes = "\n DecryptValue failed";
      }
    } else if (StartsWith(a.Result, "#")) {
      result = a.Result;
      return 2;
    } else {
      notes = "\n sResult.Left(1) != L";
      other = true;
    }
  }
  result = "#000";
  m_lastReply += notes + "\n _com_error& e";
  WriteLog(std::string(who) + "[Err]-" + MaskReply(m_lastReply));
  return other ? 3 : 0;
}

// Asks the servers from the back of the list and appends the records to out. The walk ends at an
// accepted list or at a "#" code, which is returned as it is; the other outcomes of ListCheck move
// on to the next server.
std::string CXmlComponent::GetDelDataList(const std::string& userId, const std::string& productCode,
                                          std::vector<STR_BK_ST_LOG_DETAIL>& out, int stdt, int enddt) {
  std::string cert, db;
  if (!GetIniServerInfo(userId, cert, db)) {
    WriteLog("GetDelDataList[Err] : GetIniServerInfo == FALSE");
    return "#000";
  }
  std::string hash = MakeHashCode(std::string(kVersionText) + userId);
  std::string body = plat::Format(
      "version=%s&userId=%s&stdt=%d&enddt=%d&productCode=%s&macAddr=%s&ipAddr=%s&dbAlias=%s&hashCode=%s",
      UrlEncode(kVersionText), UrlEncode(EncryptValue(userId)), stdt, enddt, UrlEncode(productCode),
      UrlEncode(m_owner->GetMacAddress()), UrlEncode(m_owner->GetIP()), UrlEncode(db), UrlEncode(hash));
  std::string result = "#000";
  int n = 0;
  for (auto it = m_serverList.rbegin(); it != m_serverList.rend(); ++it) {
    WriteLog(plat::Format("GetDelDataList-Start-%d", ++n));
    std::string reply = SendRequest(*it + "DataDelListGet.aspx", body);
    WriteLog("CreateXMLDOMDocument2-Start");
    WriteLog("CreateXMLDOMDocument2-End");
    std::string loaded;
    int r = ListCheck(reply, loaded, result, "GetDelDataList");
    if (r == 0 || r == 3) continue;
    if (r == 1) ReadDelDataList(loaded, out);
    break;
  }
  WriteLog("GetDelDataList-End");
  return result;
}

// Makes up to three tries on the primary host. The password comes from the owner's user record,
// and the hash covers the plain values in the same order as at login.
std::string CXmlComponent::GetJobInfoList(const std::string& userId, const std::string& productCode,
                                          std::vector<STR_JOB_INFO>& out) {
  std::string cert, db;
  if (!GetIniServerInfo(userId, cert, db)) {
    WriteLog("GetJobInfoList[Err] : GetIniServerInfo == FALSE");
    return "#000";
  }
  std::string userPw = GetText(m_owner->m_userInfo.userPw);
  const std::string logCode = "0";
  std::string hash = MakeHashCode(std::string(kVersionText) + userId + userPw + productCode + logCode);
  std::string result = "#000";
  for (int i = 0; i < 3; ++i) {
    WriteLog(plat::Format("GetJobInfoList-Start-%d", i));
    std::string ip = m_owner->GetIP() + "^" + HostStem(m_primaryBase, m_settings.domainSuffix);
    // Built again in each try, because ListCheck may have stored a new token and mode, and
    // EncryptValue depends on both. A body kept from the try before could be enciphered under the
    // old token.
    std::string body = plat::Format(
        "version=%s&userId=%s&userPw=%s&productCode=%s&macAddr=%s&ipAddr=%s&logCode=%s&dbAlias=%s&hashCode=%s",
        UrlEncode(kVersionText), UrlEncode(EncryptValue(userId)), UrlEncode(EncryptValue(userPw)),
        UrlEncode(productCode), UrlEncode(m_owner->GetMacAddress()), UrlEncode(ip), UrlEncode(logCode), UrlEncode(db),
        UrlEncode(hash));
    WriteLog("GetJobInfoList-Start");
    std::string reply = SendRequest(m_primaryBase + "JobListGetCheck.aspx", body);
    std::string loaded;
    int r = ListCheck(reply, loaded, result, "GetJobInfoList");
    if (r == 0 || r == 3) continue;
    if (r == 1) {
      // The answer is read with the same layout as a login answer, so the aliases are renewed with
      // each job list that is accepted.
      SaveServerAlias(userId, result);
      ReadJobList(loaded, out);
    }
    break;
  }
  WriteLog("GetJobInfoList-End");
  return result;
}

// Turns the records into one XML text and sends it as the data field of a single request. An empty
// list returns "#003" without any request. Text values pass CdataSafe, so their content cannot end
// the section around them.
std::string CXmlComponent::SendFileList(const std::string& page, const std::string& pkCode, int gubun,
                                        const std::vector<STR_FILE_LIST>& files) {
  if (files.empty()) return "#003";
  std::string userId = GetText(m_owner->m_userInfo.userId);
  std::string ip = m_owner->GetIP();
  std::string x = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\n";
  x += plat::Format("<Files PkCode=\"%s\" Gubun=\"%d\" Count=\"%d\">\n", pkCode, gubun, int(files.size()));
  // Record fields go to Format as copies: the records are packed, and a reference to a
  // misaligned member is undefined.
  for (const auto& f : files) {
    x += "<FileAttr>\n";
    x += plat::Format("<Seq>%d</Seq>\n", int32_t{f.Seq});
    x += "<userId><![CDATA['" + CdataSafe(userId) + "']]></userId>\n";
    x += plat::Format("<jobSeq>%d</jobSeq>\n", int32_t{f.jobSeq});
    x += plat::Format("<jobDetailSeq>%d</jobDetailSeq>\n", int32_t{f.jobDetailSeq});
    x += plat::Format("<gubun>%d</gubun>\n", int32_t{f.gubun});
    x += plat::Format("<isKeep>%d</isKeep>\n", int32_t{f.isKeep});
    x += "<version><![CDATA['" + CdataSafe(GetText(f.version)) + "']]></version>\n";
    x += "<upLoadDT><![CDATA['" + CdataSafe(GetText(f.upLoadDT)) + "']]></upLoadDT>\n";
    x += plat::Format("<fileType>%d</fileType>\n", int32_t{f.fileType});
    x += "<fileName><![CDATA['" + CdataSafe(ip) + "']]></fileName>\n";
    x += "<dnLoadDT><![CDATA['" + CdataSafe(GetText(f.dnLoadDT)) + "']]></dnLoadDT>\n";
    x += "</FileAttr>\n";
  }
  x += "</Files>\n";
  // "FinishRestore.aspx" is sent as index 12, and another page name falls to index 1, the
  // ForeverListSet page. The loop repeats just on "#000", up to three times.
  int index = page == "FinishRestore.aspx" ? 12 : 1;
  std::string result = "#000";
  for (int i = 0; i < 3 && result == "#000"; ++i) result = BkServiceGate(index, m_primaryBase, userId, x);
  return result;
}

// Sends the Seq of each record with the given userId and no other record field. The servers are
// asked from the back of the list until one gives something other than "#000". The last parameter
// is not used.
std::string CXmlComponent::SetDelDataList(const std::vector<STR_BK_ST_LOG_DETAIL>& list, const std::string& userId,
                                          const std::string&) {
  if (list.empty()) return "#003";
  WriteLog(plat::Format("SetDelDataList-Start-%d", int(list.size())));
  std::string x = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\n";
  x += plat::Format("<DataList Count=\"%d\">\n", int(list.size()));
  for (const auto& d : list) {
    x += "<DataAttr>\n";
    x += plat::Format("<Seq>%d</Seq>\n", int32_t{d.Seq});
    x += "<userId><![CDATA['" + CdataSafe(userId) + "']]></userId>\n";
    x += "</DataAttr>\n";
  }
  x += "</DataList>\n";
  std::string result;
  for (auto it = m_serverList.rbegin(); it != m_serverList.rend(); ++it) {
    result = BkServiceGate(5, *it, userId, x);
    if (result != "#000") break;
  }
  WriteLog(plat::Format("SetDelDataList-End-%d", int(list.size())));
  return result;
}

// "#001" stands for a missing userId and "#003" for an empty list, and neither case sends
// anything. Each entry carries the userId from its own record, while the parameter is the one the
// request is made for.
std::string CXmlComponent::SendLogList(const std::string& userId, const std::vector<STR_LOG_INFO>& logs) {
  if (userId.empty()) return "#001";
  if (logs.empty()) return "#003";
  std::string x = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\n";
  x += plat::Format("<Logs PkCode=\"%s\" Gubun=\"%d\" Count=\"%d\">\n", "", 0, int(logs.size()));
  for (const auto& l : logs) {
    x += "<LogAttr>\n";
    x += "<userId><![CDATA['" + CdataSafe(GetText(l.userId)) + "']]></userId>\n";
    x += "<productCode><![CDATA['" + CdataSafe(GetText(l.productCode)) + "']]></productCode>\n";
    x += "<processDate><![CDATA['" + CdataSafe(GetText(l.processDate)) + "']]></processDate>\n";
    x += plat::Format("<gubun>%d</gubun>\n", int32_t{l.gubun});
    x += "<gubunNm><![CDATA['" + CdataSafe(GetText(l.gubunNm)) + "']]></gubunNm>\n";
    x += "<context><![CDATA['" + CdataSafe(GetText(l.context)) + "']]></context>\n";
    x += plat::Format("<errCode>%d</errCode>\n", int32_t{l.errCode});
    x += "</LogAttr>\n";
  }
  x += "</Logs>\n";
  std::string result = "#000";
  for (int i = 0; i < 3 && result == "#000"; ++i) result = BkServiceGate(7, m_primaryBase, userId, x);
  return result;
}

// Writes rows of column names and values as text. The caller has to pass at least two cells: the
// loop starts at index 1, cell 0 is not read, and cell 1 names the table. Count is the number of
// cells passed in, cell 0 and the row marks included.
std::string CXmlComponent::BuildSyncText(const std::vector<STR_RECORD_INFO>& cells, int gubun) {
  std::string tbl = GetText(cells[1].tblName);
  std::string text = "{";
  text += plat::Format("\"PkCode\":\"%s\", \n\"tblName\":\"%s\", \n\"Gubun\":\"%d\", \n\"Count\":\"%d\", \n", tbl, tbl,
                       gubun, int(cells.size()));
  text += "\"DATA\":[";
  std::string names, values;
  auto chop = [](std::string s) {
    if (!s.empty()) s.pop_back();
    return s;
  };
  for (size_t i = 1; i < cells.size(); ++i) {
    const auto& c = cells[i];
    if (GetText(c.tblName) == "#START") {
      // A "#START" cell closes the row gathered so far. With a = 5 and b = "x" before the mark and
      // a = 6 after it, the rows are N "a,b" with V "5,'x'" and N "a" with V "6". The last row has
      // no mark behind it and is written after the loop; chop removes the trailing comma.
      text += plat::Format("{\"N\":\"%s\",", chop(names)) + plat::Format("\"V\":\"%s\"},\n", chop(values));
      names.clear();
      values.clear();
      continue;
    }
    names += GetText(c.colName) + ",";
    switch (c.valueType) {
      case 0: {
        std::string v;
        // Values stand in single quotes inside a double-quoted string, so both quote characters
        // are replaced by look-alikes that cannot end either one. This changes the stored text and
        // is not undone here.
        for (char ch : GetText(c.strValue)) {
          if (ch == '"') v += "\u02DD";
          else if (ch == '\'') v += "\u2032";
          else v.push_back(ch);
        }
        values += "'" + v + "',";
        break;
      }
      case 1: values += plat::Format("%d,", static_cast<int>(c.nValue)); break;
      case 2: values += plat::Format("%.f,", static_cast<double>(c.dValue)); break;
      case 3: values += plat::Format("%llu,", static_cast<unsigned long long>(c.ulValue)); break;
      default: values += ","; break;
    }
  }
  text += plat::Format("{\"N\":\"%s\",", chop(names)) + plat::Format("\"V\":\"%s\"}\n", chop(values));
  text += "]}\n";
  return text;
}

// Builds the text, packs it as UTF-16 and sends it to the sync page at most twice. Fewer than two
// cells return "#003", which also protects the access to cell 1 in BuildSyncText.
std::string CXmlComponent::SetRecordData(const std::string& userId, const std::string&,
                                         const std::vector<STR_RECORD_INFO>& cells, int gubun) {
  if (cells.size() < 2) return "#003";
  WriteLog("SetRecordData-Start");
  std::string text = BuildSyncText(cells, gubun);
  std::u16string wide = plat::Utf8ToUtf16(text);
  WriteLog("Data-\n" + text);
  WriteLog("cZip[200000]");
  WriteLog(plat::Format("nMemSize[%d]", sealkit::PackedSize(wide.c_str())));
  // Filled with zeros, since the packed text is read back below up to its first zero unit. Text
  // that does not fit gives "#000" before any request is made.
  std::vector<char16_t> zip(sealkit::kPackOutUnits, 0);
  if (sealkit::Pack(wide.c_str(), zip.data(), zip.size()) != sealkit::kOk) {
    m_lastReply = "packed text does not fit 200000 units";
    WriteLog("SetRecordData[Err]-" + m_lastReply);
    return "#000";
  }
  std::string packed = plat::Utf16ToUtf8(std::u16string(zip.data()));
  WriteLog("ZipData-\n" + packed);
  std::string result;
  for (int send = 1; send <= 2; ++send) {
    result = BkServiceGate(10, m_primaryBase, userId, packed);
    // "#250" waits 2 seconds after the first send and 4 after the second, and "#000" goes on
    // without a pause. After the second send the loop ends, and the last code is what the caller
    // gets.
    if (StartsWith(result, "#250")) {
      WriteLog(plat::Format("SetRecordData-Retry-%d", send));
      SleepMs(send == 1 ? 2000 : 4000);
      continue;
    }
    if (StartsWith(result, "#000")) continue;
    // The pause after an accepted send grows with the amount of data, at 2 ms for each cell: 500
    // cells wait 1 second.
    SleepMs(2 * cells.size());
    break;
  }
  WriteLog("SetRecordData-End-" + result);
  return result;
}

// Fetches records from the given page, asking the servers from the back of the list. A "#" code
// ends the walk and is returned; an accepted reply has its cells appended to out. The page name is
// put behind the base address as it is, so it has to be a bare file name.
std::string CXmlComponent::GetRecordData(const std::string& page, const std::string& userId,
                                         const std::string& productCode, std::vector<STR_RECORD_INFO>& out,
                                         const std::string& data, const std::string& stdt, const std::string& enddt) {
  std::string cert, db;
  if (!GetIniServerInfo(userId, cert, db)) {
    WriteLog("GetRecordData[Err] : GetIniServerInfo == FALSE");
    return "#000";
  }
  std::string hash = MakeHashCode(std::string(kVersionText) + userId);
  // Every field is percent-encoded, `data` included.
  std::string body = plat::Format(
      "version=%s&userId=%s&data=%s&stdt=%s&enddt=%s&productCode=%s&macAddr=%s&ipAddr=%s&dbAlias=%s&hashCode=%s",
      UrlEncode(kVersionText), UrlEncode(EncryptValue(userId)), UrlEncode(data), UrlEncode(stdt), UrlEncode(enddt),
      UrlEncode(productCode), UrlEncode(m_owner->GetMacAddress()), UrlEncode(m_owner->GetIP()), UrlEncode(db),
      UrlEncode(hash));
  std::string result = "#000";
  int n = 0;
  for (auto it = m_serverList.rbegin(); it != m_serverList.rend(); ++it) {
    WriteLog(plat::Format("GetRecordData-Start-%d", ++n));
    std::string reply = SendRequest(*it + page, body);
    std::string loaded;
    int r = ListCheck(reply, loaded, result, "GetRecordData");
    if (r == 0) continue;  // a checked reply ends the walk, one with another kind of result as "#000"
    if (r == 1) ReadRecordList(loaded, out);
    break;
  }
  WriteLog("GetRecordData-End");
  return result;
}

}  // namespace relaycall
