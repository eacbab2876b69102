// A small host program on the store: it opens (or creates) a store, keeps a
// B-tree of rows and a term dictionary in it, and commits.
//
//   store_example <store-path>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

using namespace tvr;

namespace {

// Fixed names, so that a second run finds the same data spaces.
uuid Named(uint8_t n) {
  uuid id{};
  std::memcpy(id.bytes, "store_example\0\0", 15);
  id.bytes[15] = n;
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s store-path\n", argv[0]);
    return 1;
  }
  store::Store s;
  s.Configure("no-async-commit");
  if (s.Init(argv[1], 0, 0, 0) != 0) {
    std::fprintf(stderr, "** cannot open store %s\n", argv[1]);
    return 1;
  }

  // A B-tree of 16-byte rows: an 8-byte big-endian key (so that key order is
  // numeric order) and an 8-byte value.
  btree::BaseBTree rows;
  rows._steal(s.OpenBtree(8, 16, Named(1)), 8, 16);
  if (rows.IsNull() || rows.Create() != 0) {
    std::fprintf(stderr, "** cannot create the B-tree\n");
    return 1;
  }
  uint32_t added = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    uint8_t row[16];
    for (int b = 0; b < 8; ++b) row[b] = static_cast<uint8_t>(i >> (56 - 8 * b));
    uint64_t value = i * i;
    std::memcpy(row + 8, &value, 8);
    added += static_cast<uint32_t>(rows._Replace(row) == 1);
  }

  // A dictionary of terms: every term gets a dense id.
  store::Dictionary terms;
  if (terms.Bind(s.OpenOrCreate(Named(2), 0)) != 0) {
    std::fprintf(stderr, "** cannot bind the dictionary\n");
    return 1;
  }
  const char* words[] = {"http://example.org/alice", "http://example.org/bob", "http://example.org/knows",
                         "\"Alice\"", "\"Bob\"", "http://example.org/alice"};
  for (const char* w : words) {
    uint32_t id = terms.Add(Blob(static_cast<const void*>(w), static_cast<uint32_t>(std::strlen(w)), 1));
    std::printf("term %-28s id %u\n", w, id);
  }

  store::CommitInfo ci = s.Commit(0);
  std::printf("rows in the B-tree: %u (%u written now)\n", rows.Count(), added);
  std::printf("terms in the dictionary: %u\n", static_cast<unsigned>(terms.MaxId()));
  std::printf("commit status %u, %llu bytes\n", ci.status, static_cast<unsigned long long>(ci.bytes));
  return 0;
}
