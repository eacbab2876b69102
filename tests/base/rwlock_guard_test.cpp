// The scoped guards release their lock exactly once: at Unlock or at the end
// of the scope, whichever comes first.
#include "tvr/rwlock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tvr::platform {
namespace {

// Probes from another thread, so the test thread never takes a lock twice.
bool WriterCouldEnter(RwLock& lock) {
  bool entered = false;
  std::thread([&] {
    entered = lock.TryLockExclusive();
    if (entered) lock.UnlockExclusive();
  }).join();
  return entered;
}

bool ReaderCouldEnter(RwLock& lock) {
  bool entered = false;
  std::thread([&] {
    entered = lock.TryLockShared();
    if (entered) lock.UnlockShared();
  }).join();
  return entered;
}

TEST(Locks, ExclusiveGuardReleasesOnceAtUnlockOrScopeEnd) {
  RwLock lock;
  {
    ExclusiveGuard guard(lock);
    EXPECT_FALSE(ReaderCouldEnter(lock));
    guard.Unlock();
    EXPECT_TRUE(WriterCouldEnter(lock));
    // Taken again after the early release: the guard's end must not let
    // go of a hold that is no longer its own.
    lock.LockExclusive();
  }
  EXPECT_FALSE(ReaderCouldEnter(lock));
  lock.UnlockExclusive();
  EXPECT_TRUE(ReaderCouldEnter(lock));
}

TEST(Locks, SharedGuardsCoexistAndEachReleasesOnlyItsOwnHold) {
  RwLock lock;
  {
    SharedGuard first(lock);
    SharedGuard second(lock);
    EXPECT_TRUE(ReaderCouldEnter(lock));
    EXPECT_FALSE(WriterCouldEnter(lock));
    first.Unlock();
    first.Unlock();  // a second Unlock is a no-op, not a second release
    EXPECT_FALSE(WriterCouldEnter(lock));
  }
  EXPECT_TRUE(WriterCouldEnter(lock));
}

}  // namespace
}  // namespace tvr::platform
