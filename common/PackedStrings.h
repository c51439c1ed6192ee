#pragma once
// Many short strings (paths) kept end to end in one block of text and found by index: a list of
// a hundred thousand files costs its characters and one offset each, not a heap block per string.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class PackedStrings {
 public:
  // The index of the string added.
  size_t Add(std::string_view s) {
    text_.append(s);
    ends_.push_back(text_.size());
    return ends_.size() - 1;
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};
