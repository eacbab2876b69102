/*
 * Builds, feeds and shuts down the two families of ingestion queues. Start makes the queues and
 * hands the pool one Worker for each; Put appends chains to them; Stop closes the families one
 * after the other, waits for their workers and then frees the queues. The state and the queue
 * lists are guarded by m_lock, the list of live Partitions by m_registryLock.
 */
#include "core/ingestion/ingestion_queues.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/platform/platform.h"
#include "tvr/bootstrap.h"

namespace tvr::partitioning {

namespace {
constexpr uint32_t kQueueCapacity = 64;
}  // namespace

class Settings::Worker final : public threading::FunctorBasic {
 public:
  Worker(Settings* s, uint32_t i, threading::QueueBaseList* q, bool dictionary)
      : m_settings(s), m_index(i), m_queue(q), m_dictionary(dictionary) {}
  void Run() override {
    if (m_dictionary)
      m_settings->RunDictionaryWorker(m_index, m_queue);
    else
      m_settings->RunMatrixWorker(m_index, m_queue);
    // Must come last: once the count reaches 0, Stop goes on and deletes the queue this worker was
    // reading.
    m_settings->WorkerEnded(m_dictionary);
  }

 private:
  Settings* m_settings;
  uint32_t m_index;
  threading::QueueBaseList* m_queue;
  bool m_dictionary;
};

Settings& Settings::single() {
  static Settings* s = new Settings();
  return *s;
}

uint32_t Settings::N() {
  threading::unique_lock<threading::mutex> hold(m_lock);
  if (m_n == 0) {
    const uint32_t hw = platform::HardwareThreads();
    // With 8 hardware threads this gives 16 partitions; if the number is unknown, 1.
    m_n = hw ? 2 * hw : 1;
    if (platform::GetEnv("TVR_USE_BTREE")) {
      m_dictLimit = 0x8000;
      m_dictBatch = 0x100;
      m_matrixLimit = 0x8000;
      m_matrixBatch = 0x1000;
    }
  }
  return m_n;
}

bool Settings::Start() {
  // N takes m_lock itself, so it is asked before the lock is taken here.
  const uint32_t n = N();
  threading::unique_lock<threading::mutex> hold(m_lock);
  const uint32_t state = m_state.load();
  if (state == RUNNING) return true;
  if (state != DOWN) return false;
  m_names.clear();
  // All names are stored before any c_str is taken, because a growing vector could move the
  // strings. Matrix names fill the first n places and dictionary names the next n: with n = 4,
  // dictionary queue 1 uses m_names[5].
  for (uint32_t i = 0; i < n; ++i) m_names.push_back("<am-setter-queue>#" + std::to_string(i));
  for (uint32_t i = 0; i < n; ++i) m_names.push_back("<dict-queue>#" + std::to_string(i));
  for (uint32_t i = 0; i < n; ++i) {
    auto* mq = new threading::QueueBaseList(kQueueCapacity);
    mq->SetName(m_names[i].c_str());
    mq->Connect();
    m_matrix.push_back(mq);
    auto* dq = new threading::QueueBaseList(kQueueCapacity);
    dq->SetName(m_names[n + i].c_str());
    dq->Connect();
    m_dict.push_back(dq);
  }
  m_state.store(RUNNING);
  for (uint32_t i = 0; i < n; ++i) {
    // Counted before the hand-over, since the worker may end before AddMoreTask returns and would
    // then take the count below zero. A refused task is taken back off.
    m_matrixRunning.fetch_add(1);
    if (threading::pool::AddMoreTask(new Worker(this, i, m_matrix[i], false), 1) != 0) m_matrixRunning.fetch_sub(1);
  }
  for (uint32_t i = 0; i < n; ++i) {
    m_dictRunning.fetch_add(1);
    if (threading::pool::AddMoreTask(new Worker(this, i, m_dict[i], true), 1) != 0) m_dictRunning.fetch_sub(1);
  }
  return true;
}

void Settings::WorkerEnded(bool dictionary) {
  (dictionary ? m_dictRunning : m_matrixRunning).fetch_sub(1);
}

void Settings::Join(std::atomic<uint32_t>& running) {
  while (running.load() != 0) threading::sleep_for(1000000);
}

void Settings::Stop() {
  std::vector<threading::QueueBaseList*> dict, matrix;
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    // A second caller returns at once, without waiting for a stop already under way.
    if (m_state.load() != RUNNING) return;
    m_state.store(STOPPING_DICTIONARY);
    // The copies let the rest run without the lock. Dictionary workers need it shared in PutMatrix
    // while they drain, so holding it during Join would block them for good.
    dict = m_dict;
    matrix = m_matrix;
  }
  // A stopped queue still hands out what it holds: the workers drain it,
  // then end.
  for (auto* q : dict) q->Disconnect(0);
  Join(m_dictRunning);
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    // Set only after the dictionary workers have ended, since from here on PutMatrix refuses their
    // chains too.
    m_state.store(STOPPING_MATRIX);
  }
  for (auto* q : matrix) q->Disconnect(0);
  Join(m_matrixRunning);
  uint64_t destroyed = 0;
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    // Under the exclusive lock no Put is in progress, and later ones see DOWN, so the queues can
    // be deleted below without the lock.
    m_state.store(DOWN);
    m_dict.clear();
    m_matrix.clear();
  }
  // Nothing can put any more; whatever is left (none when the workers
  // drained) is destroyed and counted.
  for (auto* q : dict) {
    while (auto* node = q->_GetNoWait()) {
      node->Destroy(true);
      ++destroyed;
    }
    delete q;
  }
  for (auto* q : matrix) {
    while (auto* node = q->_GetNoWait()) {
      node->Destroy(true);
      ++destroyed;
    }
    delete q;
  }
  if (destroyed) std::fprintf(stderr, "-- ingestion stopped: %llu queued adds destroyed\n", (unsigned long long)destroyed);
}

