// Tasks and the thin synchronisation layer of the library.
//
// Every background activity is a Functor handed to pool::AddTask, which runs
// it on a thread of its own (one detached thread per task: there is no worker
// pool, queue or limit). The launcher holds one reference to the task while
// its thread runs, so the creator may drop its own reference at once.
//
// mutex is a slim reader/writer lock taken exclusively (shared mode is there
// for shared_lock). Like every lock of the library it is not recursive: a
// thread never takes it twice, in either mode.
//
// Durations are nanoseconds. Timed waits round down to whole milliseconds
// with a minimum of one millisecond.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tvr/export.h"
#include "tvr/rwlock.h"

namespace tvr::threading {

// A counted task. Run is called once, on the task's own thread.
class TVR_API Functor {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void Run() = 0;
  virtual ~Functor() = default;
};

// The counted base of every task class: 0 references after construction;
// the Release that drops the count from 1 to 0 deletes the task.
class TVR_API FunctorBasic : public Functor {
 public:
  FunctorBasic() : m_cRef(0) {}
  FunctorBasic(const FunctorBasic&) = delete;
  FunctorBasic& operator=(const FunctorBasic&) = delete;

  uint32_t AddRef() override { return m_cRef.fetch_add(1) + 1; }
  uint32_t Release() override {
    uint32_t n = m_cRef.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  uint32_t RefCount() const { return m_cRef.load(); }

 private:
  std::atomic<uint32_t> m_cRef;
};

namespace pool {

// The launcher's state; informative only, nothing refuses work because of it.
enum : uint32_t { NOT_STARTED = 0, RUNNING = 1, SHUTDOWN = 2 };

TVR_API uint32_t State();

// Starts `task` on a new detached thread, after taking a reference that the
// thread releases when Run returns; returns once the thread runs. Returns 0;
// a null task starts nothing and returns 0. When no thread can be started the
// reference is given back at once and E_FAIL is returned.
TVR_API uint64_t AddTask(Functor* task);
TVR_API uint64_t AddMoreTask(Functor* task, unsigned count);  // count is not used
TVR_API void Shutdown();    // RUNNING becomes SHUTDOWN
TVR_API void Init(unsigned);  // nothing to do

// The hook of the start-up entry "tvr_base_pool": on the stop and exit
// events RUNNING becomes SHUTDOWN. Running threads are not stopped.
TVR_API unsigned BootstrapHook(unsigned event);

}  // namespace pool

class TVR_API mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() { m_lock.LockExclusive(); }
  bool try_lock() { return m_lock.TryLockExclusive(); }
  void unlock() { m_lock.UnlockExclusive(); }
  void lock_shared() { m_lock.LockShared(); }
  bool try_lock_shared() { return m_lock.TryLockShared(); }
  void unlock_shared() { m_lock.UnlockShared(); }

  platform::RwLock& native() { return m_lock; }

 private:
  platform::RwLock m_lock;
};

// Holds M exclusively from construction to destruction (also when unwinding).
template <class M>
class unique_lock {
 public:
  explicit unique_lock(M& m) : m_mutex(&m), m_owns(true) { m.lock(); }
  unique_lock(M& m, std::adopt_lock_t) : m_mutex(&m), m_owns(true) {}
  unique_lock(M& m, std::defer_lock_t) : m_mutex(&m), m_owns(false) {}
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  ~unique_lock() {
    if (m_owns) m_mutex->unlock();
  }

  void lock() {
    m_mutex->lock();
    m_owns = true;
  }
  void unlock() {
    m_owns = false;
    m_mutex->unlock();
  }
  bool owns_lock() const { return m_owns; }
  M* mutex() const { return m_mutex; }

 private:
  M* m_mutex;
  bool m_owns;
};

// {lock, owns}: releases the lock in shared mode when destroyed, if it owns it.
template <class M = mutex>
class shared_lock {
 public:
  explicit shared_lock(M& m) : m_mutex(&m), m_owns(true) { m.lock_shared(); }
  shared_lock(M& m, std::adopt_lock_t) : m_mutex(&m), m_owns(true) {}
  shared_lock(M& m, std::defer_lock_t) : m_mutex(&m), m_owns(false) {}
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;
  ~shared_lock() {
    if (m_owns) m_mutex->unlock_shared();
  }

  void lock() {
    m_mutex->lock_shared();
    m_owns = true;
  }
  void unlock() {
    m_owns = false;
    m_mutex->unlock_shared();
  }
  bool owns_lock() const { return m_owns; }

 private:
  M* m_mutex;
  bool m_owns;
};

// How a timed wait ended. Note the values: the reverse of std::cv_status.
enum class cv_status : int { timeout = 0, no_timeout = 1 };

// Waited on with a unique_lock<mutex> held.
class TVR_API condition_variable {
 public:
  condition_variable() = default;
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;

  // Waits at most ns nanoseconds (whole milliseconds, at least one; a
  // negative ns waits one, and waits beyond 2^32 - 1 ms wait that long).
  // no_timeout when woken, timeout otherwise.
  cv_status _wait_for(unique_lock<mutex>& lock, long long ns);
  // Waits without a time limit.
  void wait(unique_lock<mutex>& lock);
  template <class Pred>
  void wait(unique_lock<mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  void notify_one() { m_cv.Signal(); }
  void notify_all() { m_cv.Broadcast(); }

 private:
  platform::CondVar m_cv;
};

// The C-style forms. A condition_variable is ready once constructed and
// cleaned up by its destructor, so init and destroy only report success.
TVR_API int cond_init(condition_variable* cv, const void* attributes);
TVR_API int cond_destroy(condition_variable* cv);    // null is ignored
TVR_API int cond_signal(condition_variable* cv);     // null is ignored
TVR_API int cond_broadcast(condition_variable* cv);  // null is ignored

// Sleeps ns / 1,000,000 whole milliseconds (at most 2^32 - 1); 0 or less
// gives up the time slice.
TVR_API void sleep_for(long long ns);
// Gives up the rest of the time slice; 0.
TVR_API int yield();

}  // namespace tvr::threading
