/*
 * Answers whether a pattern matches by running Find with a callback that stops at the first hit,
 * and separately maps transaction codes to their names.
 */
#include "tvr/igraph.h"

namespace tvr {

namespace {

class ContainsCallback final : public IFindCallback {
 public:
  bool OnTriple(const uint64_t[3], void*) override {
    found = true;
    return false;  // the first match answers the question
  }
  bool found = false;
};

}  // namespace

bool IGraph::Contains(const Pattern& pattern) const {
  ContainsCallback cb;
  Find(pattern, &cb);
  return cb.found;
}

const char* TransactionOpName(uint32_t op) {
  static const char* const kNames[] = {"BEGIN",        "END",  "COMMIT", "ABORT", "COMMIT_STORE",
                                       "COMMIT_STORE_LAZY", "CLOSE"};
  // Codes 0 to 6 have a name; a larger one gives null, which the caller must expect.
  return op < sizeof kNames / sizeof kNames[0] ? kNames[op] : nullptr;
}

}  // namespace tvr
