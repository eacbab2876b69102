// Intrusive reference counting.
//
// Two families of counted objects:
//  - Sharable: the base of the polymorphic interfaces. A new object starts
//    with ONE reference, owned by its creator; every reference, the first
//    included, is released exactly once, and the Release that reaches 0
//    deletes the object. Sharables therefore live on the heap only.
//  - Rc<T,0> / Shared<T>: the lighter count of Reader and Writer. A new
//    stream starts at 0; its first holder adds the first reference.
//    Counts are never copied: a copied count would free a stream that is
//    still held (or never free it), so these bases are not copyable.
//
// SR<T> holds one counted object of any kind and manages its count. Give it
// a Sharable fresh from `new` with SR<T>::adopt (takes over the creation
// reference); plain `SR<T> p = obj` adds a reference.
//
// Thread safety: all counts are atomic read-modify-writes; any thread may
// add or release references; only the thread that reaches 0 destroys.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tvr/export.h"

namespace tvr {

// A 128-bit interface identifier in the Windows layout.
struct TVR_API GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// Compared as two 64-bit halves.
inline bool operator==(const GUID& a, const GUID& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  return x[0] == y[0] && x[1] == y[1];
}

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class TVR_API Sharable {
 public:
  Sharable() : m_cRef(1) {}
  Sharable(const Sharable&) = delete;
  Sharable& operator=(const Sharable&) = delete;

  // Answers IUnknown only (stores this, adds a reference, returns 0);
  // anything else: E_NOINTERFACE (no such interface) and *out untouched.
  virtual int32_t QueryInterface(const GUID& iid, void** out);
  virtual uint32_t AddRef();
  virtual uint32_t Release();
  // The count must be 0: a Sharable dies only through Release.
  virtual ~Sharable();

  uint32_t RefCount() const { return m_cRef.load(); }

 protected:
  std::atomic<uint32_t> m_cRef;
};

template <class T, int Kind = 0>
class Rc;

// The count of a stream. T derives (through Shared<T>) from Rc<T,0> and has a
// virtual destructor, which the last Release calls.
template <class T>
class Rc<T, 0> {
 public:
  Rc() : m_cRef(0) {}
  Rc(const Rc&) = delete;
  Rc& operator=(const Rc&) = delete;

  void AddRef() const { m_cRef.fetch_add(1); }
  void Release() const {
    if (m_cRef.fetch_sub(1) == 1) kill();
  }
  bool Owned() const { return m_cRef.load() == 1; }
  uint32_t RefCount() const { return m_cRef.load(); }

 protected:
  ~Rc() = default;

 private:
  void kill() const { delete static_cast<const T*>(this); }
  mutable std::atomic<uint32_t> m_cRef;
};

// The base of Reader and Writer: nothing but the count.
template <class T>
class Shared : public Rc<T, 0> {
 protected:
  Shared() = default;
  ~Shared() = default;
};

namespace detail {
template <class T>
concept SelfCounted = requires(T* p) {
  p->AddRef();
  p->Release();
};

// Plain internal records count themselves in a leading `m_cRef` u32 field and
// are deleted at 0.
template <class T>
void CountUp(T* p) {
  if constexpr (SelfCounted<T>) {
    p->AddRef();
  } else {
    std::atomic_ref<uint32_t>(p->m_cRef).fetch_add(1);
  }
}
template <class T>
void CountDown(T* p) {
  if constexpr (SelfCounted<T>) {
    p->Release();
  } else {
    if (std::atomic_ref<uint32_t>(p->m_cRef).fetch_sub(1) == 1) delete p;
  }
}
}  // namespace detail

template <class T>
class SR {
 public:
  SR() = default;
  SR(std::nullptr_t) {}
  SR(T* p) : m_p(p) {
    if (m_p) detail::CountUp(m_p);
  }
  SR(const SR& o) : SR(o.m_p) {}
  template <class U>
  SR(const SR<U>& o) : SR(o.get()) {}
  SR(SR&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ~SR() {
    if (m_p) detail::CountDown(m_p);
  }

  // Takes over a reference the caller already owns (e.g. a new Sharable's).
  static SR adopt(T* p) {
    SR r;
    r.m_p = p;
    return r;
  }
  // Gives up the held reference to the caller without releasing it.
  T* detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

  // The new object is counted up before the old one is counted down, so
  // self-assignment is safe.
  SR& operator=(T* p) {
    if (p) detail::CountUp(p);
    T* old = m_p;
    m_p = p;
    if (old) detail::CountDown(old);
    return *this;
  }
  SR& operator=(const SR& o) { return *this = o.m_p; }
  template <class U>
  SR& operator=(const SR<U>& o) {
    return *this = o.get();
  }
  SR& operator=(SR&& o) noexcept {
    if (this != &o) {
      T* old = m_p;
      m_p = o.m_p;
      o.m_p = nullptr;
      if (old) detail::CountDown(old);
    }
    return *this;
  }
  SR& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Releases the held object, if any, and holds nothing.
  void reset() {
    T* old = m_p;
    m_p = nullptr;
    if (old) detail::CountDown(old);
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const SR& o) const { return m_p == o.m_p; }
  bool operator==(std::nullptr_t) const { return m_p == nullptr; }

 private:
  T* m_p = nullptr;
};

}  // namespace tvr
