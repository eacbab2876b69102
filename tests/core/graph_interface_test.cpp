// The non-virtual parts of the graph interface: Contains, triple batches,
// the transaction words.
#include <gtest/gtest.h>

#include "support/fake_graph.h"
#include "tvr/igraph.h"

namespace tvr {
namespace {

using testing::FakeGraph;

// Tests the interface's shared helpers without a store. FakeGraph counts its callbacks, which
// shows how far a search ran, and the batch test follows refCount through copies, moves and
// releases. The remaining tests pin down fixed values: operation names, flag bits and byte order.
TEST(GraphInterface, ContainsStopsAtTheFirstMatch) {
  auto g = FakeGraph::Make();
  for (uint64_t o = 1; o <= 10; ++o) g->Add({1, 2, o});
  g->Add({3, 2, 1});
  struct Case {
    Pattern pattern;
    bool found;
  } cases[] = {
      {{0, 0, 0}, true}, {{1, 0, 0}, true}, {{0, 2, 0}, true}, {{1, 2, 7}, true},
      {{3, 0, 0}, true}, {{2, 0, 0}, false}, {{1, 2, 11}, false}, {{0, 3, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<uint64_t>{c.pattern.s, c.pattern.p, c.pattern.o}));
    g->callbacks = 0;
    EXPECT_EQ(g->Contains(c.pattern), c.found);
    // A zero in a pattern matches any id. The open pattern fits all 11 triples, yet only one
    // callback may happen.
    EXPECT_EQ(g->callbacks, c.found ? 1u : 0u);
  }
}

TEST(GraphInterface, TripleBatchLivesAsLongAsAPointerHoldsIt) {
  auto* batch = new TripleBatch;
  batch->predicate = 4;
  batch->pairs = {{1, 2}, {0, 3}};
  batch->isNew.resize(batch->pairs.size());
  TripleBatchPtr a(batch);
  EXPECT_EQ(batch->refCount, 1u);
  {
    EmplaceContext ctx;
    ctx.flags = EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS;
    ctx.batch = a;
    EXPECT_EQ(batch->refCount, 2u);
    EmplaceContext moved = std::move(ctx);
    // The move hands over the reference, so the count stays at 2: a and moved.
    EXPECT_EQ(batch->refCount, 2u);
    EXPECT_FALSE(ctx.batch);
    TripleBatchPtr b = moved.batch;
    EXPECT_EQ(batch->refCount, 3u);
    b = b;  // self-assignment keeps the count
    EXPECT_EQ(batch->refCount, 3u);
  }
  // Leaving the block dropped moved and b, so only a still holds the batch.
  EXPECT_EQ(batch->refCount, 1u);
  a.Release();  // the last one frees it (ASan checks)
  EXPECT_FALSE(a);
}

TEST(GraphInterface, TransactionWords) {
  const char* const words[] = {"BEGIN", "END", "COMMIT", "ABORT", "COMMIT_STORE", "COMMIT_STORE_LAZY", "CLOSE"};
  // The position of each word must equal the operation's number.
  for (uint32_t op = 0; op <= CLOSE; ++op) EXPECT_STREQ(TransactionOpName(op), words[op]);
  EXPECT_EQ(TransactionOpName(7), nullptr);
  EXPECT_EQ(0xA000u, EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS);
}

TEST(GraphInterface, UuidHalvesAreLittleEndian) {
  const uuid id = uuid::FromHalves(0x0807060504030201ull, 17);
  // The lowest byte of each half comes first, so 17 lands in byte 8.
  const uint8_t expect[16] = {1, 2, 3, 4, 5, 6, 7, 8, 17, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(id.bytes, expect, 16), 0);
  EXPECT_EQ(id.low(), 0x0807060504030201ull);
  EXPECT_EQ(id.high(), 17u);
  EXPECT_FALSE(uuid::FromHalves(3, 0) == uuid::FromHalves(3, 5));
}

}  // namespace
}  // namespace tvr
