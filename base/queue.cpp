/*
 * Passes nodes from producers to consumers through a singly linked list. Puts append at the tail
 * and signal m_dataAvailable; gets detach from the head and wake producers through
 * m_spaceAvailable and a draining Stop through m_pause. m_head, m_tail and m_count change together
 * under m_lock, and chains are destroyed after it is released. The first Connect activates the
 * queue and the last Disconnect stops it; an inactive queue refuses puts but still hands out what
 * it holds. Transfers between two queues hold one lock at a time.
 */
#include "tvr/queue.h"

#include <algorithm>

#include "base/platform/platform.h"
#include "tvr/result.h"


namespace tvr::threading {

namespace {
constexpr int32_t kOk = 0;
}  // namespace

QueueBaseList::QueueBaseList(uint32_t capacity) : m_magic(MAGIC), m_capacity(capacity) {}

QueueBaseList::~QueueBaseList() {
  // Consumers that are there may drain what is left (up to 10 s); whatever
  // remains then is destroyed, so nothing leaks and no count waits for it.
  const bool consumers = m_waitingConsumers.load() != 0 || m_clients.load() != 0;
  Stop(false, consumers ? 10000000000LL : 0);
  Kill();
}

uint32_t QueueBaseList::_Cap() const {
  // A capacity of 0 would divide by zero and never release a batch.
  const uint32_t c = m_capacity.load();
  return c ? c : 1;
}

// Needs m_lock held exclusively; it is released during the sleep, so list state read before the
// call is stale after it. Time is cut to whole milliseconds and kept between 1 and UINT32_MAX:
// 1500000 ns waits 1 ms, and so does 0.
bool QueueBaseList::_WaitFor(platform::CondVar& cv, uint64_t ns) {
  uint64_t ms = ns / 1000000;
  if (ms > UINT32_MAX) ms = UINT32_MAX;
  if (ms == 0) ms = 1;
  return cv.WaitFor(m_lock, static_cast<uint32_t>(ms)) == platform::WaitResult::Woken;
}

// Raw calls: the caller's guard owns the lock, let go only for the yield.
void QueueBaseList::_YieldUnlocked() {
  m_lock.UnlockExclusive();
  platform::Yield();
  m_lock.LockExclusive();
}

void QueueBaseList::_DestroyChain(BaseNode* head) {
  while (head) {
    // The link is read first because the node must not be touched once Destroy has been called on
    // it.
    BaseNode* next = head->next;
    head->next = nullptr;
    head->Destroy(true);
    head = next;
  }
}

// The connection broadcasts are made under the queue lock, and a waiter reads
// the client count under it too: a change between the waiter's read and its
// wait would otherwise be missed, and the waiter sleep its whole time out.
void QueueBaseList::Connect() {
  if (m_clients.fetch_add(1) + 1 == 1) m_active.store(true);
  platform::ExclusiveGuard guard(m_lock);
  m_connection.Broadcast();
}

void QueueBaseList::Disconnect(long long ns) {
  // The last client to leave stops the queue without discarding, which gives consumers up to ns to
  // take the remaining nodes.
  if (m_clients.fetch_sub(1) == 1) Stop(false, ns);
  platform::ExclusiveGuard guard(m_lock);
  m_connection.Broadcast();
}

int QueueBaseList::WaitForConnection(long long ns) {
  platform::ExclusiveGuard guard(m_lock);
  const uint32_t clients = m_clients.load();
  if (clients == 0) return 0;
  _WaitFor(m_connection, ns < 0 ? 0 : static_cast<uint64_t>(ns));
  return static_cast<int>(clients);
}

void QueueBaseList::NotifyDataAvailable() {
  platform::ExclusiveGuard guard(m_lock);
  if (m_waitingConsumers.load()) m_dataAvailable.Signal();
}

void QueueBaseList::NotifyDataRequest() {
  platform::ExclusiveGuard guard(m_lock);
  m_spaceAvailable.Signal();
}

// Returns whether the list is empty at the end. On a queue that is already inactive it neither
// waits nor discards, and only reports.
bool QueueBaseList::Stop(bool discard, long long ns) {
  BaseNode* discarded = nullptr;
  platform::ExclusiveGuard guard(m_lock);
  if (m_active.load()) {
    m_spaceAvailable.Broadcast();
    // Cleared before the drain wait: that wait releases m_lock, and producers getting in then must
    // be refused or the list might never empty.
    m_active.store(false);
    m_dataAvailable.Broadcast();
    if (ns > 0 && m_head.load()) {
      // Give consumers time to drain; the pause ends early once the list
      // is empty.
      const uint64_t end = platform::MonotonicNs() + static_cast<uint64_t>(ns);
      for (uint64_t now = platform::MonotonicNs(); m_head.load() && now < end;
           now = platform::MonotonicNs()) {
        // Waits in slices of at most m_timeUnit and looks at the list again after each, so a
        // missed or spurious wake-up costs one slice at most.
        _WaitFor(m_pause, std::min<uint64_t>(end - now, m_timeUnit));
      }
    }
    if (discard) {
      discarded = m_head.load();
      m_head.store(nullptr);
      m_tail = nullptr;
      m_count = 0;
    }
  }
  const bool empty = m_head.load() == nullptr;
  guard.Unlock();
  _DestroyChain(discarded);
  return empty;
}

// Unlike Stop with discard, this empties the list even when the queue is already inactive. It
// gives consumers no time to drain.
bool QueueBaseList::Kill() {
  platform::ExclusiveGuard guard(m_lock);
  m_active.store(false);
  m_dataAvailable.Broadcast();
  m_spaceAvailable.Broadcast();
  BaseNode* all = m_head.load();
  m_head.store(nullptr);
  m_tail = nullptr;
  m_count = 0;
  // Wakes a Stop that is still waiting for the drain; it finds the list empty and ends early.
  m_pause.Broadcast();
  guard.Unlock();
  _DestroyChain(all);
  return true;
}

void QueueBaseList::_DetachBatch(BaseNode*& head, BaseNode*& tail, uint32_t& n) {
  _DetachUpTo(_Cap(), head, tail, n);
}

// Needs m_lock held and a limit of at least 1, which _Cap() and the n == 0 case in _GetSome
// provide. An empty queue gives null head and tail and a count of 0.
void QueueBaseList::_DetachUpTo(uint32_t limit, BaseNode*& head, BaseNode*& tail, uint32_t& n) {
  head = m_head.load();
  if (m_count <= limit) {
    tail = m_tail;
    n = m_count;
    m_head.store(nullptr);
    m_tail = nullptr;
    m_count = 0;
    m_spaceAvailable.Signal();
    m_pause.Broadcast();
    return;
  }
  BaseNode* end = head;
  // With 10 nodes and a limit of 4, end moves three links to the fourth node; the fifth becomes
  // m_head and m_count drops to 6.
  for (uint32_t i = 1; i < limit; ++i) end = end->next;
  m_head.store(end->next);
  end->next = nullptr;
  tail = end;
  n = limit;
  m_count -= limit;
  // Nodes remain, so the wake-up is passed on to another waiting consumer.
  if (m_waitingConsumers.load()) m_dataAvailable.Signal();
}

void QueueBaseList::RemoveAll() {
  BaseNode *head, *tail;
  uint32_t n;
  platform::ExclusiveGuard guard(m_lock);
  _DetachBatch(head, tail, n);
  guard.Unlock();
  _DestroyChain(head);
}

// Needs m_lock held. The chain must end in null at tail and hold exactly n nodes, since neither is
// checked here. m_tail is null exactly when the list is empty.
void QueueBaseList::_Append(BaseNode* head, BaseNode* tail, uint32_t n) {
  if (m_tail)
    m_tail->next = head;
  else
    m_head.store(head);
  m_tail = tail;
  m_count += n;
}

void QueueBaseList::_Prepend(BaseNode* head, BaseNode* tail, uint32_t n) {
  tail->next = m_head.load();
  if (!m_tail) m_tail = tail;
  m_head.store(head);
  m_count += n;
}

// Takes a single unlinked node. On E_FAIL the node was not queued and stays with the caller.
int32_t QueueBaseList::_PutWait(BaseNode* node, uint32_t threshold) {
  if (node == nullptr || node->next != nullptr) return E_FAIL;
  platform::ExclusiveGuard guard(m_lock);
  if (!m_active.load()) return E_FAIL;
  if (m_count > threshold) {
    m_waitingProducers.fetch_add(1);
    // The threshold is a soft limit: the producer waits once, longer the further the queue is over
    // it, then appends even if there is still no room. With 30 nodes, a threshold of 10 and a
    // capacity of 20 the wait is one m_timeUnit.
    _WaitFor(m_spaceAvailable, static_cast<uint64_t>(m_count - threshold) * m_timeUnit / _Cap());
    m_waitingProducers.fetch_sub(1);
    // Stopped meanwhile: refuse rather than queue a node nobody may take.
    if (!m_active.load()) return E_FAIL;
  }
  _Append(node, node, 1);
  if (m_count == 1) m_dataAvailable.Signal();
  return kOk;
}

int32_t QueueBaseList::_PutMany(BaseNode*& head, BaseNode*& tail) {
  if (!head || !tail) return E_FAIL;
  uint32_t n = 1;
  BaseNode* last = head;
  for (; last->next; last = last->next) ++n;
  // A tail that is not the real end would make later appends cut off nodes, so such a chain is
  // refused.
  if (last != tail) return E_FAIL;
  return _PutMany(head, tail, n);
}

// Never waits for space. On success head and tail are set to null because the queue now owns the
// chain; on E_FAIL they are unchanged and the caller keeps it.
int32_t QueueBaseList::_PutMany(BaseNode*& head, BaseNode*& tail, uint32_t n) {
  if (!head || !tail) return E_FAIL;
  platform::ExclusiveGuard guard(m_lock);
  if (!m_active.load()) return E_FAIL;
  _Append(head, tail, n);
  head = nullptr;
  tail = nullptr;
  if (m_waitingConsumers.load()) m_dataAvailable.Signal();
  return kOk;
}

void QueueBaseList::_PutMany(QueueBaseList& source) {
  if (&source == this) return;
  BaseNode *head, *tail;
  uint32_t n;
  // The source's lock is released before this queue's is taken. Two queues moving into each other
  // at the same time would otherwise deadlock.
  platform::ExclusiveGuard guard(source.m_lock);
  source._DetachBatch(head, tail, n);
  guard.Unlock();
  if (!head) return;
  _AppendOrReturn(source, head, tail, n);
}

void QueueBaseList::_AppendOrReturn(QueueBaseList& source, BaseNode* head, BaseNode* tail, uint32_t n) {
  platform::ExclusiveGuard guard(m_lock);
  const bool active = m_active.load();
  if (active) {
    _Append(head, tail, n);
    if (m_waitingConsumers.load()) m_dataAvailable.Signal();
  }
  guard.Unlock();
  if (active) return;
  // Nothing may be lost: a stopped queue gives the nodes back, and a consumer
  // that began to wait on the source meanwhile must see them.
  platform::ExclusiveGuard source_guard(source.m_lock);
  // Returned nodes go back in front, where they came from, so they stay ahead of nodes queued on
  // the source meanwhile.
  source._Prepend(head, tail, n);
  if (source.m_waitingConsumers.load()) source.m_dataAvailable.Signal();
}

QueueBaseList::BaseNode* QueueBaseList::_TakeOne() {
  BaseNode* node = m_head.load();
  if (!node) return nullptr;
  m_head.store(node->next);
  if (!node->next) m_tail = nullptr;
  node->next = nullptr;
  --m_count;
  // Producers are woken at a quarter of the capacity and at empty, not for each node. With a
  // capacity of 100 that is when the count reaches 25 and 0.
  if (m_count == _Cap() / 4 || m_count == 0) m_spaceAvailable.Signal();
  if (m_count == 0) m_pause.Broadcast();
  return node;
}

// Never returns null: it repeats until a node arrives, even on a stopped queue. Each round tries
// at once, after a yield and after a timed wait, and the guard is released between rounds.
QueueBaseList::BaseNode* QueueBaseList::_Get() {
  for (;;) {
    platform::ExclusiveGuard guard(m_lock);
    BaseNode* node = _TakeOne();
    if (!node) {
      if (m_active.load()) _YieldUnlocked();
      node = _TakeOne();
    }
    if (!node) {
      // Also when stopped: poll in timed steps rather than spin.
      m_waitingConsumers.fetch_add(1);
      _WaitFor(m_dataAvailable, m_active.load() ? (m_timeUnit / _Cap()) * 10 : m_timeUnit);
      m_waitingConsumers.fetch_sub(1);
      node = _TakeOne();
    }
    if (node) return node;
  }
}

QueueBaseList::BaseNode* QueueBaseList::_GetNoWait() {
  platform::ExclusiveGuard guard(m_lock);
  return _TakeOne();
}

// Waits at most once, and not at all on a stopped queue; null means no node was there by then.
QueueBaseList::BaseNode* QueueBaseList::_GetWithTimeout() {
  platform::ExclusiveGuard guard(m_lock);
  if (!m_head.load() && m_active.load()) {
    _YieldUnlocked();
    if (!m_head.load() && m_active.load()) {
      m_waitingConsumers.fetch_add(1);
      _WaitFor(m_dataAvailable, (m_timeUnit / _Cap()) * 10);
      m_waitingConsumers.fetch_sub(1);
    }
  }
  return _TakeOne();
}

void QueueBaseList::_GetSome(uint32_t n, bool no_wait, BaseNode*& head, BaseNode*& tail,
                             uint32_t& count) {
  platform::ExclusiveGuard guard(m_lock);
  const uint32_t cap = _Cap();
  if (n == 0) n = cap;
  if (!no_wait && m_timeUnit != 0) {
    if (!m_head.load() && m_active.load()) _YieldUnlocked();
    // Waiting aims at a quarter of the capacity or n, whichever is less: n of 50 and a capacity of
    // 100 want 25. A capacity below 4 makes this 0, and the m_head test below still asks for one
    // node.
    const uint32_t want = std::min(n, cap / 4);
    m_waitingConsumers.fetch_add(1);
    // At most 11 waits of m_timeUnit; after that, or once the queue is stopped, whatever is there
    // is taken, perhaps nothing.
    for (int i = 0; i < 11; ++i) {
      if ((m_head.load() && m_count >= want) || !m_active.load()) break;
      _WaitFor(m_dataAvailable, m_timeUnit);
    }
    m_waitingConsumers.fetch_sub(1);
  }
  _DetachUpTo(n, head, tail, count);
}

QueueBaseList::BaseNode* QueueBaseList::_GetSome(uint32_t n, bool no_wait) {
  BaseNode *head, *tail;
  uint32_t count;
  _GetSome(n, no_wait, head, tail, count);
  return head;
}

void QueueBaseList::_GetAll_nolock(BaseNode*& head, BaseNode*& tail, uint32_t& count) {
  head = m_head.load();
  tail = m_tail;
  count = m_count;
  m_head.store(nullptr);
  m_tail = nullptr;
  m_count = 0;
  m_pause.Broadcast();
}

void QueueBaseList::_Move(QueueBaseList& source) {
  if (&source == this) return;
  // Our own nodes go first, then the source's head batch is taken under the
  // source's lock alone; only then is this queue's lock taken.
  BaseNode *mine, *mine_tail;
  uint32_t mine_n;
  platform::ExclusiveGuard guard(m_lock);
  _GetAll_nolock(mine, mine_tail, mine_n);
  const bool was_active = m_active.load();
  guard.Unlock();
  _DestroyChain(mine);
  if (!was_active) return;

  BaseNode *head, *tail;
  uint32_t n;
  // 0 asks for one batch of the source's own capacity, and true for no waiting.
  source._GetSome(0, true, head, tail, n);
  if (!head) return;
  _AppendOrReturn(source, head, tail, n);
}

}  // namespace tvr::threading
