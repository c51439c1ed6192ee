// The XML facade: parse, print back, parse the print again, clone and walk.
#include <cstdint>
#include <string>

#include "DataBackup/Vaultory/Syncwright/VoXml.h"

using namespace VaultorySync;

namespace {
// Adds up the lengths of the names, values and texts the walk hands it, so that reading them
// touches the cloned tree's strings. The total is not checked.
struct Walker : CVoXmlVisitor {
  size_t nodes = 0;
  bool VisitEnter(const CVoXmlElement& e, const CVoXmlAttribute* a) override {
    for (; a; a = a->Next()) nodes += a->Name().size() + a->Value().size();
    nodes += e.Name().size();
    return true;
  }
  bool Visit(const CVoXmlText& t) override { return nodes += t.Value().size(), true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CVoXmlDoc doc;
  doc.Parse(text);
  std::string printed = doc.ToString();
  CVoXmlDoc again;
  // The two parses are not compared: a difference between them passes, and a run fails just on a
  // crash or a sanitizer report.
  again.Parse(printed);
  auto copy = doc.Clone();
  Walker w;
  copy->Accept(w);
  for (CVoXmlElement* e = doc.FirstChildElement(); e; e = e->NextSiblingElement()) e->Attribute("Name");
  return 0;
}
