// A memory catalog whose B-trees come from an in-memory chunk source, for
// the tests of structures that keep both byte spaces and B-trees.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "store/space/descriptor.h"
#include "support/store_mem_io.h"
#include "tvr/store/page_space.h"

namespace tvr::testing {

struct DictCatalog {
  MemChunkIo io{12, false};
  store::MemoryCatalog cat{12};
  std::map<std::string, store::DataSpaceDescriptor*> trees;

  DictCatalog() {
    cat.btree_source = [this](uint16_t, uint16_t, const uint8_t* id) {
      std::string k(reinterpret_cast<const char*>(id), 16);
      auto it = trees.find(k);
      if (it == trees.end()) it = trees.emplace(k, io.NewTree()).first;
      it->second->AddRef();
      return it->second;
    };
  }
  ~DictCatalog() {
    for (auto& kv : trees) kv.second->Release();
  }
};

}  // namespace tvr::testing
