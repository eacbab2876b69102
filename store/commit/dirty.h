// Dirty log records and commit jobs (private to the store).
#pragma once

#include <atomic>
#include <cstdint>

#include "store/commit/journal.h"
#include "store/media/media.h"
#include "tvr/threading.h"

namespace tvr::store {

constexpr uint32_t LOGGING_CHUNK = 32;

// One record of the dirty log: 32 private chunk copies.
struct LogChunk {
  std::atomic<uint32_t> m_cRef{1};
  uint32_t count = 0;
  uint32_t chunk_size = 0;
  LogChunk* next = nullptr;
  uint8_t* data = nullptr;  // LOGGING_CHUNK x chunk_size bytes
  uint32_t page[LOGGING_CHUNK] = {};
  uint8_t flag[LOGGING_CHUNK] = {};

  static LogChunk* Create(uint32_t chunk_size);
  uint8_t* Slot(uint32_t s) const { return data + uint64_t{s} * chunk_size; }
  void AddRef() { m_cRef.fetch_add(1); }
  void Release();
  // Releases a whole list.
  static void FreeList(LogChunk* head);
};

// A commit job: a task run once, on its own thread or inline.
class CommitJob : public threading::FunctorBasic {
 public:
  enum : uint8_t { CREATED = 0, RUNNING = 1, DONE = 2, DROPPED = 3 };

  explicit CommitJob(Media& m) { ctx.m = &m; }
  void Run() override;
  void Drop();

  JournalContext ctx;
  LogChunk* log = nullptr;
  std::atomic<uint8_t> state{CREATED};
  uint8_t success = 0;
  uint32_t commit_number = 0;
};

}  // namespace tvr::store
