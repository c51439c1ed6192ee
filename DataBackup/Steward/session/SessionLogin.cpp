// The agent's login with saved credentials and the credential rows of BACKUP_CONFIG.
#include <algorithm>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "platform/text.h"

namespace steward {

namespace {

// The key is bound as a parameter rather than spliced into the statement, so it needs no quoting.
std::string ReadConfig(SQLite::Database& db, const char* key) {
  return db.QueryScalar("select value from BACKUP_CONFIG where Key=?", {std::string(key)});
}

// Replacing works by conflict on Key: without a unique index on that column SQLite would add a
// second row instead of overwriting the first.
void WriteConfig(SQLite::Database& db, const char* key, const std::string& value) {
  db.Exec("insert or replace into BACKUP_CONFIG (Key,value) values (?,?)", {std::string(key), value});
}

// Starts with one empty field so that back() is valid from the first character. Empty fields are
// kept: "a__b" split at '_' gives "a", "", "b", and empty text gives one empty field.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

}  // namespace

// Stores both credentials in the session before the call, so they stay set even when the login is
// refused. A reply starting with '#' is an error code; its first four characters go back to the
// caller, which AutoLogin compares with codes such as "#100".
std::string AgentSession::LoginUser(const std::string& userId, const std::string& password) {
  SetUserId(userId);
  SetPassword(password);
  std::string reply = Login(GetUserId(), password, "1");
  if (!reply.empty() && reply[0] != '#') {
    auto fields = Split(reply, '_');
    // A reply of 12 fields or fewer still counts as a login but leaves the earlier user name in
    // place.
    if (fields.size() > 12) m_strUserName = fields[7];
  }
  return reply.substr(0, std::min<size_t>(reply.size(), 4));
}

int AgentSession::AutoLogin() {
  const auto idle = OpenIdleDb(LocalDb::File);  // held through the login beside the service database
  std::string id, stored;
  {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    id = ReadConfig(db, "ID");
    stored = ReadConfig(db, "PASS");
  }
  SetUserId(id);
  bool older = false;
  // DecryptPassword reports through older whether the stored text needs writing again; an empty
  // PASS never reaches it.
  std::string password = stored.empty() ? std::string() : DecryptPassword(stored, &older);
  SetPassword(password);
  if (GetUserId().empty() || password.empty()) return -1;
  if (older) {
    // Written again under this install's key; where that cannot be (a full disk) the next start
    // tries again, and the login goes on with what was read.
    try {
      SQLite::Database db = OpenAgentDb(LocalDb::Service);
      WriteConfig(db, "PASS", EncryptPassword(password));
    } catch (const std::exception& e) {
      LogLine(std::string("AutoLogin: the saved password stays in its older form: ") + e.what());
    }
  }
  std::string code = LoginUser(GetUserId(), password);
  if (!code.empty() && code[0] != '#') {
    // Characters 1 and 2 hold the level: "A051" gives "05", so 5. A shorter code keeps the
    // previous level and still returns 1.
    if (code.size() >= 3) m_nLoginLevel = std::atoi(code.substr(1, 2).c_str());
    return 1;
  }
  if (code == "#000" || code == "#230") return -2;
  if (code == "#100" || code == "#110" || code == "#120" || code == "#130") return -4;
  return -1;
}

// The four rows are written in one transaction so that id and password change together. AutoLogin
// reads only ID and PASS, not the two flags.
void AgentSession::SaveLogin(const std::string& userId, const std::string& password, bool saveId, bool autoLogin) {
  SQLite::Database db = OpenAgentDb(LocalDb::Service);
  SQLite::InTransaction(db, [&] {
    WriteConfig(db, "ID", plat::ToLowerAscii(userId));
    WriteConfig(db, "PASS", EncryptPassword(password));
    WriteConfig(db, "ID_SAVE", saveId ? "1" : "0");
    WriteConfig(db, "AUTO_LOGIN", autoLogin ? "1" : "0");
  });
}

void AgentSession::SaveName(const std::string& name) {
  SQLite::Database db = OpenAgentDb(LocalDb::Service);
  WriteConfig(db, "NAME", name);
}

// Blanks the row and leaves ID and the flags alone; AutoLogin then returns -1 without calling
// Login.
void AgentSession::ClearSavedPassword() {
  SQLite::Database db = OpenAgentDb(LocalDb::Service);
  WriteConfig(db, "PASS", "");
}

}  // namespace steward
