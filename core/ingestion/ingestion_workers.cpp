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

// Waits a little for one node, then takes whatever else is there up to
// max - 1 without waiting: no latency for a few items, whole chains under
// load. Null when the queue stayed empty.
threading::QueueBaseList::BaseNode* Take(threading::QueueBaseList* queue, uint32_t max) {
  threading::QueueBaseList::BaseNode* first = queue->_GetWithTimeout();
  if (!first || max <= 1) return first;
  threading::QueueBaseList::BaseNode *h = nullptr, *t = nullptr;
  uint32_t got = 0;
  queue->_GetSome(max - 1, true, h, t, got);
  first->next = h;
  return first;
}
constexpr uint32_t kChainOut = 1024;

}  // namespace

void Settings::RunDictionaryWorker(uint32_t i, threading::QueueBaseList* queue) {
  const uint32_t n = N();
  std::vector<QueuedTriple*> items;
  // Chains on their way to each matrix-setter queue.
  std::vector<QueuedTriple*> head(n, nullptr), tail(n, nullptr);
  std::vector<uint32_t> count(n, 0);
  auto hand_on = [&](uint32_t q) {
    if (!head[q]) return;
    if (!PutMatrix(q, head[q], tail[q])) {
      // A chain may hold several graphs' items: each is counted on its own.
      for (QueuedTriple* t = head[q]; t;) {
        auto* next = static_cast<QueuedTriple*>(t->next);
        t->next = nullptr;
        t->owner->Dropped(1, QueuedTriple::kDiscarded);
        delete t;
        t = next;
      }
    }
    head[q] = tail[q] = nullptr;
    count[q] = 0;
  };
  for (;;) {
    threading::QueueBaseList::BaseNode* h = Take(queue, m_dictBatch);
    if (!h) {
      if (!queue->IsActive()) break;
      // Idle: hand on what producers left in their chains.
      if (i == 0) FlushAll();
      continue;
    }
    Unlink(h, items);
    ForEachOwnerRun(items, kRun, [](Partitions* owner, QueuedTriple** run, size_t k) { owner->ResolveRun(run, k); });
    for (QueuedTriple* item : items) {
      if (!item) continue;
      const uint32_t q = static_cast<uint32_t>(item->ctx.id[1] % n);
      if (tail[q])
        tail[q]->next = item;
      else
        head[q] = item;
      tail[q] = item;
      if (++count[q] >= kChainOut) hand_on(q);
    }
    for (uint32_t q = 0; q < n; ++q) hand_on(q);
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
    for (QueuedTriple* item : items) delete item;
  }
}

}  // namespace tvr::partitioning
