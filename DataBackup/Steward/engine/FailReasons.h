#pragma once
// Why a backup run or a restore failed, as the failure popup tells it: a line under the notice for
// each reason (the logs carry the details).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/SevenZip/SevenZipApi.h"
#include "platform/fs.h"

namespace steward {

inline constexpr const char* kReasonServerDown = "백업 서버에 연결할 수 없습니다.";
inline constexpr const char* kReasonCloudDown = "클라우드 전송에 실패했습니다.";
inline constexpr const char* kReasonUnreadableFolder = "읽을 수 없는 폴더가 있습니다.";
inline constexpr const char* kReasonUnreadableFiles = "읽을 수 없는 파일이 있습니다.";
inline constexpr const char* kReasonDatabase = "로컬 DB 오류입니다.";
inline constexpr const char* kReasonDiskFull = "디스크 공간이 부족합니다.";
inline constexpr const char* kReasonCloudDownload = "클라우드에서 백업 파일을 받지 못했습니다.";
inline constexpr const char* kReasonDamagedArchive = "백업 파일이 손상되었습니다.";
inline constexpr const char* kReasonWrongPassword = "백업 파일의 암호가 맞지 않습니다.";
inline constexpr const char* kReasonRestoreFolder = "복원 폴더를 쓸 수 없습니다.";

// The line separator of the popup's text.
inline constexpr std::string_view kPopupLineBreak = "\n\r";

// The reasons of one run, each once, in the order they came; any thread.
class FailReasons {
 public:
  void Add(std::string_view line) {
    if (line.empty()) return;
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l == line) return;
    lines_.emplace_back(line);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The lines, each on a line of its own; "" when there is none.
  std::string Get() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) {
      if (!out.empty()) out += kPopupLineBreak;
      out += l;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A failure notice followed by its reasons.
inline std::string WithReasons(std::string_view notice, std::string_view reasons) {
  std::string out(notice);
  if (!reasons.empty()) out.append(kPopupLineBreak).append(reasons);
  return out;
}

// Whether an error text of our layers (a system error's text, or its number as the archive library
// carries it) tells of a full disk.
inline bool TellsOfDiskFull(std::string_view text) {
  for (int err : plat::kNoSpaceErrors) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(sz::HResultFromErrno(err)));
    if (text.find(std::strerror(err)) != std::string_view::npos || text.find(code) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace steward
