#include "tools/plax_exporter_sink.h"

#include "base/platform/platform.h"

namespace tvr::tools {

namespace {

double Seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Counts the bytes a writer accepted, so that the sink knows where its last
// whole chunk ends.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer* inner) : m_inner(inner) {}
  uint64_t Write(const uint8_t* buffer, uint64_t size) override {
    uint64_t r = m_inner->Write(buffer, size);
    if (r != 0) m_bytes += size;
    return r;
  }
  int Flush() override { return m_inner->Flush(); }
  uint64_t m_bytes = 0;

 private:
  Writer* m_inner;  // not counted: the sink holds it
};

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
    CountingWriter counting(m_writer);
    counting.AddRef();  // the stream's reference must not delete it
    {
      plax::OutputStream out(&counting);
      if (!m_chunk->Write(out) || m_writer->Flush() != 0) m_write_failed = true;
    }
    if (!m_write_failed) m_whole_bytes += counting.m_bytes;
  }
  m_count += m_chunk->TripleCount();
  m_chunk.reset(new plax::ExportChunk(nullptr));
}

bool DstExporterSink::Consume(ImportPipeline*, ParsedRecord& record) {
  TermSlot* t = record.terms;
  if (!t[0].blob.data || !t[1].blob.data || !t[2].blob.data) {
    ++m_dropped;
    return true;
  }
  uint32_t n = m_chunk->Add(t[0].blob, t[1].blob, t[2].blob);
  if (n == 0) {
    // A chunk whose dictionaries are full: the triple opens the next one.
    Flush();
    n = m_chunk->Add(t[0].blob, t[1].blob, t[2].blob);
    if (n == 0) {
      ++m_dropped;
      return true;
    }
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
  if (m_dropped != 0)
    m_report << static_cast<unsigned long long>(m_dropped) << " lines dropped (a term that could not be read, or was refused)" << endl;
  if (s != 0) m_report << "Average" << static_cast<double>(m_count) / s / 1e6 << "Mt/s" << endl;
}

}  // namespace tvr::tools
