// Arbitrary bytes read as plax primitives: the first byte picks the order of
// operations, the rest is the stream. What was read, written out again,
// must read back as the same values. Run with -close_fd_mask=2 to silence the stream's
// corruption messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/bytes_io.h"
#include "tvr/plax/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using tvr::fuzz::BytesReader;
using tvr::fuzz::BytesWriter;

// Runs the plan over `in`, writing what it read to `out` (when given), and
// returns a trace of the values read.
std::vector<uint64_t> Run(uint8_t plan, tvr::plax::InputStream& in, tvr::plax::OutputStream* out) {
  std::vector<uint64_t> trace;
  auto trace_blob = [&](const tvr::Blob& b) {
    Check(b.size <= tvr::plax::MAX_BLOB_SIZE);
    Check(b.owned && b.data != nullptr);
    trace.push_back(b.type);
    trace.push_back(b.size);
    trace.push_back(b.hash());
  };
  for (int op = 0; op < 256; ++op) {
    switch ((plan >> ((op % 4) * 2)) & 3) {
      case 0: {
        uint64_t v = 0;
        in.ReadVarint64(v);
        Check(v <= tvr::plax::MAX_VARINT);
        if (in.Failed()) return trace;
        trace.push_back(v);
        if (out) out->WriteVarint(v);
        break;
      }
      case 1: {
        uint8_t t = 0;
        in.ReadTag(t);
        if (in.Failed()) return trace;
        trace.push_back(t);
        if (out) out->WriteTag(t);
        break;
      }
      case 2: {
        tvr::Blob b;
        in.ReadBlob(b);
        if (in.Failed()) {
          Check(b.size == 0);
          return trace;
        }
        trace_blob(b);
        if (out) out->WriteBlob(b);
        break;
      }
      case 3: {
        std::vector<tvr::Blob> list;
        in >> list;
        if (in.Failed()) {
          Check(list.empty());
          return trace;
        }
        trace.push_back(list.size());
        for (const tvr::Blob& b : list) trace_blob(b);
        if (out) *out << list;
        break;
      }
    }
    if (out) Check(!out->Failed());
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t plan = data[0];
  auto* reader = new BytesReader(data + 1, size - 1);
  auto* writer = new BytesWriter;
  reader->AddRef();
  writer->AddRef();
  {
    tvr::plax::InputStream in(reader);
    tvr::plax::OutputStream out(writer);
    std::vector<uint64_t> first = Run(plan, in, &out);
    Check(reader->pos() <= size - 1);
    // What was written (in shortest forms) reads back as the same values.
    auto* again = new BytesReader(writer->bytes.data(), writer->bytes.size());
    tvr::plax::InputStream in2(again);
    std::vector<uint64_t> second = Run(plan, in2, nullptr);
    Check(first == second);
  }
  reader->Release();
  writer->Release();
  return 0;
}
