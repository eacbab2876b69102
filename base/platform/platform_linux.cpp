// Linux implementation of the platform layer's threads, locks and clocks.
#include "base/platform/platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

namespace tvr::platform {

// The pthread lock lives in raw bytes inside RwLock, reached through rw(). A platform whose type
// is larger than 64 bytes stops the build here rather than overrunning that space.
static_assert(sizeof(pthread_rwlock_t) <= 64);

static pthread_rwlock_t* rw(unsigned char* s) { return reinterpret_cast<pthread_rwlock_t*>(s); }

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // With glibc's default kind a steady stream of readers can starve a writer. Under this kind a
  // waiting writer holds back new readers, so a thread must not take the shared lock twice: a
  // writer arriving in between would deadlock it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(rw(m_storage), &attr);
  pthread_rwlockattr_destroy(&attr);
}
RwLock::~RwLock() { pthread_rwlock_destroy(rw(m_storage)); }
void RwLock::LockExclusive() { pthread_rwlock_wrlock(rw(m_storage)); }
bool RwLock::TryLockExclusive() { return pthread_rwlock_trywrlock(rw(m_storage)) == 0; }
void RwLock::UnlockExclusive() { pthread_rwlock_unlock(rw(m_storage)); }
void RwLock::LockShared() { pthread_rwlock_rdlock(rw(m_storage)); }
bool RwLock::TryLockShared() { return pthread_rwlock_tryrdlock(rw(m_storage)) == 0; }
void RwLock::UnlockShared() { pthread_rwlock_unlock(rw(m_storage)); }

// pthread condition variables pair with mutexes, not rwlocks. A wait therefore
// drops the rwlock, sleeps on the condition variable under an internal mutex,
// and takes the rwlock again. A wake-up between the unlock and the sleep is
// not lost: signallers take the same mutex, and waiters register under it
// before they release the rwlock.
struct CondState {
  pthread_mutex_t mu;
  pthread_cond_t cond;
};

static CondState* cs(unsigned char* s) { return reinterpret_cast<CondState*>(s); }

CondVar::CondVar() {
  static_assert(sizeof(CondState) <= sizeof(m_storage));
  CondState* c = cs(m_storage);
  pthread_mutex_init(&c->mu, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // WaitFor builds its deadline from CLOCK_MONOTONIC, so the condition variable must measure
  // against the same clock. It also keeps a change of the wall clock from stretching or cutting
  // short a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
}
CondVar::~CondVar() {
  CondState* c = cs(m_storage);
  pthread_cond_destroy(&c->cond);
  pthread_mutex_destroy(&c->mu);
}

// The caller must hold the lock exclusively and holds it again on return. POSIX allows spurious
// wake-ups, and another thread may get the lock first, so the caller has to test its condition
// again.
void CondVar::Wait(RwLock& held) {
  CondState* c = cs(m_storage);
  pthread_mutex_lock(&c->mu);
  held.UnlockExclusive();
  pthread_cond_wait(&c->cond, &c->mu);
  // The mutex goes before the rwlock is taken again. A signaller may hold the rwlock while it asks
  // for the mutex, so keeping the mutex here could deadlock the two.
  pthread_mutex_unlock(&c->mu);
  held.LockExclusive();
}

// The time limit covers the sleep only; taking the lock again afterwards can last longer. Whatever
// the result, the caller holds the lock exclusively on return.
WaitResult CondVar::WaitFor(RwLock& held, uint32_t ms) {
  CondState* c = cs(m_storage);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The wait needs an absolute deadline with tv_nsec below one second. From 10.7 s, 2500 ms gives
  // 12 s and 1200000000 ns, which the carry turns into 13 s and 200000000 ns.
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&c->mu);
  held.UnlockExclusive();
  int rc = pthread_cond_timedwait(&c->cond, &c->mu, &ts);
  pthread_mutex_unlock(&c->mu);
  held.LockExclusive();
  return rc == 0 ? WaitResult::Woken : WaitResult::TimedOut;
}

void CondVar::Signal() {
  CondState* c = cs(m_storage);
  pthread_mutex_lock(&c->mu);
  pthread_cond_signal(&c->cond);
  pthread_mutex_unlock(&c->mu);
}
void CondVar::Broadcast() {
  CondState* c = cs(m_storage);
  pthread_mutex_lock(&c->mu);
  pthread_cond_broadcast(&c->cond);
  pthread_mutex_unlock(&c->mu);
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into ts, so a sleep broken by a signal goes on for
  // the rest only.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void Yield() { sched_yield(); }

namespace {
// Lives on the stack of StartDetachedThread, which therefore may not return until the new thread
// has copied fn and arg out of it.
struct Launch {
  void (*fn)(void*);
  void* arg;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool started = false;
};

void* ThreadEntry(void* p) {
  Launch* l = static_cast<Launch*>(p);
  void (*fn)(void*) = l->fn;
  void* arg = l->arg;
  pthread_mutex_lock(&l->mu);
  l->started = true;
  pthread_cond_signal(&l->cond);
  pthread_mutex_unlock(&l->mu);  // l belongs to the starter from here on
  fn(arg);
  return nullptr;
}
}  // namespace

// True means the thread has started, not that fn has finished. On false fn never runs, and
// whatever arg refers to stays with the caller.
bool StartDetachedThread(void (*fn)(void*), void* arg) {
  Launch l;
  l.fn = fn;
  l.arg = arg;
  pthread_t t;
  if (pthread_create(&t, nullptr, ThreadEntry, &l) != 0) return false;
  pthread_mutex_lock(&l.mu);
  while (!l.started) pthread_cond_wait(&l.cond, &l.mu);
  pthread_mutex_unlock(&l.mu);
  pthread_detach(t);
  pthread_mutex_destroy(&l.mu);
  pthread_cond_destroy(&l.cond);
  return true;
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t HardwareThreads() {
  // sysconf gives -1 on failure; callers then get 1, so the result can be used as a divisor or a
  // thread count.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  // Both factors are widened before the multiplication, so it is done in 64 bits. 0 means the size
  // is unknown.
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

std::string TempDirectory() {
  // The first variable that is set and not empty wins, in this order.
  for (const char* name : {"KVB_WQX_TMP", "TEMP", "TMPDIR"}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

bool RandomBytes(void* out, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted, hence the loop. After a
    // false return the buffer may be partly filled.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int64_t UnixTime() { return static_cast<int64_t>(time(nullptr)); }

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool LocalTimeText(const char* format, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const time_t now = time(nullptr);
  struct tm local;
  if (!format || !localtime_r(&now, &local)) return false;
  // strftime returns 0 when the text does not fit, and also when the result is empty, so both give
  // false.
  return strftime(out, size, format, &local) != 0;
}

const char* GetEnv(const char* name) { return getenv(name); }

}  // namespace tvr::platform
