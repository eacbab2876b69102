#include "tvr/queue.h"

#include "tvr/result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using tvr::threading::QueueBaseList;
using Node = QueueBaseList::BaseNode;

using tvr::E_FAIL;

namespace {


struct Item final : Node {
  explicit Item(int v, std::atomic<int>* d = nullptr) : value(v), destroyed(d) {}
  void Destroy(bool) override {
    if (destroyed) ++*destroyed;
    delete this;
  }
  int value;
  std::atomic<int>* destroyed;
};

int value(Node* n) { return static_cast<Item*>(n)->value; }

void fill(QueueBaseList& q, int n, std::atomic<int>* destroyed = nullptr, int first = 0) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(q._PutWait(new Item(first + i, destroyed), 1u << 30), 0);
}

// Takes everything without waiting; returns the values in order.
std::vector<int> drain(QueueBaseList& q) {
  std::vector<int> out;
  while (Node* n = q._GetNoWait()) {
    EXPECT_EQ(n->next, nullptr);
    out.push_back(value(n));
    n->Destroy(true);
  }
  return out;
}

std::vector<int> chain_values(Node* head, Node* tail, uint32_t count) {
  std::vector<int> out;
  Node* last = nullptr;
  for (Node* n = head; n; n = n->next) {
    out.push_back(value(n));
    last = n;
  }
  EXPECT_EQ(last, tail);
  EXPECT_EQ(out.size(), count);
  return out;
}

void destroy_chain(Node* head) {
  while (head) {
    Node* next = head->next;
    head->next = nullptr;
    head->Destroy(true);
    head = next;
  }
}

TEST(Queue, PutRefusesNullAndLinkedNodes) {
  QueueBaseList q(8);
  EXPECT_EQ(q._PutWait(nullptr, 8), E_FAIL);
  Item a(1), b(2);
  a.next = &b;
  EXPECT_EQ(q._PutWait(&a, 8), E_FAIL);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(a.next, &b);
}

