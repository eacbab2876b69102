// The debugger's data-space types of the dictionary and the spatial table,
// with their inspectors.
#include "store/dictionary/trie.h"
#include "store/space/inode.h"
#include "store/tools/dictionary_inspect.h"
#include "tvr/store/debug.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/spatial.h"
#include "tvr/store/store_space.h"

namespace tvr::store {

namespace {

// Copies the debugger's arguments into the word list that the inspect functions take, in the same
// order.
inspect::Words words(const DebugArgs& args) {
  inspect::Words w;
  for (uint32_t i = 0; i < args.count(); ++i) w.emplace_back(args[i]);
  return w;
}

// Adapts the Inspector interface to the inspect functions: the data space is wrapped as a catalog
// for each call, and no state is kept between calls.
class MasterInspector final : public Inspector {
 public:
  bool Check(DataSpace& ds, uint32_t inode) override { return inspect::MasterCheck(StoreCatalog::Wrap(ds), inode); }
  bool Dump(DataSpace& ds, const DebugArgs& args, int f) override {
    return inspect::MasterDump(StoreCatalog::Wrap(ds), words(args), f);
  }
  bool Analyse(DataSpace& ds, uint32_t inode) override {
    return inspect::MasterAnalyse(StoreCatalog::Wrap(ds), inode);
  }
};

class TrieInspector final : public Inspector {
 public:
  bool Check(DataSpace& ds, uint32_t inode) override { return inspect::TrieCheck(StoreCatalog::Wrap(ds), inode); }
  bool Dump(DataSpace& ds, const DebugArgs& args, int f) override {
    return inspect::TrieDump(StoreCatalog::Wrap(ds), words(args), f);
  }
  bool Analyse(DataSpace& ds, uint32_t inode) override { return inspect::TrieAnalyse(StoreCatalog::Wrap(ds), inode); }
};

class BlobInspector final : public Inspector {
 public:
  bool Check(DataSpace& ds, uint32_t inode) override { return inspect::BlobCheck(StoreCatalog::Wrap(ds), inode); }
  bool Dump(DataSpace& ds, const DebugArgs& args, int f) override {
    return inspect::BlobDump(StoreCatalog::Wrap(ds), words(args), f);
  }
  bool Analyse(DataSpace& ds, uint32_t inode) override { return inspect::BlobAnalyse(StoreCatalog::Wrap(ds), inode); }
};

// Needs no catalog: a SpatialBox is opened on the data space itself for each call, and the inode
// and the dump arguments are ignored.
class SpatialInspector final : public Inspector {
 public:
  bool Check(DataSpace& ds, uint32_t) override {
    SpatialBox t(ds);
    return t.InspectCheck();
  }
  bool Dump(DataSpace& ds, const DebugArgs&, int) override {
    SpatialBox t(ds);
    return t.InspectDump();
  }
  bool Analyse(DataSpace& ds, uint32_t) override {
    SpatialBox t(ds);
    return t.InspectAnalyse();
  }
};

// A function-local static is built on the first call, so the inspector is ready whenever it is
// asked for, whatever the order in which static objects are initialised. The other three accessors
// work alike.
Inspector& masterInspector() {
  static MasterInspector i;
  return i;
}
Inspector& trieInspector() {
  static TrieInspector i;
  return i;
}
Inspector& blobInspector() {
  static BlobInspector i;
  return i;
}
Inspector& spatialInspector() {
  static SpatialInspector i;
  return i;
}

// These objects exist for what their constructors do at program start, and nothing refers to them
// by name. The type codes of the master and the blob are those DictionaryInternal::Bind sets on
// its spaces, so they must stay in step. Each is given the accessor function, not an inspector
// object.
[[maybe_unused]] const ApplicativeType masterType(INODE_FILE, MASTER_TYPE, "dictionary::master", &masterInspector);
[[maybe_unused]] const ApplicativeType trieType(INODE_FILE, trie::TRIE_TYPE, "dictionary::trie", &trieInspector);
[[maybe_unused]] const ApplicativeType blobType(INODE_FILE, BLOB_TYPE, "dictionary::blob", &blobInspector);
[[maybe_unused]] const ApplicativeType spatialType(INODE_FILE, SPATIAL_TYPE, "index::SPATIAL3D", &spatialInspector);

}  // namespace

}  // namespace tvr::store
