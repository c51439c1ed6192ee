// Backup-server replies as read from the socket: the HTTP head and (chunked) body, the XML cut out
// of the body, the masked log text made of it, the records of the job, run-detail and sync-data
// lists read from it; then reply values as the lists store them (fixed record fields) and as
// enciphered results (the field cipher's Decipher).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

  // Every text field a list fills ends within its field.
  std::vector<STR_JOB_INFO> jobs;
  relaycall::ReadJobList(xml, jobs);
  for (const auto& j : jobs) {
    if (j.JobName[60] != 0 || j.Memo[127] != 0 || j.CompCode[10] != 0) abort();
    relaycall::GetText(j.Src_Ext);
  }
  std::vector<STR_BK_ST_LOG_DETAIL> details;
  relaycall::ReadDelDataList(xml, details);
  for (const auto& d : details) {
    if (d.ZipFileName[255] != 0 || d.Dir_PK[25] != 0 || d.Type[49] != 0) abort();
    relaycall::GetText(d.ZipFileName);
  }
  std::vector<STR_RECORD_INFO> cells;
  relaycall::ReadRecordList(xml, cells);
  for (const auto& c : cells) {
    if (c.colName[30] != 0 || c.strValue[255] != 0 || c.userId[20] != 0) abort();
    relaycall::GetText(c.strValue);
  }

  STR_JOB_INFO job;
  relaycall::ZeroRecord(job);
  relaycall::SetText(job.JobName, bytes);
  std::string back = relaycall::GetText(job.JobName);
  if (back.size() > bytes.size() * 3 + 3) abort();
  auto plain = sealkit::Decipher(u"1234" u"key", plat::Utf8ToUtf16(bytes));
  if (plain && plain->size() > sealkit::kCipherOutUnits) abort();
  return 0;
}
