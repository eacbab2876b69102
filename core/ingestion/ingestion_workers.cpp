// The bodies of the dictionary and matrix-setter workers.
#include <algorithm>
#include <vector>

#include "core/ingestion/ingestion_queues.h"

namespace tvr::partitioning {

namespace {

// The items of a taken chain, unlinked, in queue order.
void Unlink(threading::QueueBaseList::BaseNode* head, std::vector<QueuedTriple*>& out) {
  out.clear();
  while (head) {
    auto* next = head->next;
    head->next = nullptr;
    out.push_back(static_cast<QueuedTriple*>(head));
    head = next;
  }
}

// The first `max` items of a chain, unlinked; the rest of the chain.
threading::QueueBaseList::BaseNode* UnlinkSome(threading::QueueBaseList::BaseNode* head, size_t max,
                                               std::vector<QueuedTriple*>& out) {
  out.clear();
  while (head && out.size() < max) {
    // Items are cut one after the other from their producer's blocks: the
    // next few usually follow this one in memory, and the chain is walked
    // one dependent load at a time.
    __builtin_prefetch(reinterpret_cast<const char*>(head) + 1024);
    __builtin_prefetch(reinterpret_cast<const char*>(head) + 2048);
    auto* next = head->next;
    head->next = nullptr;
    out.push_back(static_cast<QueuedTriple*>(head));
    head = next;
  }
  return head;
}

// Calls fn(owner, first, count) for each run of items of one graph.
template <class Fn>
void ForEachOwnerRun(std::vector<QueuedTriple*>& items, size_t max_run, Fn fn) {
  size_t i = 0;
  while (i < items.size()) {
    Partitions* owner = items[i]->owner;
    size_t j = i + 1;
    while (j < items.size() && j - i < max_run && items[j]->owner == owner) ++j;
    fn(owner, items.data() + i, j - i);
    i = j;
  }
}

constexpr size_t kRun = 4096;

// Waits for one node (woken by a put, else up to about 110 ms in 10 ms
// steps), then takes whatever else is there up to max - 1 without waiting:
// no latency for a few items, whole chains under load, few wake-ups idle.
// Null when the queue stayed empty.
threading::QueueBaseList::BaseNode* Take(threading::QueueBaseList* queue, uint32_t max) {
  threading::QueueBaseList::BaseNode *first = nullptr, *t = nullptr;
  uint32_t got = 0;
  queue->_GetSome(1, false, first, t, got);
  if (!first || max <= 1) return first;
  threading::QueueBaseList::BaseNode* h = nullptr;
  queue->_GetSome(max - 1, true, h, t, got);
  first->next = h;
  return first;
}
constexpr uint32_t kChainOut = 1024;
// A dictionary worker handles what it took in slices of this many items, so
// that the items of a slice are still in cache when they are resolved and
// routed (a whole batch walks far more memory than the cache holds).
constexpr size_t kDictionarySlice = 4096;

}  // namespace

void Settings::RunDictionaryWorker(uint32_t i, threading::QueueBaseList* queue) {
  const uint32_t n = N();
  std::vector<QueuedTriple*> items;
  TermCache cache;
  // Chains on their way to each matrix-setter queue, and to the dictionary
  // queues of objects of other datatypes.
  std::vector<QueuedTriple*> mhead(n, nullptr), mtail(n, nullptr), dhead(n, nullptr), dtail(n, nullptr);
  std::vector<uint32_t> mcount(n, 0), dcount(n, 0);
  auto append = [](QueuedTriple*& head, QueuedTriple*& tail, QueuedTriple* item) {
    item->next = nullptr;
    if (tail)
      tail->next = item;
    else
      head = item;
    tail = item;
  };
  auto to_matrix = [&](uint32_t q) {
    if (!mhead[q]) return;
    if (!PutMatrix(q, mhead[q], mtail[q])) {
      // A chain may hold several graphs' items: each is counted on its own.
      for (QueuedTriple* t = mhead[q]; t;) {
        auto* next = static_cast<QueuedTriple*>(t->next);
        t->next = nullptr;
        t->owner->Dropped(1, QueuedTriple::kDiscarded);
        delete t;
        t = next;
      }
    }
    mhead[q] = mtail[q] = nullptr;
    mcount[q] = 0;
  };
  auto route = [&](QueuedTriple* item) {
    const uint32_t q = static_cast<uint32_t>(item->ctx.id[1] % n);
    append(mhead[q], mtail[q], item);
    if (++mcount[q] >= kChainOut) to_matrix(q);
  };
  auto to_dictionary = [&](uint32_t q) {
    if (!dhead[q]) return;
    QueuedTriple* chain = dhead[q];
    dhead[q] = dtail[q] = nullptr;
    dcount[q] = 0;
    if (PutDictionary(q, chain, [&] {
          QueuedTriple* t = chain;
          while (t->next) t = static_cast<QueuedTriple*>(t->next);
          return t;
        }()))
      return;
    // The dictionary family is stopping: resolve here instead.
    for (QueuedTriple* t = chain; t;) {
      auto* next = static_cast<QueuedTriple*>(t->next);
      t->next = nullptr;
      QueuedTriple* one = t;
      one->owner->ResolveRun(&one, 1, cache, i, true);
      if (one) route(one);
      t = next;
    }
  };
  for (;;) {
    threading::QueueBaseList::BaseNode* h = Take(queue, m_dictBatch);
    if (!h) {
      if (!queue->IsActive()) break;
      // Idle: hand on what producers left in their chains.
      if (i == 0) FlushAll();
      continue;
    }
    while (h) {
    h = UnlinkSome(h, kDictionarySlice, items);
    ForEachOwnerRun(items, kRun, [&](Partitions* owner, QueuedTriple** run, size_t k) {
      owner->ResolveRun(run, k, cache, i, false);
    });
    for (QueuedTriple* item : items) {
      if (!item) continue;
      const EmplaceContext& c = item->ctx;
      if (c.id[0] == kUnresolvedId || c.id[2] == kUnresolvedId) {
        const uint32_t q = (c.id[0] == kUnresolvedId ? c.term[0].type : c.term[2].type) % n;
        append(dhead[q], dtail[q], item);
        if (++dcount[q] >= kChainOut) to_dictionary(q);
      } else {
        route(item);
      }
    }
    for (uint32_t q = 0; q < n; ++q) to_dictionary(q);
    for (uint32_t q = 0; q < n; ++q) to_matrix(q);
    }
  }
}

void Settings::RunMatrixWorker(uint32_t, threading::QueueBaseList* queue) {
  std::vector<QueuedTriple*> items;
  for (;;) {
    threading::QueueBaseList::BaseNode* h = Take(queue, m_matrixBatch);
    if (!h) {
      if (!queue->IsActive()) break;
      continue;
    }
    Unlink(h, items);
    // One graph's items of one predicate lie together: each run takes the
    // graph lock once and each matrix lock once.
    std::stable_sort(items.begin(), items.end(), [](const QueuedTriple* a, const QueuedTriple* b) {
      if (a->owner != b->owner) return a->owner < b->owner;
      return a->ctx.id[1] < b->ctx.id[1];
    });
    ForEachOwnerRun(items, kRun, [](Partitions* owner, QueuedTriple** run, size_t k) { owner->ApplyRun(run, k); });
    FreeItems(items.data(), items.size());
  }
}

}  // namespace tvr::partitioning
