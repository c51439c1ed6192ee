#pragma once
// Our declarations of the archive library's COM-style interfaces, as the Linux build of the
// library (/usr/lib/p7zip/7z.so) lays them out:
// - IUnknown has exactly three slots (QueryInterface, AddRef, Release) and no virtual destructor;
//   interfaces therefore declare a protected non-virtual destructor, which adds no slot.
// - No __stdcall: the Itanium C++ ABI, `this` first, methods in declaration order.
// - HRESULT, ULONG, PROPID and the FILETIME halves are 32-bit (not `long`, which is 64-bit here).
// - BSTR is wchar_t* (4-byte wchar_t, each holding one UTF-16 code unit: the library is built
//   with "Utf16=on") with a 4-byte byte-length prefix in front of the text;
//   strings the library frees must come from its own SysAllocString.
// - PROPVARIANT is 16 bytes: the type, three reserved 16-bit words, an 8-byte value.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sz {

using HRESULT = int32_t;
using ULONG = uint32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using BSTR = wchar_t*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
static_assert(sizeof(GUID) == 16);

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// An errno value carried as an HRESULT (the library does the same for system errors).
inline HRESULT HResultFromErrno(int err) {
  return err <= 0 ? E_FAIL : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}
// The errno value such an HRESULT carries; 0 for any other HRESULT.
inline int ErrnoFromHResult(HRESULT hr) {
  const uint32_t u = static_cast<uint32_t>(hr);
  return (u & 0xFFFF0000u) == 0x80070000u ? static_cast<int>(u & 0xFFFFu) : 0;
}

// Variant types used by the archive interfaces.
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_FILETIME = 64,
};
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct PROPVARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    int64_t hVal;
    uint64_t uhVal;
    VARIANT_BOOL boolVal;
    int32_t scode;
    FILETIME filetime;
    BSTR bstrVal;
  };
};
static_assert(sizeof(PROPVARIANT) == 16);
static_assert(offsetof(PROPVARIANT, uhVal) == 8);

// Item property identifiers (the ones the engine uses, numbered as the library numbers them).
enum : PROPID {
  kpidNoProperty = 0,
  kpidMainSubfile = 1,
  kpidHandlerItemIndex = 2,
  kpidPath = 3,
  kpidName = 4,
  kpidExtension = 5,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidPackSize = 8,
  kpidAttrib = 9,
  kpidCTime = 10,
  kpidATime = 11,
  kpidMTime = 12,
  kpidSolid = 13,
  kpidCommented = 14,
  kpidEncrypted = 15,
  kpidSplitBefore = 16,
  kpidSplitAfter = 17,
  kpidDictionarySize = 18,
  kpidCRC = 19,
  kpidType = 20,
  kpidIsAnti = 21,
  kpidMethod = 22,
};

// Windows file attributes as stored in the archive.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
// The 7z program's Unix extension: the file's st_mode is kept in the high 16 bits.
inline constexpr uint32_t FILE_ATTRIBUTE_UNIX_EXTENSION = 0x8000;

namespace ask_mode {
inline constexpr int32_t kExtract = 0;
inline constexpr int32_t kTest = 1;
inline constexpr int32_t kSkip = 2;
inline constexpr int32_t kReadExternal = 3;
}  // namespace ask_mode

namespace op_result {  // results of an extracted item
inline constexpr int32_t kOK = 0;
inline constexpr int32_t kUnsupportedMethod = 1;
inline constexpr int32_t kDataError = 2;
inline constexpr int32_t kCRCError = 3;
inline constexpr int32_t kUnavailable = 4;
inline constexpr int32_t kUnexpectedEnd = 5;
inline constexpr int32_t kDataAfterEnd = 6;
inline constexpr int32_t kIsNotArc = 7;
inline constexpr int32_t kHeadersError = 8;
inline constexpr int32_t kWrongPassword = 9;
}  // namespace op_result

namespace update_result {  // SetOperationResult of the update callback
inline constexpr int32_t kOK = 0;
inline constexpr int32_t kError = 1;
}  // namespace update_result

namespace seek_origin {
inline constexpr uint32_t kSet = 0;
inline constexpr uint32_t kCur = 1;
inline constexpr uint32_t kEnd = 2;
}  // namespace seek_origin

// Interface ids: {23170F69-40C1-278A-0000-00gg00nn0000}, group gg and number nn.
constexpr GUID MakeIid(uint8_t group, uint8_t number) {
  return GUID{0x23170F69u, 0x40C1, 0x278A, {0, 0, 0, group, 0, number, 0, 0}};
}
// Format class ids: {23170F69-40C1-278A-1000-000110ff0000}.
constexpr GUID MakeFormatClsid(uint8_t format) {
  return GUID{0x23170F69u, 0x40C1, 0x278A, {0x10, 0, 0, 0x01, 0x10, format, 0, 0}};
}
inline constexpr GUID CLSID_Format7z = MakeFormatClsid(0x07);

