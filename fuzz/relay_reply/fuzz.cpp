// Backup-server replies as read from the socket: the HTTP head and (chunked) body, the XML cut out
// of the body, and the masked log text made of it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DataBackup/Relaycall/XmlComponent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto reply = relaycall::ParseHttpReply(bytes);
  std::string body = reply ? reply->body : bytes;
  if (reply && reply->body.size() > bytes.size()) abort();
  std::string xml = relaycall::ExtractXml(body);
  if (xml.size() > body.size()) abort();
  relaycall::MaskReply(xml);
  relaycall::LogHead(body);
  return 0;
}
