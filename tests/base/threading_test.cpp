#include "tvr/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tvr/bootstrap.h"

namespace {

using namespace tvr::threading;

// Shared between a task and the test; outlives both.
struct Probe {
  mutex m;
  condition_variable cv;
  bool release = false;  // lets the task finish
  bool ran = false;
  std::atomic<int> deleted{0};
  std::atomic<bool> started_on_other_thread{false};
  std::thread::id creator = std::this_thread::get_id();
};

class Task : public FunctorBasic {
 public:
  explicit Task(Probe* p) : m_p(p) {}
  ~Task() override { m_p->deleted.fetch_add(1); }
  void Run() override {
    m_p->started_on_other_thread = std::this_thread::get_id() != m_p->creator;
    unique_lock<mutex> lock(m_p->m);
    while (!m_p->release) m_p->cv.wait(lock);
    m_p->ran = true;
    m_p->cv.notify_all();
  }

 private:
  Probe* m_p;
};

// Waits up to ~10 s for the task to report; the timed wait never fails the
// test by itself, it only bounds a hang.
bool WaitRan(Probe& p) {
  unique_lock<mutex> lock(p.m);
  for (int i = 0; i < 1000 && !p.ran; ++i) p.cv._wait_for(lock, 10'000'000);
  return p.ran;
}

TEST(Pool, StateStartsAtZeroAndShutdownOnlyLeavesRunning) {
  // Each test runs in its own process under CTest; run alone this is the
  // process's first use of the pool.
  if (pool::State() != pool::NOT_STARTED) GTEST_SKIP() << "pool already used in this process";
  pool::Shutdown();
  EXPECT_EQ(pool::State(), pool::NOT_STARTED);
  EXPECT_EQ(pool::AddTask(nullptr), 0u);
  EXPECT_EQ(pool::State(), pool::RUNNING);
  pool::Shutdown();
  EXPECT_EQ(pool::State(), pool::SHUTDOWN);
  pool::AddTask(nullptr);
  EXPECT_EQ(pool::State(), pool::RUNNING);
  // The library's own hook acts on the stop event.
  tvr::bootstrap::Entry::Notify(tvr::bootstrap::EVENT_START);
  EXPECT_EQ(pool::State(), pool::RUNNING);
  tvr::bootstrap::Entry::Notify(tvr::bootstrap::EVENT_STOP);
  EXPECT_EQ(pool::State(), pool::SHUTDOWN);
  EXPECT_EQ(pool::BootstrapHook(tvr::bootstrap::EVENT_EXIT), 0u);
}

TEST(Pool, TaskOutlivesItsCreatorsReferenceOnADetachedThread) {
  Probe p;
  Task* t = new Task(&p);
  t->AddRef();  // the creator's reference
  EXPECT_EQ(pool::AddMoreTask(t, 7), 0u);
  // AddTask returned after the thread started; the task is blocked in Run
  // and the launcher's reference keeps it alive after ours goes.
  EXPECT_EQ(t->Release(), 1u);
  EXPECT_EQ(p.deleted.load(), 0);
  {
    unique_lock<mutex> lock(p.m);
    p.release = true;
    p.cv.notify_all();
  }
  ASSERT_TRUE(WaitRan(p));
  // The thread's Release follows Run; it deletes the task.
  for (int i = 0; i < 1000 && p.deleted.load() == 0; ++i) sleep_for(1'000'000);
  EXPECT_EQ(p.deleted.load(), 1);
  EXPECT_TRUE(p.started_on_other_thread.load());
}

TEST(Pool, ManyTasksAllRunAndAreFreed) {
  struct Count : FunctorBasic {
    std::atomic<int>* runs;
    explicit Count(std::atomic<int>* r) : runs(r) {}
    void Run() override { runs->fetch_add(1); }
  };
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) pool::AddTask(new Count(&runs));
  for (int i = 0; i < 5000 && runs.load() < 50; ++i) sleep_for(1'000'000);
  EXPECT_EQ(runs.load(), 50);
}

