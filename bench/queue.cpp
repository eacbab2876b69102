// Items per second through one bounded queue: P producers put with the
// capacity as threshold, C consumers take batches (_GetSome) until the queue
// is stopped and empty.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tvr/queue.h"

namespace {

using tvr::threading::QueueBaseList;

// Heap-allocated items pass from producer threads to consumer threads, which delete them. The last
// producer to finish stops the queue, which lets the consumers leave their loops, and the joins
// let the main thread add up what was taken.
struct Item final : QueueBaseList::BaseNode {
  void Destroy(bool) override { delete this; }
};

void BM_Queue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  const int per_producer = 200000 / producers;
  const uint32_t capacity = 1024;
  int64_t items = 0;
  for (auto _ : state) {
    QueueBaseList q(capacity);
    std::atomic<int> left{producers};
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (int i = 0; i < per_producer; ++i) q._PutWait(new Item, capacity);
        // The atomic decrement gives zero to one producer only, after every other has finished
        // putting, so Stop runs once and follows the last item.
        if (--left == 0) q.Stop(false, 0);
      });
    for (int c = 0; c < consumers; ++c)
      threads.emplace_back([&] {
        int64_t mine = 0;
        while (q.IsActive()) {
          QueueBaseList::BaseNode *h, *t;
          uint32_t n;
          q._GetSome(0, false, h, t, n);
          while (h) {
            // The link is read before Destroy, which deletes the node holding it.
            QueueBaseList::BaseNode* next = h->next;
            h->Destroy(true);
            h = next;
            ++mine;
          }
        }
        // Counting locally and adding once keeps the consumers from contending on the atomic for
        // each item.
        taken += mine;
      });
    for (auto& th : threads) th.join();
    items += taken.load();
  }
  state.SetItemsProcessed(items);
}

BENCHMARK(BM_Queue)->Args({1, 1})->Args({8, 8})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
