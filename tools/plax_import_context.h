// The plax importer's run: four tasks joined by three small queues
//   reader -> q0 -> dictionary stage -> q1 -> add stage -> q2 -> drain
// and a monitor on the command's thread that waits for the drain, makes the
// graphs steady, commits and reports each stage's time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tvr/igraph.h"
#include "tvr/io.h"
#include "tvr/plax/import_chunk.h"
#include "tvr/queue.h"
#include "tvr/report.h"
#include "tvr/threading.h"

namespace tvr::tools {

struct PlaxImportOptions {
  std::vector<std::string> configure;
  std::string plax_path;
  std::string store_path;
  std::string add_only_path;
  bool resolve = true;
  bool add = true;
  bool dict_store = false;
  uint64_t delta_commit = 500000;
};

// One chunk travelling through the queues.
struct ChunkNode final : threading::QueueBaseList::BaseNode {
  plax::ImportChunk chunk;
  void Destroy(bool) override { delete this; }
};

class PlaxImportContext {
 public:
  // Takes a reference on the reader. Check Ready() (and the message it
  // printed) before Run.
  PlaxImportContext(Reader* reader, const PlaxImportOptions& options);
  PlaxImportContext(const PlaxImportContext&) = delete;
  PlaxImportContext& operator=(const PlaxImportContext&) = delete;

  void AddRef() { m_refs.fetch_add(1); }
  void Release() {
    if (m_refs.fetch_sub(1) == 1) delete this;
  }

  // The graphs (and the add-only writer) are open.
  bool Ready() const { return m_ready; }
  // Starts the tasks and runs the monitor; the exit status: 0, or 2 after a
  // broken chunk, refused triples or a failed write.
  int Run();

  // ---- for the tasks ----
  void ReadChunks();
  // The two middle stages; stage 0 resolves, stage 1 adds.
  void RunStage(int stage);
  void Drain();

 private:
  ~PlaxImportContext();
  IGraph* OpenGraph(const std::string& path);
  void Resolve(plax::ImportChunk& chunk);
  void AddChunk(plax::ImportChunk& chunk);
  void ReportStageRate(const char* label, double seconds);
  void Commit();

  std::atomic<uint32_t> m_refs{1};
  threading::QueueBaseList m_queue[3]{threading::QueueBaseList(5), threading::QueueBaseList(5),
                                      threading::QueueBaseList(5)};
  IGraph* m_target = nullptr;      // counted
  IGraph* m_dictionary = nullptr;  // counted; the target itself without --dict-store
  std::atomic<uint64_t> m_drained{0};
  uint64_t m_next_commit = 0;  // add stage only
  Reader* m_reader;            // counted
  Writer* m_add_only = nullptr;  // counted
  threading::mutex m_done_lock;
  threading::condition_variable m_done_cv;
  bool m_done = false;
  threading::mutex m_start_lock;
  threading::condition_variable m_start_cv;
  bool m_start = false;
  uint64_t m_start_ns = 0;
  double m_stage_seconds[2] = {0, 0};  // "Dico", "Adder"
  Report m_report{stderr};
  PlaxImportOptions m_options;
  bool m_ready = false;
  std::atomic<bool> m_broken{false};
  std::atomic<bool> m_write_failed{false};
  std::atomic<uint64_t> m_refused{0};
  // Add stage only: the target was found full; later chunks are counted
  // as refused without being added.
  bool m_store_full = false;
  uint64_t m_skipped = 0;
};

}  // namespace tvr::tools