bool Settings::Put(std::vector<threading::QueueBaseList*>& family, uint32_t highest_state_ok, uint32_t queue,
                   QueuedTriple* head, QueuedTriple* tail) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  const uint32_t state = m_state.load();
  // States grow as the stop proceeds, so one upper limit is enough, apart from DOWN, which is 0
  // and is tested by itself. In STOPPING_DICTIONARY (2) a dictionary put with limit 1 is refused,
  // while a matrix put with limit 2 still passes.
  if (state == DOWN || state > highest_state_ok || queue >= family.size()) return false;
  threading::QueueBaseList::BaseNode* h = head;
  threading::QueueBaseList::BaseNode* t = tail;
  return family[queue]->_PutMany(h, t) == 0;
}

bool Settings::PutDictionary(uint32_t queue, QueuedTriple* head, QueuedTriple* tail) {
  return Put(m_dict, RUNNING, queue, head, tail);
}

bool Settings::PutMatrix(uint32_t queue, QueuedTriple* head, QueuedTriple* tail) {
  return Put(m_matrix, STOPPING_DICTIONARY, queue, head, tail);
}

void Settings::Register(Partitions* p) {
  threading::unique_lock<threading::mutex> hold(m_registryLock);
  m_live.push_back(p);
}

void Settings::Unregister(Partitions* p) {
  threading::unique_lock<threading::mutex> hold(m_registryLock);
  m_live.erase(std::remove(m_live.begin(), m_live.end(), p), m_live.end());
}

void Settings::FlushAll() {
  // A Partitions unregisters before it is freed, so it stays valid here.
  threading::unique_lock<threading::mutex> hold(m_registryLock);
  // Flush runs with the registry lock held, so it must not register or unregister a Partitions.
  for (Partitions* p : m_live) p->Flush();
}

namespace {

unsigned PartitioningHook(unsigned event) {
  // Both events may arrive: the second finds the state no longer RUNNING and does nothing.
  if (event == bootstrap::EVENT_STOP || event == bootstrap::EVENT_EXIT) Settings::single().Stop();
  return 0;
}

struct PartitioningEntry {
  bootstrap::Entry entry{"tvr_core_partitioning", PartitioningHook};
  // The workers are pool tasks and Stop waits for them, so this entry is ordered against that of
  // the pool.
  PartitioningEntry() { entry.AddConstraint("tvr_base_pool"); }
} s_partitioning_entry;

}  // namespace

}  // namespace tvr::partitioning
