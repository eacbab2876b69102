/*
 * Counts references atomically and deletes the object on the last Release; QueryInterface knows
 * only IID_IUnknown and adds a reference for the caller, and the destructor checks that none
 * remain.
 */
#include "tvr/sharable.h"

#include "tvr/crash.h"
#include "tvr/result.h"

namespace tvr {

int32_t Sharable::QueryInterface(const GUID& iid, void** out) {
  if (iid == IID_IUnknown) {
    *out = this;
    AddRef();
    return 0;
  }
  return E_NOINTERFACE;
}

uint32_t Sharable::AddRef() { return m_cRef.fetch_add(1) + 1; }

uint32_t Sharable::Release() {
  uint32_t n = m_cRef.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

Sharable::~Sharable() {
  if (m_cRef.load() != 0) crash(__FILE__, __LINE__, "m_cRef == uint32(0)");
}

}  // namespace tvr
