#pragma once
// Records exchanged with the backup server's data pages. Packed plain structures with
// fixed-size zero-terminated UTF-16 text fields, shared by the client library and its callers.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text.h"

#pragma pack(push, 1)

struct STR_USER_INFO {
  int32_t reserved1;
  char16_t reserved2[21];
  char16_t reserved3[21];
  char16_t reserved4[31];
  char16_t reserved5[21];
  char16_t reserved6[21];
  char16_t reserved7[21];
  char16_t reserved8[21];
  char16_t userId[21];
  char16_t userPw[31];
  char16_t reserved9[21];
  char16_t reserved10[21];
  char16_t reserved11[31];
  char16_t reserved12[21];
  int32_t reserved13;
  int32_t reserved14;
};

struct STR_FILE_LIST {
  int32_t Seq;
  int32_t jobSeq;
  int32_t jobDetailSeq;
  int32_t gubun;
  int32_t isKeep;
  char16_t version[21];
  char16_t upLoadDT[21];
  char16_t dnLoadDT[21];
  int32_t fileType;
  char16_t fileName[256];
  uint64_t fileSize;
  int32_t reserved1;
  int32_t reserved2;
  int32_t reserved3;
  int32_t reserved4;
};

struct STR_BK_ST_LOG_DETAIL {
  int32_t Seq;
  char16_t userId[21];
  int32_t StartSeq;
  int32_t JobSeq;
  int32_t JobDetailSeq;
  char16_t version[21];
  int32_t Result;
  int32_t ForeverYN;
  int32_t FileCount;
  char16_t Dir_PK[26];
  char16_t ZipFileName[256];
  char16_t Type[50];
  char16_t Memo[128];
  char16_t LastDt[21];
  char16_t Time[21];
  int32_t LogType;
  int32_t delYMD;
  int32_t isCheck;
};

struct STR_JOB_INFO {
  int32_t JobSeq;
  int32_t JobDetailSeq;
  char16_t userId[21];
  char16_t JobName[61];
  int32_t Type;
  char16_t Src_Ext[61];
  char16_t Src_No_Ext[61];
  char16_t CompCode[11];
  char16_t CompName[61];
  int32_t UseYN;
  int32_t SchType;
  int32_t ForeverYN;
  int32_t Del;
  char16_t Memo[128];
  char16_t LastDt[21];
  int32_t isCheck;
};

struct STR_LOG_INFO {
  char16_t userId[21];
  char16_t productCode[2];
  char16_t processDate[21];
  int32_t gubun;
  char16_t gubunNm[21];
  char16_t context[256];
  int32_t errCode;
};

struct STR_RECORD_INFO {
  int32_t valueType;
  char16_t userId[21];
  char16_t reserved1[21];
  char16_t LastDt[21];
  int32_t reserved2;
  char16_t tblName[51];
  char16_t colName[31];
  char16_t strValue[256];
  int32_t nValue;
  double dValue;
  uint64_t ulValue;
};

#pragma pack(pop)

namespace relaycall {

// Zeroes a record (all texts empty, all numbers 0).
template <typename T>
void ZeroRecord(T& r) {
  std::memset(static_cast<void*>(&r), 0, sizeof(T));
}

// Writes UTF-8 text into a fixed UTF-16 field, cut to N - 1 units (never splitting a pair).
template <size_t N>
void SetText(char16_t (&field)[N], std::string_view utf8) {
  std::u16string w = plat::Utf8ToUtf16(plat::Utf16Left(utf8, N - 1));
  if (w.size() > N - 1) w.resize(N - 1);
  std::memset(field, 0, sizeof field);
  std::memcpy(field, w.data(), w.size() * sizeof(char16_t));
}

// Reads a fixed UTF-16 field (up to its terminator, never beyond the field) as UTF-8.
template <size_t N>
std::string GetText(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return plat::Utf16ToUtf8(std::u16string_view(field, n));
}

}  // namespace relaycall
