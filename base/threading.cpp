#include "tvr/threading.h"

#include <climits>

#include "base/platform/platform.h"
#include "tvr/bootstrap.h"
#include "tvr/result.h"

namespace tvr::threading {

namespace pool {
namespace {

// Informative only and carries no synchronisation; relaxed atomics keep the
// unsynchronised reads and writes well defined.
std::atomic<uint32_t>& StateWord() {
  static std::atomic<uint32_t> state{NOT_STARTED};
  return state;
}

void ThreadMain(void* arg) {
  Functor* task = static_cast<Functor*>(arg);
  task->Run();
  task->Release();
}

bootstrap::Entry s_entry("tvr_base_pool", BootstrapHook);

}  // namespace
}  // namespace pool

namespace {

// Whole milliseconds. A negative duration counts as 0; one too long for the
// platform's 32-bit wait waits as long as it can instead of wrapping round
// to a short wait (or a negative one to a 49-day one).
uint32_t NsToMs(long long ns) {
  if (ns <= 0) return 0;
  const long long ms = ns / 1000000;
  return ms > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

namespace pool {

uint32_t State() { return StateWord().load(std::memory_order_relaxed); }

uint64_t AddTask(Functor* task) {
  StateWord().store(RUNNING, std::memory_order_relaxed);
  if (!task) return 0;
  task->AddRef();
  if (!platform::StartDetachedThread(ThreadMain, task)) {
    // Nobody will run the task: give back the reference the thread would
    // have released.
    task->Release();
    return static_cast<uint32_t>(E_FAIL);
  }
  return 0;
}

uint64_t AddMoreTask(Functor* task, unsigned) { return AddTask(task); }

void Shutdown() {
  uint32_t running = RUNNING;
  StateWord().compare_exchange_strong(running, SHUTDOWN, std::memory_order_relaxed);
}

void Init(unsigned) {}

unsigned BootstrapHook(unsigned event) {
  if (event == bootstrap::EVENT_STOP || event == bootstrap::EVENT_EXIT) Shutdown();
  return 0;
}

}  // namespace pool

cv_status condition_variable::_wait_for(unique_lock<mutex>& lock, long long ns) {
  uint32_t ms = NsToMs(ns);
  if (ms == 0) ms = 1;
  platform::WaitResult r = m_cv.WaitFor(lock.mutex()->native(), ms);
  return r == platform::WaitResult::Woken ? cv_status::no_timeout : cv_status::timeout;
}

void condition_variable::wait(unique_lock<mutex>& lock) { m_cv.Wait(lock.mutex()->native()); }

int cond_init(condition_variable*, const void*) { return 0; }
int cond_destroy(condition_variable*) { return 0; }

int cond_signal(condition_variable* cv) {
  if (cv) cv->notify_one();
  return 0;
}

int cond_broadcast(condition_variable* cv) {
  if (cv) cv->notify_all();
  return 0;
}

void sleep_for(long long ns) { platform::SleepMs(NsToMs(ns)); }

int yield() {
  platform::SleepMs(0);
  return 0;
}

}  // namespace tvr::threading
