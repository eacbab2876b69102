/*
 * Calls the service dispatch functions directly on in-memory streams and compares the status and
 * reply bytes with literal values. Each call gets fresh streams, so only the process-wide datatype
 * registry carries state from one test to the next. The listing test expects exactly 19 entries
 * there, so it has to run before the test that registers an IRI.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/plax_memory_io.h"
#include "tvr/datatypes.h"
#include "tvr/plax/services.h"

namespace tvr::plax {
namespace {

using testing::Bytes;
using testing::MemoryReader;
using testing::MemoryWriter;

struct Call {
  uint32_t status = 0;
  Bytes reply;
};

Call Dispatch(ServiceDispatch d, uint32_t op, const Bytes& request) {
  SR<Reader> r(new MemoryReader(request));
  SR<MemoryWriter> w(new MemoryWriter);
  Call c;
  {
    InputStream in(r.get());
    OutputStream out(w.get());
    ServiceStreams s{in, out};
    c.status = d(op, &s);
  }
  // Both streams are destroyed when the block above ends, so this copy includes whatever they
  // write up to then.
  c.reply = w->bytes;
  return c;
}


// Reads a service 6 op 2 reply.
void ReadList(const Bytes& reply, uint32_t& from, uint32_t& to, std::vector<Blob>& keys) {
  SR<Reader> r(new MemoryReader(reply));
  InputStream in(r.get());
  in.ReadVarint(from).ReadVarint(to).ReadBlobList(keys);
  // The reads are chained and checked once here. A failed ASSERT leaves only this helper, so the
  // calling test goes on.
  ASSERT_FALSE(in.Failed());
}

TEST(DatatypeService, ListsTheDatatypesFromEightOn) {
  // A fresh registry has 19 entries; this process adds none before.
  Call all = Dispatch(DispatchDatatypeService, 2, Bytes{0x00});
  EXPECT_EQ(all.status, 0u);
  uint32_t from = 0, to = 0;
  std::vector<Blob> keys;
  ReadList(all.reply, from, to, keys);
  EXPECT_EQ(from, 8u);
  EXPECT_EQ(to, 19u);
  // The upper bound is exclusive: 19 - 8 = 11 keys, with keys[10] standing for type 18. ASSERT
  // stops the test before a short list is indexed.
  ASSERT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys[0].str(), TVR_XSD "float");
  EXPECT_EQ(keys[10].str(), TVR_XSD "double");

  // A start past the end is no failure; it comes back unclamped.
  Call none = Dispatch(DispatchDatatypeService, 2, Bytes{0x64});
  EXPECT_EQ(none.reply, (Bytes{0x64, 0x13, 0x00}));  // 100, 19, empty list
}

TEST(DatatypeService, RegistersAnIriOnceAndNothingFromACutRequest) {
  const std::string iri = "http://example.org/service#new";
  Bytes request = testing::WrittenBytes([&](OutputStream& out) { out.WriteBlob(Blob(iri.c_str())); });
  uint32_t next = GetMaxRDFDataType();
  // Without its last three bytes the blob is shorter than its length prefix says, and the registry
  // must stay unchanged.
  Call cut = Dispatch(DispatchDatatypeService, 3, Bytes(request.begin(), request.end() - 3));
  EXPECT_EQ(cut.status, E_FAIL_STATUS);
  EXPECT_TRUE(cut.reply.empty());
  EXPECT_EQ(GetMaxRDFDataType(), next);

  Call first = Dispatch(DispatchDatatypeService, 3, request);
  Call again = Dispatch(DispatchDatatypeService, 3, request);
  EXPECT_EQ(first.status, 0u);
  ASSERT_EQ(first.reply.size(), 1u);
  // The new type takes the former maximum as its identifier, which fits one reply byte while it is
  // small.
  EXPECT_EQ(first.reply[0], next);
  EXPECT_EQ(again.reply, first.reply);
  EXPECT_EQ(GetMaxRDFDataType(), next + 1);

  Call unknown = Dispatch(DispatchDatatypeService, 4, Bytes{0x01});
  EXPECT_EQ(unknown.status, E_UNEXPECTED_STATUS);
  EXPECT_TRUE(unknown.reply.empty());
  EXPECT_EQ(Dispatch(DispatchDatatypeService, 2, Bytes{}).status, E_FAIL_STATUS);
}

TEST(Service3, ReadsEachRequestAndAnswersNotImplemented) {
  // A blob announcing five bytes but holding one gives E_FAIL_STATUS, so the request is parsed
  // before the not-implemented answer.
  struct Case {
    uint32_t op;
    Bytes request;
    uint32_t status;
    Bytes reply;
  } cases[] = {
      {0, {0x01, 0x01, 0x61, 0x00}, E_NOTIMPL_STATUS, {0x00}},
      {1, {}, E_NOTIMPL_STATUS, {}},
      {2, {0x01, 0x01, 0x61}, E_NOTIMPL_STATUS, {0x00}},
      {3, {}, E_NOTIMPL_STATUS, {0x00}},
      {4, {0x01, 0x00, 0x00}, E_NOTIMPL_STATUS, {0x00}},
      {7, {0x81, 0x2C}, E_NOTIMPL_STATUS, {}},
      {7, {}, E_FAIL_STATUS, {}},
      {2, {0x01, 0x05, 0x61}, E_FAIL_STATUS, {}},
      {10, {0x00}, E_UNEXPECTED_STATUS, {}},
  };
  for (const Case& c : cases) {
    Call r = Dispatch(DispatchService3, c.op, c.request);
    EXPECT_EQ(r.status, c.status) << c.op;
    EXPECT_EQ(r.reply, c.reply) << c.op;
  }
}

TEST(Receiver, DeclareServiceKeepsNothing) {
  EXPECT_FALSE(Receiver::DeclareService(6, DispatchDatatypeService, 4));
  // EXPECT_DEATH runs the call in a child process and looks for the argument's name in its error
  // output.
  EXPECT_DEATH(Receiver::DeclareService(0, DispatchDatatypeService, 4), "service_id");
  EXPECT_DEATH(Receiver::DeclareService(3, nullptr, 10), "dispatch");
}

}  // namespace
}  // namespace tvr::plax
