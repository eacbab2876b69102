// Arbitrary bytes read as a plax file of chunks. Every chunk that reads is
// written again (local chunks through a new ExportChunk, in the order read)
// and must read back with the same triples. Run with -close_fd_mask=2 to
// silence the readers' corruption messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/bytes_io.h"
#include "tvr/plax/export_chunk.h"
#include "tvr/plax/import_chunk.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using tvr::fuzz::BytesReader;
using tvr::fuzz::BytesWriter;

// The chunk's triples as sorted texts: predicate, subject and object with
// their mapped types.
std::vector<std::string> Triples(const tvr::plax::ImportChunk& c) {
  auto term = [&](const tvr::Blob& b, uint32_t type) {
    return std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(b.data), b.data ? b.size : 0);
  };
  std::vector<std::string> out;
  for (size_t p = 0; p < c.Pairs().size(); ++p)
    for (uint32_t pair : c.Pairs()[p]) {
      const tvr::Blob& s = c.Nodes()[(pair & 0xFFFF) - 1];
      const tvr::Blob& o = c.Nodes()[(pair >> 16) - 1];
      out.push_back(term(c.Predicates()[p], c.Predicates()[p].type) + '\x01' + term(s, c.MapType(s.type)) + '\x01' +
                    term(o, c.MapType(o.type)));
    }
  std::sort(out.begin(), out.end());
  return out;
}

void CheckLocalRoundTrip(const tvr::plax::ImportChunk& a) {
  tvr::plax::ExportChunk e;
  for (size_t p = 0; p < a.Pairs().size(); ++p)
    for (uint32_t pair : a.Pairs()[p]) {
      tvr::Blob s = a.Nodes()[(pair & 0xFFFF) - 1], o = a.Nodes()[(pair >> 16) - 1], pr = a.Predicates()[p];
      s.type = a.MapType(s.type);
      o.type = a.MapType(o.type);
      Check(e.Add(s, pr, o) != 0);
    }
  tvr::SR<BytesWriter> w(new BytesWriter);
  {
    tvr::plax::OutputStream out(w.get());
    Check(e.Write(out));
  }
  tvr::SR<tvr::Reader> r(new BytesReader(w->bytes.data(), w->bytes.size()));
  tvr::plax::InputStream in(r.get());
  tvr::plax::ImportChunk b;
  Check(b.Read(in));
  Check(b.TripleCount() == a.TripleCount());
  Check(Triples(b) == Triples(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvr::SR<tvr::Reader> r(new BytesReader(data, size));
  tvr::plax::InputStream in(r.get());
  for (int i = 0; i < 64 && !r->Eof(); ++i) {
    tvr::plax::ImportChunk c;
    if (!c.Read(in)) {
      Check(c.TripleCount() == 0 && c.Pairs().empty() && c.Batches().empty());
      break;
    }
    if (c.IsLocal()) CheckLocalRoundTrip(c);
    if (c.IsResolved())
      for (const auto& b : c.Batches()) Check(b->pairs.size() == b->isNew.size());
  }
  return 0;
}
