/*
 * Turns the product's XML server list into ServerInfo entries. LoadServerList reads the file as
 * UTF-8 text and passes it to ParseServerList, which walks the root's children and gives each
 * "server" element to ReadServerEntries. Success of the parse is reported apart from the entries
 * found, so that a caller can use a partial list without taking it for a complete one.
 */
#include "DataBackup/Vaultory/Syncwright/ServerList.h"

#include <cstdlib>

#include "DataBackup/Vaultory/Syncwright/TextFileRead.h"
#include "DataBackup/Vaultory/Syncwright/VoXml.h"

namespace VaultorySync {
namespace {

std::string AttributeOr(const CVoXmlElement& e, const char* name) {
  const std::string* v = e.Attribute(name);
  return v ? *v : std::string();
}

}  // namespace

// The result of ParseServerList is ignored here, because finding no entry is not a failure.
bool LoadServerList(const std::filesystem::path& hostPath, std::vector<ServerInfo>& list) {
  list.clear();
  CTextFileRead reader(hostPath);
  std::string text;
  if (!reader.ReadAll(text, "\r\n")) return false;
  if (text.empty()) return true;  // an empty file lists nothing
  bool complete = false;
  ParseServerList(list, text, &complete);
  return complete;
}

bool ParseServerList(std::vector<ServerInfo>& list, const std::string& text, bool* complete) {
  list.clear();
  CVoXmlDoc doc;
  bool ok = doc.Parse(text);
  if (complete != nullptr) *complete = ok;
  bool any = false;
  CVoXmlElement* root = doc.FirstChildElement();
  if (root == nullptr) return false;
  for (CVoXmlNode* n = root->FirstChild(); n != nullptr; n = n->NextSibling()) {
    const CVoXmlElement* e = n->AsElement();
    if (e != nullptr && e->Name() == "server") {
      if (ReadServerEntries(list, *e)) any = true;
    }
  }
  return any;
}

bool ReadServerEntries(std::vector<ServerInfo>& list, const CVoXmlElement& server) {
  for (CVoXmlNode* n = server.FirstChild(); n != nullptr; n = n->NextSibling()) {
    const CVoXmlElement* e = n->AsElement();
    if (e == nullptr) continue;
    ServerInfo info;
    info.name = AttributeOr(*e, "name");
    info.computer_name = AttributeOr(*e, "computer_name");
    info.type = AttributeOr(*e, "type");
    info.ip = AttributeOr(*e, "ip");
    // A missing or non-numeric port becomes 0 and does not drop the entry.
    info.port = std::atoi(AttributeOr(*e, "port").c_str());
    std::string drive = AttributeOr(*e, "drive");
    // The drive letter later builds paths: exactly one letter or the entry is not taken.
    if (drive.size() != 1 || !((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z'))) {
      // Values such as "", "C:" and "1" end here.
      continue;
    }
    // Callers use the letter as a map key, so "c" and "C" must be one drive.
    if (drive[0] >= 'a') drive[0] = static_cast<char>(drive[0] - 'a' + 'A');
    info.drive = drive;
    list.push_back(std::move(info));
  }
  return !list.empty();
}

}  // namespace VaultorySync
