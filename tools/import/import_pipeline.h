// The reading pipeline of one input file: a reader task parses N-Triples
// lines into records, an inserter task hands them to a sink. The "import"
// command's sink builds a graph; the plax converter's writes chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/import/import_options.h"
#include "tools/ntriples_term.h"
#include "tvr/io.h"
#include "tvr/queue.h"
#include "tvr/threading.h"

namespace tvr {
class RefBlock;
}

namespace tvr::tools {

// One parsed line. A term without data is broken (the term reader could not
// read it, or the line was longer than the buffer); the others' bytes live
// as long as the record: in the block the record was made in, or owned.
struct ParsedRecord final : threading::QueueBaseList::BaseNode {
  uint64_t line = 0;  // physical line number, the first is 1
  TermSlot terms[3];  // subject, predicate, object
  RefBlock* block = nullptr;  // counted; null for a record made with new
  void Destroy(bool) override { Free(this); }
  // Ends the record and lets go of its block (the last record frees it).
  static void Free(ParsedRecord* record);
  ~ParsedRecord() = default;
};

class ImportPipeline;

class ImportSink {
 public:
  virtual const char* Name() = 0;
  // Prepares the target; false stops the file (no summary).
  virtual bool Open(ImportPipeline* pipeline) = 0;
  // One record; false makes the inserter report the line as corrupted.
  virtual bool Consume(ImportPipeline* pipeline, ParsedRecord& record) = 0;
  virtual void Summary(ImportPipeline* pipeline) = 0;
  virtual ~ImportSink() = default;
};

// Shared by the command's thread and the two tasks of one file; the last
// Release frees it.
class ImportPipeline {
 public:
  ImportPipeline(const std::string& display_name, Reader* reader, ImportOptions& options, ImportSink& sink);
  ImportPipeline(const ImportPipeline&) = delete;
  ImportPipeline& operator=(const ImportPipeline&) = delete;

  void AddRef() { m_refs.fetch_add(1); }
  void Release() {
    if (m_refs.fetch_sub(1) == 1) delete this;
  }

  // Starts both tasks and waits until both have ended. false when a task
  // could not be started.
  bool Run();

  const std::string& DisplayName() const { return m_name; }
  ImportOptions& Options() { return m_options; }
  ImportSink& Sink() { return m_sink; }
  // The input ended on a read error or a damaged stream, not at its end.
  bool InputFailed() const { return m_input_failed.load(); }
  // Asks the reader to stop at its next line (the sink cannot take more);
  // the inserter still drains what was queued.
  void RequestStop() { m_stop.store(true); }
  // Lines read, blank and comment lines included.
  uint64_t LinesRead() const { return m_lines.load(); }

 private:
  class ReaderTask;
  class InserterTask;
  ~ImportPipeline();

  void ReadLines();
  void InsertRecords();
  void TaskEnded();

  std::atomic<uint32_t> m_refs{1};
  std::string m_name;
  Reader* m_reader;  // counted
  ImportOptions& m_options;
  ImportSink& m_sink;
  threading::QueueBaseList m_queue{10240};
  // Records put and taken: the queue's depth, for the reader's pacing.
  std::atomic<uint64_t> m_put{0}, m_taken{0};
  std::atomic<bool> m_stop{false};  // the inserter gave up: the reader ends
  std::atomic<bool> m_input_failed{false};
  std::atomic<uint64_t> m_lines{0};

  threading::mutex m_lock;
  threading::condition_variable m_cv;
  uint32_t m_ended = 0;  // tasks that ended, under m_lock
  threading::mutex m_start_lock;
  threading::condition_variable m_start_cv;
  bool m_started = false;  // under m_start_lock
};

// Opens one input: "--" is the standard input ("<stdin>"), a name containing
// ".gz" is inflated, anything else is a file. Null when it cannot be opened.
Reader* OpenImportInput(const std::string& name, std::string& display_name);

}  // namespace tvr::tools
