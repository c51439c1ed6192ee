#pragma once
// Reads a text file line by line into UTF-8, whatever its encoding: UTF-8 or UTF-16 in either
// byte order (by their byte-order marks), else the ANSI code page.
#include <filesystem>
#include <string>
#include <vector>

namespace VaultorySync {

class CTextFileBase {
 public:
  enum TEXTENCODING { ASCII = 0, UNI16_BE = 1, UNI16_LE = 2, UTF_8 = 3 };
  virtual ~CTextFileBase() = default;
};

class CTextFileRead : public CTextFileBase {
 public:
  // codePage "" is the ANSI code page of the platform settings.
  explicit CTextFileRead(const std::filesystem::path& hostPath, std::string codePage = "");

  bool IsOpen() const { return open_; }
  TEXTENCODING GetEncoding() const { return encoding_; }
  bool Eof() const { return next_ >= lines_.size(); }

  // One line (without its terminator). False when the end of the file was already reached.
  bool ReadLine(std::string& line);
  // The whole file, lines joined with the separator. False when the file is not open.
  bool ReadAll(std::string& all, const std::string& separator = "\r\n");

 private:
  void Decode(const std::string& bytes);

  bool open_ = false;
  TEXTENCODING encoding_ = ASCII;
  std::string codePage_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

}  // namespace VaultorySync
