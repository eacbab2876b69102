// The reader/writer lock and condition variable that the library's classes
// hold, with scoped guards. Implemented by the platform layer.
//
// Thread safety: RwLock and CondVar are shared objects whose methods are
// thread-safe by nature. A thread never takes one RwLock twice (neither shared
// nor exclusive): the lock is not recursive, and a nested shared lock
// deadlocks behind a waiting writer.
#pragma once

#include <cstdint>

#include "tvr/export.h"

namespace tvr::platform {

// Slim reader/writer lock: exclusive and shared modes, non-recursive,
// writer-preferring (a waiting writer blocks new readers, so commits are not
// starved by a stream of read transactions).
class TVR_API RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void LockExclusive();
  bool TryLockExclusive();
  void UnlockExclusive();
  void LockShared();
  bool TryLockShared();
  void UnlockShared();

 private:
  friend class CondVar;
  alignas(8) unsigned char m_storage[64];
};

// Whether a timed wait ended by a wake-up or by its time running out. Note the
// values: the reverse of std::cv_status.
enum class WaitResult : int { TimedOut = 0, Woken = 1 };

// Condition variable waited on with an RwLock held exclusive.
class TVR_API CondVar {
 public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(RwLock& held_exclusive);
  // Waits at most `ms` milliseconds.
  WaitResult WaitFor(RwLock& held_exclusive, uint32_t ms);
  void Signal();
  void Broadcast();

 private:
  alignas(8) unsigned char m_storage[128];
};

// The library takes its locks through these guards. Raw calls are left only
// where a hold crosses functions (a transaction, the commit's set of locks),
// changes mode part way (a shared hold traded for exclusive by a callback), is
// let go and taken again inside one loop, or belongs to the caller.

// Holds `lock` exclusive from construction until Unlock or destruction.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(RwLock& lock) : m_lock(&lock) { lock.LockExclusive(); }
  ~ExclusiveGuard() { Unlock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

  void Unlock() {
    if (m_lock) m_lock->UnlockExclusive();
    m_lock = nullptr;
  }

 private:
  RwLock* m_lock;
};

// Holds `lock` shared from construction until Unlock or destruction.
class SharedGuard {
 public:
  explicit SharedGuard(RwLock& lock) : m_lock(&lock) { lock.LockShared(); }
  ~SharedGuard() { Unlock(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

  void Unlock() {
    if (m_lock) m_lock->UnlockShared();
    m_lock = nullptr;
  }

 private:
  RwLock* m_lock;
};

}  // namespace tvr::platform