TEST(Queue, FifoOrderAndChains) {
  QueueBaseList q(8);
  fill(q, 5);
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(drain(q), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(q.IsEmpty());

  // _PutMany of a chain of three adds three nodes at the tail.
  fill(q, 1, nullptr, 10);
  Item* c3 = new Item(13);
  Item* c2 = new Item(12);
  Item* c1 = new Item(11);
  c1->next = c2;
  c2->next = c3;
  Node* head = c1;
  Node* tail = c3;
  EXPECT_EQ(q._PutMany(head, tail), 0);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(tail, nullptr);
  Node *h, *t;
  uint32_t n;
  q._GetSome(0, true, h, t, n);
  EXPECT_EQ(chain_values(h, t, n), (std::vector<int>{10, 11, 12, 13}));
  destroy_chain(h);

  // A tail that does not end the chain, or a missing end, is refused.
  Item x(1), y(2), z(3);
  x.next = &y;
  y.next = &z;
  head = &x;
  tail = &y;
  EXPECT_EQ(q._PutMany(head, tail), E_FAIL);
  EXPECT_EQ(head, &x);
  Node* none = nullptr;
  EXPECT_EQ(q._PutMany(none, tail), E_FAIL);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(Queue, RemoveAllTakesAtMostCapacity) {
  std::atomic<int> destroyed{0};
  QueueBaseList q(4);
  fill(q, 10, &destroyed);
  q.RemoveAll();
  EXPECT_EQ(destroyed.load(), 4);
  q.RemoveAll();
  EXPECT_EQ(destroyed.load(), 8);
  EXPECT_EQ(drain(q), (std::vector<int>{8, 9}));
  q.RemoveAll();  // empty: nothing to do
  EXPECT_EQ(destroyed.load(), 10);
}

TEST(Queue, GetSomeWithoutWaiting) {
  QueueBaseList q(8);
  fill(q, 20);
  Node *h, *t;
  uint32_t n;
  q._GetSome(0, true, h, t, n);
  EXPECT_EQ(chain_values(h, t, n), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  destroy_chain(h);
  q._GetSome(5, true, h, t, n);
  EXPECT_EQ(chain_values(h, t, n), (std::vector<int>{8, 9, 10, 11, 12}));
  destroy_chain(h);
  q._GetSome(100, true, h, t, n);
  EXPECT_EQ(n, 7u);
  destroy_chain(h);
  q._GetSome(0, true, h, t, n);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(q._GetSome(0, true), nullptr);
}

TEST(Queue, TimedGetsOnAnEmptyQueueReturn) {
  QueueBaseList q(1000);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q._GetWithTimeout(), nullptr);
  Node *h, *t;
  uint32_t n;
  q._GetSome(0, false, h, t, n);  // up to 11 time units
  EXPECT_EQ(n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A stopped, empty queue answers at once.
  q.Stop(false, 0);
  q._GetSome(0, false, h, t, n);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(q._GetWithTimeout(), nullptr);
  EXPECT_FALSE(q.IsActive());
}

TEST(Queue, StoppedQueueRefusesPutsButHandsOutNodes) {
  QueueBaseList q(8);
  fill(q, 3);
  EXPECT_FALSE(q.Stop(false, 0));
  EXPECT_TRUE(q.IsActive());  // nodes remain
  Item extra(99);
  EXPECT_EQ(q._PutWait(&extra, 8), E_FAIL);
  EXPECT_EQ(extra.next, nullptr);
  Item c1(1), c2(2);
  c1.next = &c2;
  Node* head = &c1;
  Node* tail = &c2;
  EXPECT_EQ(q._PutMany(head, tail), E_FAIL);
  EXPECT_EQ(head, &c1);  // the caller keeps the chain
  EXPECT_EQ(drain(q), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(q.IsActive());
  EXPECT_TRUE(q.Stop(false, 0));
}

TEST(Queue, StopWithDiscardDestroysTheRest) {
  std::atomic<int> destroyed{0};
  QueueBaseList q(8);
  fill(q, 5, &destroyed);
  EXPECT_TRUE(q.Stop(true, 0));
  EXPECT_EQ(destroyed.load(), 5);
  EXPECT_FALSE(q.IsActive());
}

TEST(Queue, StopPauseEndsOnceConsumersDrain) {
  QueueBaseList q(8);
  fill(q, 50);
  std::atomic<int> taken{0};
  std::atomic<bool> stopping{false};
  std::thread consumer([&] {
    // Start draining only once the stop is under way.
    while (!stopping.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (q.IsActive()) {
      if (Node* n = q._GetWithTimeout()) {
        n->Destroy(true);
        ++taken;
      }
    }
  });
  // Up to a minute, but the pause ends as soon as the list is empty.
  const auto t0 = std::chrono::steady_clock::now();
  stopping = true;
  EXPECT_TRUE(q.Stop(false, 60LL * 1000000000LL));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  consumer.join();
  EXPECT_EQ(taken.load(), 50);
}

TEST(Queue, DestroyingAQueueDestroysItsNodes) {
  std::atomic<int> destroyed{0};
  {
    QueueBaseList q(4);
    fill(q, 7, &destroyed);
  }
  EXPECT_EQ(destroyed.load(), 7);
}

TEST(Queue, KillDestroysEverything) {
  std::atomic<int> destroyed{0};
  QueueBaseList q(4);
  fill(q, 9, &destroyed);
  EXPECT_TRUE(q.Kill());
  EXPECT_EQ(destroyed.load(), 9);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.IsActive());
  Item x(1);
  EXPECT_EQ(q._PutWait(&x, 4), E_FAIL);
}

TEST(Queue, ClientsStopAndRestartTheQueue) {
  QueueBaseList q(8);
  EXPECT_EQ(q.WaitForConnection(1000000000LL), 0);  // nobody connected: at once
  q.Connect();
  q.Connect();
  EXPECT_EQ(q.Client(), 2u);
  EXPECT_TRUE(q.HasClient());
  q.Disconnect(0);
  EXPECT_TRUE(q.IsActive());
  q.Disconnect(0);
  EXPECT_FALSE(q.HasClient());
  EXPECT_FALSE(q.IsActive());
  Item x(1);
  EXPECT_EQ(q._PutWait(&x, 8), E_FAIL);
  q.Connect();
  EXPECT_TRUE(q.IsActive());
  EXPECT_EQ(q._PutWait(&x, 8), 0);
  EXPECT_EQ(q._GetNoWait(), &x);
  // A waiter learns of a connection change, and answers the clients it saw
  // before waiting (connections come and go until it has answered).
  std::atomic<int> seen{-1};
  std::thread waiter([&] { seen = q.WaitForConnection(30LL * 1000000000LL); });
  while (seen.load() < 0) {
    q.Connect();
    q.Disconnect(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_TRUE(seen == 1 || seen == 2) << seen;
  EXPECT_EQ(q.Client(), 1u);
}

TEST(Queue, PutOverThresholdWaitsOnceThenAdds) {
  QueueBaseList q(1);
  fill(q, 2);
  // count 2 > threshold 0: waits 2 time units at most, then adds anyway.
  Item* x = new Item(2);
  EXPECT_EQ(q._PutWait(x, 0), 0);
  EXPECT_EQ(drain(q), (std::vector<int>{0, 1, 2}));
}

TEST(Queue, PutFailsWhenStoppedDuringThePacingWait) {
  QueueBaseList q(1);
  fill(q, 3000);  // a put over threshold 0 would wait 30 seconds
  std::atomic<int32_t> result{1};
  Item x(7);
  std::thread producer([&] { result = q._PutWait(&x, 0); });
  // Stop either before the producer takes the lock or while it waits: both
  // must end in a refused put, not a node queued after the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Stop(false, 0);
  producer.join();
  EXPECT_EQ(result.load(), E_FAIL);
  EXPECT_EQ(x.next, nullptr);
  std::vector<int> left = drain(q);
  EXPECT_EQ(left.size(), 3000u);
  EXPECT_EQ(left.back(), 2999);
}

TEST(Queue, PutManyFromSourceMovesOneBatch) {
  QueueBaseList src(4), dst(100);
  fill(src, 10);
  dst._PutMany(src);
  EXPECT_EQ(drain(dst), (std::vector<int>{0, 1, 2, 3}));
  dst._PutMany(dst);  // itself: nothing
  // A stopped destination gives the nodes back to the source, in order.
  dst.Stop(false, 0);
  dst._PutMany(src);
  EXPECT_TRUE(dst.IsEmpty());
  EXPECT_EQ(drain(src), (std::vector<int>{4, 5, 6, 7, 8, 9}));
}

TEST(Queue, MoveReplacesTheContent) {
  std::atomic<int> destroyed{0};
  QueueBaseList src(3), dst(10);
  fill(src, 5, nullptr, 100);
  fill(dst, 4, &destroyed);
  dst._Move(src);
  EXPECT_EQ(destroyed.load(), 4);
  EXPECT_EQ(drain(dst), (std::vector<int>{100, 101, 102}));
  EXPECT_EQ(drain(src), (std::vector<int>{103, 104}));
}

// Two queues that move and pour into each other from two threads at once:
// neither holds its own lock while it takes the other's, so nothing
// deadlocks, and every node is either destroyed by a _Move or still queued.
TEST(Queue, CrossMovesNeitherDeadlockNorLoseNodes) {
  std::atomic<int> destroyed{0};
  std::atomic<int> made{0};
  QueueBaseList a(8), b(8);
  auto work = [&](QueueBaseList& mine, QueueBaseList& other, int seed) {
    for (int i = 0; i < 2000; ++i) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(mine._PutWait(new Item(seed + i, &destroyed), 1u << 30), 0);
        ++made;
      }
      if (i % 2) {
        mine._Move(other);
      } else {
        mine._PutMany(other);
      }
    }
  };
  std::thread t1([&] { work(a, b, 0); });
  std::thread t2([&] { work(b, a, 100000); });
  t1.join();
  t2.join();
  const int moved_away = destroyed.load();
  const int left = static_cast<int>(drain(a).size() + drain(b).size());
  EXPECT_EQ(made.load(), moved_away + left);
  EXPECT_EQ(destroyed.load(), made.load());  // each exactly once
}

TEST(Queue, GetWaitsForAProducer) {
  QueueBaseList q(16);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    q._PutWait(new Item(42), 16);
  });
  Node* n = q._Get();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(value(n), 42);
  n->Destroy(true);
  producer.join();
}

// Producers and consumers of every kind meet in one queue; every item comes
// out exactly once and nothing is lost when the producers stop the queue.
TEST(Queue, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kItems = 5000;
  QueueBaseList q(64);
  std::atomic<int> producers_left{kProducers};
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        if (i % 3 == 0) {
          Node* a = new Item(p * kItems + i);
          Node* tail = a;
          if (i + 1 < kItems) {
            a->next = new Item(p * kItems + i + 1);
            tail = a->next;
            ++i;
          }
          ASSERT_EQ(q._PutMany(a, tail), 0);
        } else {
          ASSERT_EQ(q._PutWait(new Item(p * kItems + i), 64), 0);
        }
      }
      if (--producers_left == 0) q.Stop(false, 0);
    });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      while (q.IsActive()) {
        if (c % 2 == 0) {
          Node *h, *t;
          uint32_t n;
          q._GetSome(c == 0 ? 0 : 7, false, h, t, n);
          for (Node* x = h; x;) {
            Node* next = x->next;
            got[c].push_back(value(x));
            x->Destroy(true);
            x = next;
          }
        } else if (Node* x = q._GetWithTimeout()) {
          got[c].push_back(value(x));
          x->Destroy(true);
        }
      }
    });
  for (auto& th : threads) th.join();
  std::set<int> all;
  size_t total = 0;
  for (auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(total, size_t(kProducers) * kItems);
  EXPECT_EQ(all.size(), size_t(kProducers) * kItems);
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