#define SZ_INTERFACE_END(Name) \
 protected:                    \
  ~Name() = default;

struct IUnknown {
  static constexpr GUID IID = {0x00000000u, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  SZ_INTERFACE_END(IUnknown)
};

// Streams (group 3).
struct ISequentialInStream : IUnknown {
  static constexpr GUID IID = MakeIid(3, 0x01);
  // Reads up to size bytes; *processed 0 only at the end of the stream.
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
  SZ_INTERFACE_END(ISequentialInStream)
};

struct ISequentialOutStream : IUnknown {
  static constexpr GUID IID = MakeIid(3, 0x02);
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
  SZ_INTERFACE_END(ISequentialOutStream)
};

struct IInStream : ISequentialInStream {
  static constexpr GUID IID = MakeIid(3, 0x03);
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
  SZ_INTERFACE_END(IInStream)
};

struct IOutStream : ISequentialOutStream {
  static constexpr GUID IID = MakeIid(3, 0x04);
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t newSize) = 0;
  SZ_INTERFACE_END(IOutStream)
};

struct IStreamGetSize : IUnknown {
  static constexpr GUID IID = MakeIid(3, 0x06);
  virtual HRESULT GetSize(uint64_t* size) = 0;
  SZ_INTERFACE_END(IStreamGetSize)
};

// Progress (group 0).
struct IProgress : IUnknown {
  static constexpr GUID IID = MakeIid(0, 0x05);
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;
  SZ_INTERFACE_END(IProgress)
};

// Passwords (group 5).
struct ICryptoGetTextPassword : IUnknown {
  static constexpr GUID IID = MakeIid(5, 0x10);
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
  SZ_INTERFACE_END(ICryptoGetTextPassword)
};

struct ICryptoGetTextPassword2 : IUnknown {
  static constexpr GUID IID = MakeIid(5, 0x11);
  virtual HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) = 0;
  SZ_INTERFACE_END(ICryptoGetTextPassword2)
};

// Archives (group 6).
struct ISetProperties : IUnknown {
  static constexpr GUID IID = MakeIid(6, 0x03);
  virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values, uint32_t count) = 0;
  SZ_INTERFACE_END(ISetProperties)
};

struct IArchiveOpenCallback : IUnknown {
  static constexpr GUID IID = MakeIid(6, 0x10);
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
  SZ_INTERFACE_END(IArchiveOpenCallback)
};

struct IArchiveExtractCallback : IProgress {
  static constexpr GUID IID = MakeIid(6, 0x20);
  // S_OK with a null stream skips the item's data.
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) = 0;
  virtual HRESULT PrepareOperation(int32_t askMode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
  SZ_INTERFACE_END(IArchiveExtractCallback)
};

struct IInArchive : IUnknown {
  static constexpr GUID IID = MakeIid(6, 0x60);
  virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  // indices null and count (uint32_t)-1: every item.
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode, IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID propId, PROPVARIANT* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* varType) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* propId, VARTYPE* varType) = 0;
  SZ_INTERFACE_END(IInArchive)
};

struct IArchiveUpdateCallback : IProgress {
  static constexpr GUID IID = MakeIid(6, 0x80);
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProperties, uint32_t* indexInArchive) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID propId, PROPVARIANT* value) = 0;
  // S_FALSE: the file cannot be read; the library leaves it out and goes on.
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** in) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
  SZ_INTERFACE_END(IArchiveUpdateCallback)
};

struct IArchiveUpdateCallback2 : IArchiveUpdateCallback {
  static constexpr GUID IID = MakeIid(6, 0x82);
  virtual HRESULT GetVolumeSize(uint32_t index, uint64_t* size) = 0;
  virtual HRESULT GetVolumeStream(uint32_t index, ISequentialOutStream** volume) = 0;
  SZ_INTERFACE_END(IArchiveUpdateCallback2)
};

struct IOutArchive : IUnknown {
  static constexpr GUID IID = MakeIid(6, 0xA0);
  virtual HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count, IArchiveUpdateCallback* callback) = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) = 0;
  SZ_INTERFACE_END(IOutArchive)
};

#undef SZ_INTERFACE_END

// Entry points of the library (found with dlsym).
using CreateObjectFn = HRESULT (*)(const GUID* clsid, const GUID* iid, void** out);
using SysAllocStringFn = BSTR (*)(const wchar_t* text);
using SysFreeStringFn = void (*)(BSTR text);
using VariantClearFn = HRESULT (*)(PROPVARIANT* value);

}  // namespace sz
