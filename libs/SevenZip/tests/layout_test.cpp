// Our declarations against the real library: interface ids, method slots, BSTR and PROPVARIANT.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/SevenZip/FileStreams.h"
#include "libs/SevenZip/Library.h"

namespace {

// Checks hand-written interface declarations against the real library: ids are compared byte for
// byte with its exported symbols, vtable slots are traced back to symbol names, and a string it
// allocates is read raw. Tests that need the library get it from Lib, which records a failed load
// but still returns the empty pointer, so each caller asserts on it first. The remaining tests
// cover UTF-8 conversion, the messages of failed loads, and a write error that a stream keeps
// until Close.
std::shared_ptr<sz::Library> Lib() {
  std::string error;
  auto lib = sz::Library::Load(sz::kDefaultLibraryPath, &error);
  EXPECT_TRUE(lib) << error;
  return lib;
}

// Demangled-enough name of the function a vtable slot points to.
std::string SlotSymbol(void* object, size_t slot) {
  // The first word of an object with virtual methods points to its vtable, which is read here as a
  // plain array of function addresses. The slot must exist, since the array carries no length.
  void** vtable = *reinterpret_cast<void***>(object);
  Dl_info info{};
  // dli_sname stays null when no exported symbol covers the address. The "?" returned then matches
  // none of the expected names, so the caller's check fails with a readable message.
  if (!dladdr(vtable[slot], &info) || !info.dli_sname) return "?";
  return info.dli_sname;
}

TEST(SevenZipLayout, InterfaceIdsMatchTheLibrary) {
  auto lib = Lib();
  ASSERT_TRUE(lib);
  struct Case {
    const char* symbol;
    sz::GUID ours;
  } cases[] = {
      {"IID_IUnknown", sz::IUnknown::IID},
      {"IID_ISequentialInStream", sz::ISequentialInStream::IID},
      {"IID_ISequentialOutStream", sz::ISequentialOutStream::IID},
      {"IID_IInStream", sz::IInStream::IID},
      {"IID_IOutStream", sz::IOutStream::IID},
      {"IID_IStreamGetSize", sz::IStreamGetSize::IID},
      {"IID_IProgress", sz::IProgress::IID},
      {"IID_ICryptoGetTextPassword", sz::ICryptoGetTextPassword::IID},
      {"IID_ICryptoGetTextPassword2", sz::ICryptoGetTextPassword2::IID},
      {"IID_ISetProperties", sz::ISetProperties::IID},
      {"IID_IArchiveOpenCallback", sz::IArchiveOpenCallback::IID},
      {"IID_IArchiveExtractCallback", sz::IArchiveExtractCallback::IID},
      {"IID_IInArchive", sz::IInArchive::IID},
      {"IID_IArchiveUpdateCallback", sz::IArchiveUpdateCallback::IID},
      {"IID_IArchiveUpdateCallback2", sz::IArchiveUpdateCallback2::IID},
      {"IID_IOutArchive", sz::IOutArchive::IID},
  };
  for (const auto& c : cases) {
    // Symbol returns the address of the exported variable, so this points at the library's GUID
    // itself.
    const void* theirs = lib->Symbol(c.symbol);
    ASSERT_NE(theirs, nullptr) << c.symbol;
    // Comparing raw bytes checks the field layout of our GUID as well as its values.
    EXPECT_EQ(std::memcmp(theirs, &c.ours, sizeof(sz::GUID)), 0) << c.symbol;
  }
}

// The library's objects have exactly the slots we declare, in our order: no destructor slots
// after Release, and each method where our interface puts it.
TEST(SevenZipLayout, VtableSlotsMatchOurDeclarations) {
  auto lib = Lib();
  ASSERT_TRUE(lib);
  auto in = lib->CreateInArchive7z();
  ASSERT_TRUE(in);
  // The order matters: the index in this list is the slot number. The first three come from
  // IUnknown.
  const std::vector<std::string> inSlots = {
      "QueryInterface", "AddRef", "Release", "Open", "Close", "GetNumberOfItems", "GetProperty", "Extract",
      "GetArchiveProperty", "GetNumberOfProperties", "GetPropertyInfo", "GetNumberOfArchiveProperties",
      "GetArchivePropertyInfo"};
  for (size_t i = 0; i < inSlots.size(); ++i) {
    std::string sym = SlotSymbol(in.Get(), i);
    // Mangled names carry their length in front, so "Open" is sought as "4Open". This keeps slots
    // with similar names apart: "11GetProperty" does not match "15GetPropertyInfo".
    EXPECT_NE(sym.find(std::to_string(inSlots[i].size()) + inSlots[i]), std::string::npos)
        << "IInArchive slot " << i << " is " << sym;
  }

  auto out = lib->CreateOutArchive7z();
  ASSERT_TRUE(out);
  const std::vector<std::string> outSlots = {"QueryInterface", "AddRef", "Release", "UpdateItems", "GetFileTimeType"};
  for (size_t i = 0; i < outSlots.size(); ++i) {
    std::string sym = SlotSymbol(out.Get(), i);
    EXPECT_NE(sym.find(std::to_string(outSlots[i].size()) + outSlots[i]), std::string::npos)
        << "IOutArchive slot " << i << " is " << sym;
  }
  // The second interface holds a reference of its own, which is why the count below reaches 3.
  auto setter = out.As<sz::ISetProperties>();
  ASSERT_TRUE(setter);
  // Slot 3 is the first one after the three of IUnknown; 13 is the length of "SetProperties".
  EXPECT_NE(SlotSymbol(setter.Get(), 3).find("13SetProperties"), std::string::npos) << SlotSymbol(setter.Get(), 3);
  // Reference counting works through our slots.
  EXPECT_EQ(out->AddRef(), 3u);  // out, setter, this call
  // Undoes the manual AddRef, leaving one reference each for the two smart pointers to release.
  EXPECT_EQ(out->Release(), 2u);
}

TEST(SevenZipLayout, BstrIsLengthPrefixedWideText) {
  auto lib = Lib();
  ASSERT_TRUE(lib);
  sz::BSTR s = lib->AllocString(L"백업 ok");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::wcscmp(s, L"백업 ok"), 0);
  uint32_t byteLength = 0;
  // A BSTR points at its first character, and the length sits in the four bytes before it.
  std::memcpy(&byteLength, reinterpret_cast<const char*>(s) - sizeof(uint32_t), sizeof byteLength);
  // The prefix counts bytes without the terminator: 5 characters of 4 bytes each make 20 on Linux,
  // while SysStringLen below gives 5.
  EXPECT_EQ(byteLength, std::wcslen(L"백업 ok") * sizeof(wchar_t));
  auto sysStringLen = reinterpret_cast<uint32_t (*)(sz::BSTR)>(lib->Symbol("SysStringLen"));
  ASSERT_NE(sysStringLen, nullptr);
  EXPECT_EQ(sysStringLen(s), 5u);
  // A variant holding it is cleared by the library's own VariantClear.
  sz::PROPVARIANT v;
  sz::SetEmpty(&v);
  v.vt = sz::VT_BSTR;
  // The variant owns the string from here on. ClearVariant frees it, so s must not be freed
  // separately.
  v.bstrVal = s;
  lib->ClearVariant(&v);
  EXPECT_EQ(v.vt, sz::VT_EMPTY);
}

