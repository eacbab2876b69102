// The store debugger's data-space type "dictionary::root" (0x10003) and its
// inspector.
#include "tvr/dictionaries.h"
#include "tvr/report.h"
#include "tvr/store/debug.h"
#include "tvr/store/handle.h"

namespace tvr::dictionaries {

namespace {

// A graph of one store and nothing else: no property table (the dump shows
// no terms, so codecs do not matter), no change log, no graph lock.
class StoreOnly final : public DictionaryOwner {
 public:
  explicit StoreOnly(store::Store s) : m_store(std::move(s)) {}
  store::Store DictionaryStore() override { return m_store; }
  store::Property* DictionaryProperties() override { return nullptr; }
  Logger* DictionaryLogger() override { return nullptr; }
  platform::RwLock* GraphLock() override { return nullptr; }

 private:
  store::Store m_store;
};

class RootInspector final : public store::Inspector {
 public:
  bool Check(store::DataSpace&, uint32_t) override {
    Report() << "not supported" << endl;
    return true;
  }
  bool Dump(store::DataSpace&, const store::DebugArgs&, int) override {
    Report() << "not supported" << endl;
    return true;
  }
  bool Analyse(store::DataSpace& ds, uint32_t inode) override {
    StoreOnly owner(ds.GetStore());
    Dictionaries d(&owner);
    Report out;
    if (d.Open() != 0) {
      out << "** cannot open the dictionaries of inode #" << inode << endl;
      return false;
    }
    d.Analyse(out);
    d.Close();
    return true;
  }
};

store::Inspector& rootInspector() {
  static RootInspector i;
  return i;
}

[[maybe_unused]] const store::ApplicativeType rootType(store::INODE_FILE, ROOT_TYPE, "dictionary::root",
                                                       &rootInspector);

}  // namespace

}  // namespace tvr::dictionaries
