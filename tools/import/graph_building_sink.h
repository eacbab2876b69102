// The sink of the "import" command: loads the records into a graph (or, in
// check mode, counts the triples the graph does not hold), reports progress
// every 100,000 triples and prints the summary of the file.
#pragma once

#include <cstdint>

#include "tools/import/import_pipeline.h"
#include "tvr/igraph.h"
#include "tvr/report.h"

namespace tvr::tools {

class RdfGraphBuildingSink : public ImportSink {
 public:
  RdfGraphBuildingSink() = default;
  ~RdfGraphBuildingSink() override;
  RdfGraphBuildingSink(const RdfGraphBuildingSink&) = delete;
  RdfGraphBuildingSink& operator=(const RdfGraphBuildingSink&) = delete;

  const char* Name() override { return " RDF graph building"; }
  bool Open(ImportPipeline* pipeline) override;
  bool Consume(ImportPipeline* pipeline, ParsedRecord& record) override;
  void Summary(ImportPipeline* pipeline) override;
  // After the pipeline: closes the graph (its store), checks that the store
  // holds what the graph held, and prints the summary's last line (where
  // the graph went). Nothing when the sink never opened its graph.
  void Finish(const ImportOptions& options);

  uint64_t Mismatches() const { return m_mismatches; }
  uint64_t Triples() const { return m_triples; }
  uint32_t ParsingFailures() const { return m_parsing_failures; }
  // False when the store could not be opened or created (the file was
  // skipped).
  bool Opened() const { return m_opened; }
  // Adds the graph refused (a full store, a bound reached), known after the
  // summary's steady step.
  uint64_t Refused() const { return m_refused + m_not_added; }
  // Store commits that failed (nothing they carried is durable), known
  // after the summary.
  uint64_t FailedCommits() const { return m_failed_commits; }

 private:
  void Progress(ImportPipeline* pipeline);

  Report m_report{stdout};
  uint64_t m_triples = 0;
  uint32_t m_parsing_failures = 0;
  uint64_t m_term_bytes = 0;
  uint64_t m_bytes_since_report = 0;
  uint64_t m_mismatches = 0;
  uint32_t m_target_kind = 0;  // 0 volatile graph, 1 existing store, 2 new store
  uint64_t m_first_ns = 0, m_last_report_ns = 0;
  IGraph* m_graph = nullptr;  // one reference, released with the sink
  uint32_t m_flags = 0;
  bool m_check = false;
  uint64_t m_refused = 0;
  uint64_t m_failed_commits = 0;
  // The store was found full: the rest of the file is counted, not added.
  bool m_store_full = false;
  uint64_t m_not_added = 0;
  uint32_t m_since_refusal_check = 0;
  // Left by Summary for Finish.
  bool m_summarised = false;
  bool m_opened = false;
  bool m_incomplete = false;
  uint64_t m_expected_size = 0;
  // Triples whose literal names a datatype the process registry refused.
  uint64_t m_datatype_refused = 0;
  // Refused synchronous adds (Add_async answered false for a new triple is
  // "already there"; a refusal comes from the graph's failure count).
  uint64_t m_refused_before = 0;
};

}  // namespace tvr::tools