TEST(SevenZipLayout, Utf8WideRoundTrip) {
  const std::string text = "회계/자료 ü 😀";
  std::wstring w = sz::Utf8ToWide(text);
  // Eight characters before the emoji plus two for it, even though wchar_t has 32 bits here and
  // could hold it in one.
  EXPECT_EQ(w.size(), 10u);  // the last character is a surrogate pair
  EXPECT_EQ(sz::WideToUtf8(w), text);
  // A byte that is not valid UTF-8 maps to 0xEF00 plus its value, so 0xFF becomes 0xEFFF and can
  // be turned back below. The literal is split because "\xffa" would be read as one longer hex
  // escape.
  EXPECT_EQ(sz::Utf8ToWide("\xff" "a"), std::wstring({0xEFFF, L'a'}));
  EXPECT_EQ(sz::WideToUtf8(sz::Utf8ToWide("\xff" "a")), "\xff" "a");
}

TEST(SevenZipLibrary, MissingOrBadLibraryGivesAClearError) {
  std::string error;
  EXPECT_FALSE(sz::Library::Load("/nonexistent/7z.so", &error));
  EXPECT_NE(error.find("not found"), std::string::npos) << error;
  EXPECT_NE(error.find("/nonexistent/7z.so"), std::string::npos) << error;

  // The process id keeps test runs going on at the same time from sharing the file.
  auto junk = std::filesystem::temp_directory_path() / ("sz-junk-" + std::to_string(::getpid()) + ".so");
  // The temporary stream closes at the end of this statement, so the text is on disk before Load
  // reads it.
  std::ofstream(junk) << "not a library";
  error.clear();
  EXPECT_FALSE(sz::Library::Load(junk.string(), &error));
  EXPECT_NE(error.find("cannot be loaded"), std::string::npos) << error;
  std::filesystem::remove(junk);

  // A library without the entry (any system library).
  error.clear();
  // This library must be present at that path; otherwise the load would fail earlier, for a
  // different reason than the one checked.
  EXPECT_FALSE(sz::Library::Load("/lib/x86_64-linux-gnu/libz.so.1", &error));
  EXPECT_NE(error.find("CreateObject"), std::string::npos) << error;
}

// A failed write is reported again when the file is closed.
TEST(SevenZipStreams, CloseReportsAnEarlierWriteError) {
  int err = 0;
  // /dev/full opens normally, but writing to it fails with ENOSPC.
  auto full = sz::OutFileStream::Create("/dev/full", &err);
  ASSERT_TRUE(full) << err;
  // Starts at 1 so that the 0 checked below can only come from Write.
  uint32_t done = 1;
  EXPECT_EQ(full->Write("data", 4, &done), sz::HResultFromErrno(ENOSPC));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(full->Close(), sz::HResultFromErrno(ENOSPC));
  EXPECT_EQ(full->Close(), sz::E_FAIL);  // closed already
}

}  // namespace
