#pragma once
// Test fixtures of the job-database library: a machine root with drives C: and D:, the install
// folder C:\Vaultory with its job database, and helpers to fill and read tables.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libs/Dbshim/Dbshim.h"
#include "testing/sandbox/Sandbox.h"

namespace synctest {

namespace fs = std::filesystem;

// BackupService.db3 with the tables of an installation (the agent's creation scripts).
void CreateServiceSchema(const fs::path& db);

// Text in one of the reader's encodings: 0 ANSI (CP949), 1 UTF-16 BE, 2 UTF-16 LE, 3 UTF-8; with marks.
std::string EncodeText(const std::string& utf8, int encoding);

void WriteFile(const fs::path& p, const std::string& bytes);
std::string ReadFile(const fs::path& p);
void RemoveAll(const fs::path& p);
// A product company master file (table CompT) in plain SQLite.
void MakeCompanyFile(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& companies);
void SetRegistry(const std::string& key, const std::string& name, const std::string& value);

class Machine {
 public:
  Machine();  // drives C: and D: mapped, install folder C:\Vaultory with an empty job database
  fs::path Host(const std::string& windowsPath) const;  // created parent folders not implied
  fs::path Folder(const std::string& windowsPath) const;  // creates the folder
  const fs::path& DbPath() const { return db_; }
  SQLite::Database Db() const;
  std::string Scalar(const std::string& sql, const SQLite::Params& params = {}) const;
  int Int(const std::string& sql, const SQLite::Params& params = {}) const;
  std::vector<std::vector<std::string>> Rows(const std::string& sql, const SQLite::Params& params = {}) const;

  int AddJob(int seq, const std::string& name, int type, int del = 0, const std::string& lastDt = "");
  void AddDetail(int jobSeq, int seq, const std::string& dir, const std::string& code, const std::string& name,
                 int master, int schType = 2, const std::string& schTime = "1800", int del = 0, int useYN = 1,
                 int forever = 0);

  testing_support::ScopedMachineRoot root;

 private:
  fs::path db_;
};

}  // namespace synctest
