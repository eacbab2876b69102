// A stand-in for the graph that owns a Dictionaries: a store file, a graph
// lock, a change log, a property table and the dictionaries, opened and
// closed together.
#pragma once

#include <cstring>
#include <string>

#include "base/platform/platform.h"
#include "tvr/changelog.h"
#include "tvr/dictionaries.h"
#include "tvr/settings.h"
#include "tvr/store/property.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr::testing {

class DictionariesOwner final : public dictionaries::DictionaryOwner {
 public:
  explicit DictionariesOwner(std::string path) : m_path(std::move(path)) {}
  ~DictionariesOwner() { Close(); }

  // Opens the store (creating it), the property table, then the
  // dictionaries: their status.
  int32_t Open() {
    m_store = store::Store();
    m_store.Configure("no-async-commit");
    if (m_store.Init(m_path.c_str(), 0, 0, 0) != 0) return -1;
    if (m_props.Open(m_store, PropertyId(1), PropertyId(2)) != 0) return -1;
    lock.LockExclusive();
    const int32_t r = dict.Open();
    lock.UnlockExclusive();
    return r;
  }
  void Commit() { m_store.Commit(0); }
  void Close() {
    lock.LockExclusive();
    dict.Close();
    lock.UnlockExclusive();
    m_props.Close();
    m_store.Close();
    m_store = store::Store();
  }
  // Sets the codec of a datatype IRI (by codec name, or any IRI text).
  void SetCodec(const char* datatype_iri, const std::string& codec_iri) {
    m_props.Set(Blob(kCodecTypeProperty, 1), Blob(datatype_iri, 1),
                Blob(codec_iri.data(), static_cast<uint32_t>(codec_iri.size()), 1));
  }

  store::Store DictionaryStore() override { return m_store; }
  store::Property* DictionaryProperties() override { return &m_props; }
  Logger* DictionaryLogger() override { return &logger; }
  platform::RwLock* GraphLock() override { return &lock; }

  store::Store& Store() { return m_store; }

  platform::RwLock lock;
  Logger logger;  // records nothing until a transaction begins
  dictionaries::Dictionaries dict{this};

 private:
  static uuid PropertyId(uint8_t n) {
    uuid id{};
    std::memset(id.bytes, 0x50 + n, 16);
    return id;
  }

  std::string m_path;
  store::Store m_store;
  store::Property m_props;
};

}  // namespace tvr::testing
