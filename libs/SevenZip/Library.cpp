#include "libs/SevenZip/Library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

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

std::wstring Utf8ToWide(std::string_view utf8) { return plat::Utf8ToWide(utf8); }

std::string WideToUtf8(std::wstring_view wide) { return plat::WideToUtf8(wide); }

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
