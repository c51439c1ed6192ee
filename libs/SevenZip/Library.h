#pragma once
// The archive library, loaded at run time by a path from the settings.
#include <memory>
#include <string>
#include <string_view>

#include "libs/SevenZip/ComBase.h"
#include "libs/SevenZip/SevenZipApi.h"

namespace sz {

inline constexpr const char* kLibraryPathSetting = "SevenZipLibrary";
inline constexpr const char* kDefaultLibraryPath = "/usr/lib/p7zip/7z.so";

class Library {
 public:
  // The library path of the settings (kLibraryPathSetting), kDefaultLibraryPath by default.
  static std::string ConfiguredPath();

  // Loads the library and finds its entries. nullptr and a clear message in *error on failure
  // (missing file, not a library, entry missing).
  static std::shared_ptr<Library> Load(const std::string& path, std::string* error = nullptr);
  static std::shared_ptr<Library> LoadConfigured(std::string* error = nullptr);

  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& Path() const { return path_; }

  HRESULT CreateObject(const GUID& clsid, const GUID& iid, void** out) const;
  // The 7z format's archive objects; a null pointer when the library refuses.
  ComPtr<IOutArchive> CreateOutArchive7z(HRESULT* hr = nullptr) const;
  ComPtr<IInArchive> CreateInArchive7z(HRESULT* hr = nullptr) const;

  // Strings and variants the library frees or hands over, through its own allocator.
  BSTR AllocString(std::wstring_view text) const;  // nullptr when out of memory
  void FreeString(BSTR text) const;
  void ClearVariant(PROPVARIANT* value) const;

  // Raw entry lookup (tests compare our interface ids with the library's own).
  void* Symbol(const char* name) const;

 private:
  Library() = default;
  std::string path_;
  void* handle_ = nullptr;
  CreateObjectFn createObject_ = nullptr;
  SysAllocStringFn sysAllocString_ = nullptr;
  SysFreeStringFn sysFreeString_ = nullptr;
  VariantClearFn variantClear_ = nullptr;
};

// UTF-8 <-> the library's text: UTF-16 code units, one in each wchar_t (surrogate pairs above
// U+FFFF). A byte that is not part of UTF-8 (a name in a Korean code page) travels as U+EF00 + byte,
// as the 7z program keeps such names, so names round-trip byte for byte; a lone surrogate read
// from an archive becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// A PROPVARIANT that the library filled in (GetProperty): cleared with the library's VariantClear.
class PropValue {
 public:
  explicit PropValue(const Library& lib) : lib_(&lib) { value_.vt = VT_EMPTY; value_.uhVal = 0; }
  ~PropValue() { lib_->ClearVariant(&value_); }
  PropValue(const PropValue&) = delete;
  PropValue& operator=(const PropValue&) = delete;
  PROPVARIANT* Put() {
    lib_->ClearVariant(&value_);
    return &value_;
  }
  const PROPVARIANT& operator*() const { return value_; }
  const PROPVARIANT* operator->() const { return &value_; }

 private:
  const Library* lib_;
  PROPVARIANT value_{};
};

// Fills a PROPVARIANT for the library (update callback properties, archive settings).
void SetEmpty(PROPVARIANT* v);
void SetBool(PROPVARIANT* v, bool value);
void SetUInt32(PROPVARIANT* v, uint32_t value);
void SetUInt64(PROPVARIANT* v, uint64_t value);
void SetFileTime(PROPVARIANT* v, FILETIME value);
// False when the string cannot be allocated.
bool SetString(const Library& lib, PROPVARIANT* v, std::wstring_view text);

}  // namespace sz
