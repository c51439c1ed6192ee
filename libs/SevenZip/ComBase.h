#pragma once
// Reference handling for the library's objects and for our own objects handed to it.
#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "libs/SevenZip/SevenZipApi.h"

namespace sz {

// Owning pointer to a COM-style object: one reference held, released on destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Adopts a reference that the caller already owns.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // For out-parameters: releases what is held and gives the slot.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Detach() { return std::exchange(p_, nullptr); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> out;
    if (p_ && p_->QueryInterface(U::IID, out.PutVoid()) != S_OK) out.Reset();
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Base of our own objects: an atomic reference count and a virtual destructor. The destructor
// lives in our classes only (after the interface slots), never in the interfaces.
class RefCounted {
 public:
  virtual ~RefCounted() = default;

 protected:
  ULONG AddRefImpl() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG ReleaseImpl() noexcept {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

namespace detail {
template <class First, class... Rest>
struct FirstOf {
  using type = First;
};
}  // namespace detail

// QueryInterface over a list of interfaces that `self` implements; IUnknown is answered with the first.
template <class... Ifaces, class Self>
HRESULT QueryInterfaceOf(Self* self, const GUID& iid, void** out) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  using First = typename detail::FirstOf<Ifaces...>::type;
  if (iid == IUnknown::IID) {
    *out = static_cast<IUnknown*>(static_cast<First*>(self));
  } else {
    (void)((iid == Ifaces::IID ? (*out = static_cast<Ifaces*>(self), true) : false) || ...);
  }
  if (!*out) return E_NOINTERFACE;
  self->AddRef();
  return S_OK;
}

// Makes a new object of ours with one reference held by the result.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Runs a callback body: no exception ever reaches the library.
template <class F>
HRESULT Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace sz

// The three IUnknown methods of a class derived from sz::RefCounted and the listed interfaces.
#define SZ_IMPLEMENT_UNKNOWN(...)                                                  \
  sz::HRESULT QueryInterface(const sz::GUID& iid, void** out) noexcept override { \
    return sz::QueryInterfaceOf<__VA_ARGS__>(this, iid, out);                      \
  }                                                                                \
  sz::ULONG AddRef() noexcept override { return AddRefImpl(); }                    \
  sz::ULONG Release() noexcept override { return ReleaseImpl(); }
