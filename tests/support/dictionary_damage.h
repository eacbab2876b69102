// Damage of a typed dictionary in a closed store: its master header names a
// trie that does not exist, so the dictionary cannot be bound again.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tvr/store/data_space.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr::testing {

inline void DamageDictionaryMaster(const std::string& path, const uuid& master) {
  store::Store s;
  ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
  store::DataSpace m = s.Open(master);
  ASSERT_FALSE(m.IsNull());
  uint8_t* h = m.GetW(0);
  ASSERT_NE(h, nullptr);
  std::memset(h + 16, 0xAB, 16);  // the trie's identifier
  m.Close();
  s.Commit(0);
  s.Close();
}

}  // namespace tvr::testing
