// Arbitrary input read as an N-Triples file by the import pipeline into a
// volatile graph: line cutting (with a small line buffer, so long lines are
// met), the term reader, the key rewrite and the graph's adds. Run with
// -close_fd_mask=3 to silence the progress and summary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/import/graph_building_sink.h"
#include "tools/import/import_options.h"
#include "tools/import/import_pipeline.h"
#include "tvr/io.h"

namespace {

// The input as a stream, handed out in pieces of uneven size so that lines
// cross the reads.
class MemoryReader final : public tvr::Reader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  char* GetLine(char* buffer, int64_t size) override {
    if (size <= 0 || m_pos >= m_size) return nullptr;
    int64_t n = 0;
    while (n + 1 < size && m_pos < m_size) {
      char c = static_cast<char>(m_data[m_pos++]);
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
    return buffer;
  }
  uint64_t Read(uint8_t* buffer, uint64_t size) override {
    uint64_t n = std::min<uint64_t>(size, m_size - m_pos);
    if (n) std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return n == size ? 1 : 0;
  }
  bool Eof() override { return m_pos >= m_size; }
  uint64_t ReadSome(uint8_t* buffer, uint64_t size) override {
    uint64_t n = std::min<uint64_t>({size, m_size - m_pos, 1 + (m_reads++ * 37) % 211});
    if (n) std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return n;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  uint64_t m_reads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvr::tools::ImportOptions options;
  options.store_path = ".";  // a volatile graph
  options.BUFLEN = 512;
  tvr::tools::RdfGraphBuildingSink sink;
  auto* reader = new MemoryReader(data, size);
  reader->AddRef();
  auto* pipeline = new tvr::tools::ImportPipeline("<fuzz>", reader, options, sink);
  if (!pipeline->Run()) std::abort();
  pipeline->Release();
  reader->Release();
  if (!sink.Opened()) std::abort();
  // Every line is at most one triple.
  uint64_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (sink.Triples() + sink.ParsingFailures() > lines) std::abort();
  return 0;
}
