// threading::QueueBaseList: the producer-consumer queue between the library's
// tasks. An intrusive singly linked FIFO of BaseNodes (items derive from
// BaseNode) guarded by one lock. The capacity paces rather than bounds: a
// producer above its threshold waits once, for a time proportional to the
// excess, and then adds its item; consumers wait in short timed steps. All
// waits derive from a 10 ms time unit. A count of connected clients lets
// each side see the other go; the last Disconnect stops the queue.
//
// States: active -> stopped by Stop, Kill or the last Disconnect; stopped ->
// active by a Connect that brings the clients to 1. A stopped queue refuses
// puts (E_FAIL, the caller keeps its nodes) but still hands out the nodes
// it holds; IsActive stays true until it is empty.
//
// Locks: one per queue, taken exclusively by every list operation and
// released by the waits. No operation holds two queues' locks at once
// (_PutMany(source) and _Move take from the source first). Node Destroy
// calls run without any queue lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "tvr/export.h"
#include "tvr/rwlock.h"

namespace tvr::threading {

class TVR_API QueueBaseList {
 public:
  static constexpr uint64_t MAGIC = 0xbadcafedeadbeefull;

  struct BaseNode {
    // Called for nodes that the queue itself discards (Kill, RemoveAll, a
    // discarding Stop, _Move); free is true.
    virtual void Destroy(bool free) = 0;
    BaseNode* next = nullptr;  // null while not in a queue

   protected:
    ~BaseNode() = default;
  };

  explicit QueueBaseList(uint32_t capacity);
  // Stops (pausing up to 10 s while nodes remain and consumers are waiting
  // or connected to drain them), then destroys every node still queued.
  ~QueueBaseList();
  QueueBaseList(const QueueBaseList&) = delete;
  QueueBaseList& operator=(const QueueBaseList&) = delete;

  void Connect();
  void Disconnect(long long ns);
  // 0 at once without clients; else waits up to ns for a connect or
  // disconnect and returns the client count read before the wait.
  int WaitForConnection(long long ns);
  uint32_t Client() const { return m_clients.load(); }
  bool HasClient() const { return m_clients.load() != 0; }
  // Active, or still holding nodes.
  bool IsActive() const { return m_active.load() || m_head.load(std::memory_order_acquire) != nullptr; }
  bool IsEmpty() const { return m_head.load(std::memory_order_acquire) == nullptr; }
  void SetCapacity(uint32_t capacity) { m_capacity.store(capacity); }
  uint32_t Capacity() const { return m_capacity.load(); }
  // The text must stay valid while the queue lives.
  void SetName(const char* name) { m_name.store(name); }
  const char* Name() const { return m_name.load(); }
  void NotifyDataAvailable();
  void NotifyDataRequest();

  // Clears active and wakes every waiter; with ns != 0 and nodes left,
  // pauses up to ns (lock released) while consumers drain; with discard,
  // destroys what is left. Returns whether the list is empty.
  bool Stop(bool discard, long long ns);
  // Stops and destroys every node. Returns true.
  bool Kill();
  // Destroys at most `capacity` nodes from the head.
  void RemoveAll();

  // Appends one unlinked node after pacing against threshold. E_FAIL for
  // a null or linked node, or when the queue is (or becomes, during the
  // pacing wait) stopped; the node then stays with the caller.
  int32_t _PutWait(BaseNode* node, uint32_t threshold);
  // Appends the chain head..tail (tail must end it); on success head and
  // tail are cleared.
  int32_t _PutMany(BaseNode*& head, BaseNode*& tail);
  // Moves up to the source's capacity nodes from the source's head to the
  // tail of this queue; a stopped queue gives them back to the source.
  void _PutMany(QueueBaseList& source);

  // Waits until a node is there (polls in timed steps, also when stopped).
  BaseNode* _Get();
  BaseNode* _GetNoWait();
  // One short wait when empty; null when still empty.
  BaseNode* _GetWithTimeout();
  // Takes up to n nodes (0: the capacity), waiting a little for at least
  // min(n, capacity / 4) unless no_wait. The chain ends with a null next.
  void _GetSome(uint32_t n, bool no_wait, BaseNode*& head, BaseNode*& tail, uint32_t& count);
  BaseNode* _GetSome(uint32_t n, bool no_wait);
  // Takes the whole list; the caller holds the lock (Lock/Unlock).
  void _GetAll_nolock(BaseNode*& head, BaseNode*& tail, uint32_t& count);
  // Destroys this queue's nodes, then takes up to the source's capacity
  // nodes from the source (without waiting) as its whole content.
  void _Move(QueueBaseList& source);

  void Lock() { m_lock.LockExclusive(); }
  void Unlock() { m_lock.UnlockExclusive(); }

 private:
  int32_t _PutMany(BaseNode*& head, BaseNode*& tail, uint32_t n);
  BaseNode* _TakeOne();
  void _Append(BaseNode* head, BaseNode* tail, uint32_t n);
  // Detaches at most capacity nodes from the head, waking as RemoveAll does.
  void _DetachBatch(BaseNode*& head, BaseNode*& tail, uint32_t& n);
  // Detaches at most `limit` (> 0) nodes from the head under the held lock,
  // waking producers and a Stop pause when the list drains, else a consumer.
  void _DetachUpTo(uint32_t limit, BaseNode*& head, BaseNode*& tail, uint32_t& n);
  void _Prepend(BaseNode* head, BaseNode* tail, uint32_t n);
  // Appends a batch detached from `source`, or gives it back to the front of
  // `source` when this queue has stopped. No lock is held on entry.
  void _AppendOrReturn(QueueBaseList& source, BaseNode* head, BaseNode* tail, uint32_t n);
  uint32_t _Cap() const;
  // A wait on `cv` of ns nanoseconds, at least one millisecond; true when
  // woken. The lock is held exclusive.
  bool _WaitFor(platform::CondVar& cv, uint64_t ns);
  // Unlocks, gives up the time slice, locks again.
  void _YieldUnlocked();
  static void _DestroyChain(BaseNode* head);

  uint64_t m_magic;
  platform::RwLock m_lock;
  platform::CondVar m_dataAvailable;
  platform::CondVar m_spaceAvailable;
  platform::CondVar m_connection;
  platform::CondVar m_pause;  // signalled when the list drains during a Stop pause
  std::atomic<BaseNode*> m_head{nullptr};  // written under the lock
  BaseNode* m_tail = nullptr;
  uint32_t m_count = 0;
  std::atomic<uint32_t> m_clients{0};
  std::atomic<uint32_t> m_waitingConsumers{0};
  std::atomic<uint32_t> m_waitingProducers{0};
  std::atomic<bool> m_active{true};
  std::atomic<const char*> m_name{"<anonymous>"};
  uint64_t m_timeUnit = 10000000;  // 10 ms
  std::atomic<uint32_t> m_capacity;
};

}  // namespace tvr::threading
