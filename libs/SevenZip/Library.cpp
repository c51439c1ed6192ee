/*
 * Loads the archive library with dlopen, resolves the entries it needs, and reaches the library's
 * objects, strings and variants through those function pointers. Load returns a Library only when
 * all four entries are present, so the other methods call them without a check. The objects it
 * creates run code inside the loaded module, so the Library must outlive them. The free functions
 * below convert names between UTF-8 and the library's UTF-16 text and fill PROPVARIANTs, with
 * strings taken from the library's own allocator.
 */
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
  // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not at a later
  // call. RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once into a variable, because dlerror clears its message when called.
    const char* why = ::dlerror();
    return fail("7-Zip library cannot be loaded: " + path + " (" + (why ? why : "unknown error") + ")");
  }
  std::shared_ptr<Library> lib(new Library());
  lib->path_ = path;
  // From here the Library owns the handle, so the failing returns below also unload the module
  // through the destructor.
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
  // Any result but S_OK yields an empty pointer; the caller finds the reason in *hr if it passed
  // one.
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
  // A string_view need not end in a terminator, which SysAllocString relies on to find the length.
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

namespace {

constexpr uint32_t kByteEscape = 0xEF00;  // + byte: a byte of a name that is not UTF-8

// Only bytes from 0x80 up are ever escaped, since lower ones are valid UTF-8 alone. The range is
// therefore U+EF80 to U+EFFF.
bool IsEscape(uint32_t unit) { return unit >= kByteEscape + 0x80 && unit <= kByteEscape + 0xFF; }

// Length of the UTF-8 sequence at s[i] and its code point; 0 when the bytes there are not UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts with v = 2, then gives 0x82, then
  // 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Rejects values written longer than needed, such as C0 80 for 0, along with surrogates and
  // values past U+10FFFF. Accepting them would let different byte strings become the same text.
  bool overlong = (len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000);
  if (overlong || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(utf8, i, &cp);
    // A character that reads back as an escaped byte is escaped byte by byte, so that every
    // name keeps a form of its own.
    if (len == 0 || IsEscape(cp)) {
      // An invalid sequence consumes one byte, so decoding resumes at the next one. A valid U+EF80
      // (EE BE 80) becomes EFEE EFBE EF80, which WideToUtf8 turns back into the same three bytes.
      size_t n = len == 0 ? 1 : len;
      for (size_t k = 0; k < n; ++k) out += static_cast<wchar_t>(kByteEscape + static_cast<unsigned char>(utf8[i + k]));
      i += n;
      continue;
    }
    // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (size_t i = 0; i < wide.size(); ++i) {
    auto unit = static_cast<uint32_t>(wide[i]);
    // Tested first, so an escape becomes its single raw byte and not the UTF-8 form of a
    // character.
    if (IsEscape(unit)) {
      out += static_cast<char>(unit - kByteEscape);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
               static_cast<uint32_t>(wide[i + 1]) >= 0xDC00 && static_cast<uint32_t>(wide[i + 1]) <= 0xDFFF) {
      plat::AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(wide[i + 1]) - 0xDC00));
      // The low surrogate has been used with the high one, so it is skipped.
      ++i;
    } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
      plat::AppendUtf8(out, 0xFFFD);
    } else {
      plat::AppendUtf8(out, unit);
    }
  }
  return out;
}

// Overwrites without freeing, so a variant that holds a string must be cleared through the library
// first.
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
  // The variant owns the string on success, and ClearVariant frees it. On failure it stays
  // VT_EMPTY and can still be cleared.
  BSTR s = lib.AllocString(text);
  if (!s) return false;
  v->vt = VT_BSTR;
  v->bstrVal = s;
  return true;
}

}  // namespace sz
