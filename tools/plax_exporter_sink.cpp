#include "tools/plax_exporter_sink.h"

#include "base/platform/platform.h"

namespace tvr::tools {

namespace {

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// The converter stores every term as it was read: no value codec, so that a
// term comes back from an import exactly as it went in.
DstExporterSink::DstExporterSink(Writer* writer) : m_chunk(new plax::ExportChunk(nullptr)), m_writer(writer) {
  m_writer->AddRef();
}

DstExporterSink::~DstExporterSink() { m_writer->Release(); }

bool DstExporterSink::Open(ImportPipeline* pipeline) {
  m_count = 0;
  pipeline->Options().report << std::string(50, '=') << " Average (Mt/s)" << endl;
  m_start_ns = platform::MonotonicNs();
  return true;
}

void DstExporterSink::Flush() {
  if (!m_write_failed) {
    plax::OutputStream out(m_writer);
    if (!m_chunk->Write(out) || m_writer->Flush() != 0) m_write_failed = true;
  }
  m_count += m_chunk->TripleCount();
  m_chunk.reset(new plax::ExportChunk(nullptr));
}

bool DstExporterSink::Consume(ImportPipeline*, ParsedRecord& record) {
  TermSlot* t = record.terms;
  if (!t[0].blob.data || !t[1].blob.data || !t[2].blob.data) return true;
  uint32_t n = m_chunk->Add(t[0].blob, t[1].blob, t[2].blob);
  if (n == 0) {
    // A chunk whose dictionaries are full: the triple opens the next one.
    Flush();
    n = m_chunk->Add(t[0].blob, t[1].blob, t[2].blob);
  }
  if (n < kChunkTriples) return true;
  Flush();
  if (m_count % 1000000 == 0) m_report << "." << flush;
  if (m_count % 50000000 == 0) {
    double s = Seconds(platform::MonotonicNs() - m_start_ns);
    m_report << " " << (s > 0 ? static_cast<double>(m_count) / s / 1e6 : 0.0) << endl;
  }
  return true;
}

void DstExporterSink::Summary(ImportPipeline*) {
  Flush();
  double s = Seconds(platform::MonotonicNs() - m_start_ns);
  m_report << endl << static_cast<unsigned long long>(m_count) << " triples processed in " << s << "s" << endl;
  if (s != 0) m_report << "Average" << static_cast<double>(m_count) / s / 1e6 << "Mt/s" << endl;
}

}  // namespace tvr::tools
