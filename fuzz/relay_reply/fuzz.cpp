// Backup-server replies as read from the socket: the HTTP head and (chunked) body, the XML cut out
// of the body, the masked log text made of it; then reply values as the lists store them (fixed
// record fields) and as enciphered results (the field cipher's Decipher).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DataBackup/Relaycall/Records.h"
#include "DataBackup/Relaycall/XmlComponent.h"
#include "libs/Sealkit/Sealkit.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto reply = relaycall::ParseHttpReply(bytes);
  std::string body = reply ? reply->body : bytes;
  if (reply && reply->body.size() > bytes.size()) abort();
  std::string xml = relaycall::ExtractXml(body);
  if (xml.size() > body.size()) abort();
  relaycall::MaskReply(xml);
  relaycall::LogHead(body);

  STR_JOB_INFO job;
  relaycall::ZeroRecord(job);
  relaycall::SetText(job.JobName, bytes);
  std::string back = relaycall::GetText(job.JobName);
  if (back.size() > bytes.size() * 3 + 3) abort();
  auto plain = sealkit::Decipher(u"1234" u"key", plat::Utf8ToUtf16(bytes));
  if (plain && plain->size() > sealkit::kCipherOutUnits) abort();
  return 0;
}