// Tasks that stay blocked until the process ends, so that every thread
// started keeps its stack.
std::atomic<int> g_blockedDeleted{0};
struct Blocked : FunctorBasic {
  ~Blocked() override { g_blockedDeleted.fetch_add(1); }
  void Run() override {
    for (;;) sleep_for(1'000'000'000);
  }
};

// Re-run by the test below under a small address-space limit, where thread
// stacks soon cannot be mapped: the task whose thread does not start is
// handed back and deleted, and the failure is reported.
void StartUntilAThreadCannotStart() {
  for (int i = 0; i < 100000; ++i) {
    Blocked* t = new Blocked();
    t->AddRef();  // the creator's reference
    if (pool::AddTask(t) != 0) {
      EXPECT_EQ(t->RefCount(), 1u);  // only ours is left
      EXPECT_EQ(g_blockedDeleted.load(), 0);
      t->Release();
      EXPECT_EQ(g_blockedDeleted.load(), 1);
      std::printf("-- thread %d could not start\n", i);
      return;
    }
    t->Release();
  }
  ADD_FAILURE() << "every thread started";
}

TEST(Pool, ATaskWhoseThreadCannotStartIsHandedBack) {
  if (std::getenv("TVR_TEST_POOL_LIMITED")) {
    StartUntilAThreadCannotStart();
    std::fflush(stdout);
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);  // blocked threads stay
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
#else
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string line = "ulimit -v 300000 && TVR_TEST_POOL_LIMITED=1 exec '" + self +
                           "' --gtest_filter=Pool.ATaskWhoseThreadCannotStartIsHandedBack";
  EXPECT_EQ(std::system(line.c_str()), 0);
#endif
}

TEST(ConditionVariable, TimedWaitsRoundToWholeMillisecondsWithAMinimumOfOne) {
  mutex m;
  condition_variable cv;
  unique_lock<mutex> lock(m);
  struct Case {
    long long ns;
    long long at_least_us;
  } cases[] = {{1, 1000}, {999'999, 1000}, {2'500'000, 2000}, {20'000'000, 20000}};
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cv._wait_for(lock, c.ns), cv_status::timeout) << c.ns;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(us, c.at_least_us - 100) << c.ns;  // lower bound only: no timing goals
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_EQ(static_cast<int>(cv_status::no_timeout), 1);
  EXPECT_EQ(static_cast<int>(cv_status::timeout), 0);
}

TEST(ConditionVariable, WakeUpReportsNoTimeoutAndTheLockIsHeldAgain) {
  mutex m;
  condition_variable cv;
  bool flag = false;
  std::thread t([&] {
    sleep_for(5'000'000);
    unique_lock<mutex> lock(m);
    flag = true;
    cond_signal(&cv);
  });
  unique_lock<mutex> lock(m);
  cv_status s = cv_status::no_timeout;
  while (!flag) s = cv._wait_for(lock, 10'000'000'000LL);
  EXPECT_EQ(s, cv_status::no_timeout);
  EXPECT_FALSE(m.try_lock());  // still ours
  lock.unlock();
  t.join();
  EXPECT_EQ(cond_signal(nullptr), 0);
  EXPECT_EQ(cond_broadcast(nullptr), 0);
  EXPECT_EQ(cond_init(&cv, nullptr), 0);
  EXPECT_EQ(cond_broadcast(&cv), 0);  // nobody waits
  EXPECT_EQ(cond_destroy(nullptr), 0);
  EXPECT_EQ(yield(), 0);
}

TEST(Locks, SharedLockersCoexistAndExcludeTheWriter) {
  mutex m;
  {
    shared_lock<mutex> a(m);
    shared_lock<mutex> b_guard(m, std::defer_lock);
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    EXPECT_FALSE(m.try_lock());
    EXPECT_FALSE(b_guard.owns_lock());
  }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  {
    unique_lock<mutex> u(m);
    EXPECT_FALSE(m.try_lock_shared());
  }
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

}  // namespace

namespace {

// A wait longer than 2^32 ms must not wrap round to a short one: it ends only
// by the wake-up. A negative one waits the minimum and times out.
TEST(ConditionVariable, OverlongAndNegativeDurations) {
  mutex m;
  condition_variable cv;
  bool flag = false;
  std::thread t([&] {
    sleep_for(30'000'000);
    unique_lock<mutex> lock(m);
    flag = true;
    cond_broadcast(&cv);
  });
  unique_lock<mutex> lock(m);
  const long long overlong = (1LL << 32) * 1'000'000 + 1'000'000;  // would wrap to 1 ms
  cv_status s = cv_status::no_timeout;
  while (!flag && s == cv_status::no_timeout) s = cv._wait_for(lock, overlong);
  EXPECT_EQ(s, cv_status::no_timeout);
  EXPECT_TRUE(flag);
  lock.unlock();
  t.join();

  lock.lock();
  EXPECT_EQ(cv._wait_for(lock, -5'000'000), cv_status::timeout);
  sleep_for(-5'000'000);  // only yields
}

}  // namespace
