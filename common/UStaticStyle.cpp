#include "common/UStaticStyle.h"

namespace vo {

std::string HostFontFace(std::string_view windowsFace) {
  if (windowsFace == "굴림체" || windowsFace == "돋움체" || windowsFace == "바탕체") return "NanumGothicCoding";
  // 굴림, 돋움, 맑은 고딕, Tahoma and anything unknown: a face that has Hangul.
  return "NanumGothic";
}

void UStaticStyle::SetFont(std::string_view face, int cellHeight, bool bold) {
  font.face = std::string(face);
  font.cellHeight = cellHeight;
  font.weight = bold ? 700 : 400;
}

}  // namespace vo
