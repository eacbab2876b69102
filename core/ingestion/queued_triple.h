// One asynchronous add on its way through the ingestion queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/ref_block.h"
#include "core/ingestion/partitions.h"
#include "tvr/igraph.h"
#include "tvr/queue.h"
#include "tvr/result.h"

namespace tvr::partitioning {

struct QueuedTriple final : threading::QueueBaseList::BaseNode {
  // Made by Partitions::Enqueue in memory for the item and, after it, the
  // bytes of the terms that came as views: cut from one of the graph's
  // blocks (counted in `block`), or allocated alone when null.
  static void operator delete(QueuedTriple* p, std::destroying_delete_t) {
    RefBlock* block = p->block;
    p->~QueuedTriple();
    if (block)
      block->Release();
    else
      ::operator delete(p);
  }
  uint8_t* Trailing() { return reinterpret_cast<uint8_t*>(this + 1); }

  QueuedTriple(Partitions* p, dictionaries::Dictionaries* d) : owner(p), dicts(d) { owner->AddRef(); }
  ~QueuedTriple() {
    if (!owner) return;  // given back by FreeItems
    if (LeaveResolving()) owner->LeftResolving(1);
    owner->LeaveDrain(drain);
    owner->Release();
  }

  // A node the queue itself discards (a stopped queue at shutdown): it is
  // done, and its add refused.
  void Destroy(bool) override {
    owner->Dropped(1, kDiscarded);
    delete this;
  }

  static constexpr int32_t kDiscarded = E_FAIL;

  EmplaceContext ctx;
  Partitions* owner;  // counted
  dictionaries::Dictionaries* dicts;
  RefBlock* block = nullptr;
  // The graph generation its identifiers were resolved in: a Clear or a
  // store rollback between resolving and applying makes them another
  // graph's numbers.
  uint64_t generation = 0;
  // The drain bucket it counts in until destroyed (Partitions::WaitDrained).
  uint8_t drain = Partitions::kNoDrain;
  // Counted in its owner's items waiting for their terms.
  bool resolving = false;
  // 1 when it was counted there (and is not any more).
  uint32_t LeaveResolving() {
    const bool was = resolving;
    resolving = false;
    return was ? 1 : 0;
  }
};

// Frees items that are counted done already. Their owners' references and
// drain shares are given back once per run of one owner: the producer counts
// every item on the same cache line, and a worker that touched it per item
// pulled that line away from the producer item by item.
inline void FreeItems(QueuedTriple* const* items, size_t n) {
  size_t i = 0;
  while (i < n) {
    Partitions* owner = items[i]->owner;
    uint32_t refs = 0, drains[2] = {0, 0};
    uint32_t resolving = 0;
    for (; i < n && items[i]->owner == owner; ++i) {
      QueuedTriple* item = items[i];
      resolving += item->LeaveResolving();
      if (item->drain < 2) ++drains[item->drain];
      ++refs;
      item->owner = nullptr;
      delete item;
    }
    // The drain ends first: a waiter may then let the graph go, and with
    // the last references this Partitions.
    if (resolving) owner->LeftResolving(resolving);
    owner->LeaveDrains(drains[0], drains[1]);
    owner->ReleaseMany(refs);
  }
}

// Frees a chain linked through next; the items must be counted done already.
inline void FreeChain(QueuedTriple* head) {
  while (head) {
    auto* next = static_cast<QueuedTriple*>(head->next);
    head->next = nullptr;
    delete head;
    head = next;
  }
}

}  // namespace tvr::partitioning
