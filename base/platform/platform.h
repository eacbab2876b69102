// The platform layer: everything the library needs from the operating system,
// behind one interface. Only files in base/platform/ include OS headers.
//
// Thread safety: every function here may be called from any thread. RwLock and
// CondVar are shared objects whose methods are thread-safe by nature; a thread
// never takes one RwLock twice (neither shared nor exclusive): the lock is not
// recursive and an attempt deadlocks.
#pragma once

#include <cstdint>
#include <string>

namespace tvr::platform {

// Slim reader/writer lock: exclusive and shared modes, non-recursive,
// writer-preferring (a waiting writer blocks new readers, so commits are not
// starved by a stream of read transactions).
class RwLock {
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
class CondVar {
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

void SleepMs(uint32_t ms);  // 0 yields the rest of the time slice
void Yield();

// Starts a detached thread running fn(arg) and returns once the thread has
// started running. false when the thread could not be created.
bool StartDetachedThread(void (*fn)(void*), void* arg);

uint32_t ProcessId();
uint32_t HardwareThreads();
// Total physical memory in bytes; 0 when it cannot be read.
uint64_t PhysicalMemory();
// The temp directory: KVB_WQX_TMP, TEMP, TMPDIR, then /tmp.
std::string TempDirectory();
// Fills `n` bytes with random bytes from the kernel; false on failure.
bool RandomBytes(void* out, size_t n);
// Wall-clock seconds since the epoch, and a monotonic clock in nanoseconds.
int64_t UnixTime();
uint64_t MonotonicNs();
// The local date and time now, formatted by strftime's rules into out (size
// bytes, NUL-terminated); false (out holds "") when the local time cannot be
// had or the text does not fit.
bool LocalTimeText(const char* format, char* out, size_t size);
// Environment variable or nullptr.
const char* GetEnv(const char* name);

}  // namespace tvr::platform
