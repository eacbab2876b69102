// A dictionary bound to a fresh in-memory space, for the tests that look at
// the trie it keeps its terms in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/dictionary/dictionary_internal.h"
#include "store/dictionary/trie.h"
#include "tvr/blob.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/page_space.h"

namespace tvr::testing {

struct TrieDictionary {
  store::MemoryCatalog cat{12};
  std::shared_ptr<store::MemorySpace> master = cat.Create();
  store::Dictionary dict;

  TrieDictionary() { EXPECT_EQ(dict.Bind(master), 0); }
  const ::tvr::trie::Trie& trie() const { return dict.body()->trie(); }
  store::SpaceAccess& ts() const { return *trie().space(); }
  uint32_t add(const std::string& s) { return dict.Add(Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()))); }
  uint32_t locate(const std::string& s) const {
    return dict.Locate(Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size())));
  }
};

}  // namespace tvr::testing
