// partitioning::Settings: the process-wide ingestion queues and their
// workers. Two families of N queues (N = 2 x hardware threads), one worker
// task per queue: dictionary workers resolve the subject and object of
// queued adds; matrix-setter workers apply resolved adds to the matrix of
// their predicate (queue p % N). Every graph's Partitions feeds them in
// chains; the queues start with the first asynchronous add of any graph and
// stop at the stop event ("tvr_core_partitioning").
//
// Stopping: the dictionary family first (its workers drain their queues and
// end), then the matrix family, so that nothing a dictionary worker hands on
// meets a stopped queue. An item refused by a stopped queue is destroyed,
// counted done and counted refused by its graph; the number destroyed is
// printed. Start after a stop builds the queues anew.
//
// Lock: the settings' lock is taken shared around every put (with the state
// checked under it) and exclusively to change the state; it is never held
// while waiting for workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/ingestion/queued_triple.h"
#include "tvr/queue.h"
#include "tvr/threading.h"

namespace tvr::partitioning {

class Settings {
 public:
  // Lives until the process ends (never destroyed: queues and workers may
  // outlive static destruction).
  static Settings& single();

  // The partition count, computed once per process.
  uint32_t N();

  // Starts the queues when they are down; false while they are stopping.
  bool Start();
  // The hook's work; nothing when down.
  void Stop();
  bool Running() const { return m_state.load() == RUNNING; }

  // Puts a chain (head..tail, count items of one graph) on a queue. False
  // when the queue does not take it (stopped): the chain stays with the
  // caller.
  bool PutDictionary(uint32_t queue, QueuedTriple* head, QueuedTriple* tail);
  bool PutMatrix(uint32_t queue, QueuedTriple* head, QueuedTriple* tail);

  // The registry of live Partitions, whose chains an idle worker flushes.
  void Register(Partitions* p);
  void Unregister(Partitions* p);
  void FlushAll();

  uint32_t DictionaryBatch() const { return m_dictBatch; }
  uint32_t MatrixBatch() const { return m_matrixBatch; }

  // Worker bodies (ingestion_workers.cpp).
  void RunDictionaryWorker(uint32_t i, threading::QueueBaseList* queue);
  void RunMatrixWorker(uint32_t i, threading::QueueBaseList* queue);

 private:
  enum : uint32_t { DOWN = 0, RUNNING = 1, STOPPING_DICTIONARY = 2, STOPPING_MATRIX = 3 };
  class Worker;

  Settings() = default;
  bool Put(std::vector<threading::QueueBaseList*>& family, uint32_t lowest_state_ok, uint32_t queue,
           QueuedTriple* head, QueuedTriple* tail);
  void WorkerEnded(bool dictionary);
  // Waits until every worker of a family has ended.
  void Join(std::atomic<uint32_t>& running);

  threading::mutex m_lock;
  std::atomic<uint32_t> m_state{DOWN};
  uint32_t m_n = 0;
  uint32_t m_dictLimit = 0x20000, m_dictBatch = 0x20000;
  uint32_t m_matrixLimit = 0x20000, m_matrixBatch = 0x20000;
  std::vector<threading::QueueBaseList*> m_dict;
  std::vector<threading::QueueBaseList*> m_matrix;
  std::vector<std::string> m_names;
  std::atomic<uint32_t> m_dictRunning{0};
  std::atomic<uint32_t> m_matrixRunning{0};

  threading::mutex m_registryLock;
  std::vector<Partitions*> m_live;
};

}  // namespace tvr::partitioning
