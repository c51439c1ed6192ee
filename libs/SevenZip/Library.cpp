#include "libs/SevenZip/Library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sz {

std::shared_ptr<Library> Library::Load(const std::string& path, std::string* error) {
  auto fail = [&](std::string text) -> std::shared_ptr<Library> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  struct stat st {};
  if (path.empty()) return fail("7-Zip library path is empty");
  if (::stat(path.c_str(), &st) != 0)
    return fail("7-Zip library not found: " + path + " (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) return fail("7-Zip library is not a file: " + path);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail("7-Zip library cannot be loaded: " + path + " (" + (why ? why : "unknown error") + ")");
  }
  std::shared_ptr<Library> lib(new Library());
  lib->path_ = path;
  lib->handle_ = handle;
  lib->createObject_ = reinterpret_cast<CreateObjectFn>(::dlsym(handle, "CreateObject"));
  lib->sysAllocString_ = reinterpret_cast<SysAllocStringFn>(::dlsym(handle, "SysAllocString"));
  lib->sysFreeString_ = reinterpret_cast<SysFreeStringFn>(::dlsym(handle, "SysFreeString"));
  lib->variantClear_ = reinterpret_cast<VariantClearFn>(::dlsym(handle, "VariantClear"));
  if (!lib->createObject_) return fail("7-Zip library has no CreateObject entry: " + path);
  if (!lib->sysAllocString_ || !lib->sysFreeString_ || !lib->variantClear_)
    return fail("7-Zip library lacks its string allocator entries: " + path);
  return lib;
}


Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

HRESULT Library::CreateObject(const GUID& clsid, const GUID& iid, void** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  return createObject_(&clsid, &iid, out);
}

ComPtr<IOutArchive> Library::CreateOutArchive7z(HRESULT* hr) const {
  ComPtr<IOutArchive> out;
  HRESULT r = CreateObject(CLSID_Format7z, IOutArchive::IID, out.PutVoid());
  if (r != S_OK) out.Reset();
  if (hr) *hr = r;
  return out;
}

ComPtr<IInArchive> Library::CreateInArchive7z(HRESULT* hr) const {
  ComPtr<IInArchive> in;
  HRESULT r = CreateObject(CLSID_Format7z, IInArchive::IID, in.PutVoid());
  if (r != S_OK) in.Reset();
  if (hr) *hr = r;
  return in;
}

BSTR Library::AllocString(std::wstring_view text) const {
  std::wstring copy(text);  // terminated
  return sysAllocString_(copy.c_str());
}

void Library::FreeString(BSTR text) const {
  if (text) sysFreeString_(text);
}

void Library::ClearVariant(PROPVARIANT* value) const {
  if (value) variantClear_(value);
}

void* Library::Symbol(const char* name) const { return ::dlsym(handle_, name); }

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

void SetEmpty(PROPVARIANT* v) {
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}
void SetBool(PROPVARIANT* v, bool value) {
  SetEmpty(v);
  v->vt = VT_BOOL;
  v->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}
void SetUInt32(PROPVARIANT* v, uint32_t value) {
  SetEmpty(v);
  v->vt = VT_UI4;
  v->ulVal = value;
}
void SetUInt64(PROPVARIANT* v, uint64_t value) {
  SetEmpty(v);
  v->vt = VT_UI8;
  v->uhVal = value;
}
void SetFileTime(PROPVARIANT* v, FILETIME value) {
  SetEmpty(v);
  v->vt = VT_FILETIME;
  v->filetime = value;
}
bool SetString(const Library& lib, PROPVARIANT* v, std::wstring_view text) {
  SetEmpty(v);
  BSTR s = lib.AllocString(text);
  if (!s) return false;
  v->vt = VT_BSTR;
  v->bstrVal = s;
  return true;
}

}  // namespace sz
