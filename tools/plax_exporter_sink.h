// The plax converter's sink: the import pipeline's records go into local
// chunks, one written every 10,000 triples, appended to the output writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/import/import_pipeline.h"
#include "tvr/io.h"
#include "tvr/plax/export_chunk.h"
#include "tvr/report.h"

namespace tvr::tools {

class DstExporterSink : public ImportSink {
 public:
  static constexpr uint32_t kChunkTriples = 10000;

  // Takes a reference on the writer (which must not be null).
  explicit DstExporterSink(Writer* writer);
  ~DstExporterSink() override;
  DstExporterSink(const DstExporterSink&) = delete;
  DstExporterSink& operator=(const DstExporterSink&) = delete;

  const char* Name() override { return " DST exporter"; }
  bool Open(ImportPipeline* pipeline) override;
  bool Consume(ImportPipeline* pipeline, ParsedRecord& record) override;
  void Summary(ImportPipeline* pipeline) override;

  uint64_t Triples() const { return m_count; }
  // Lines that reached the sink and are not in the output (a broken term).
  uint64_t Dropped() const { return m_dropped; }
  // A chunk could not be written: the output is incomplete.
  bool WriteFailed() const { return m_write_failed; }
  // Bytes of the chunks written whole (and flushed) by this sink.
  uint64_t WholeBytes() const { return m_whole_bytes; }

 private:
  void Flush();

  Report m_report{stdout};
  std::unique_ptr<plax::ExportChunk> m_chunk;
  Writer* m_writer;  // counted
  uint64_t m_start_ns = 0;
  uint64_t m_count = 0;  // triples in the chunks written
  uint64_t m_dropped = 0;
  bool m_write_failed = false;
  uint64_t m_whole_bytes = 0;
};

}  // namespace tvr::tools
