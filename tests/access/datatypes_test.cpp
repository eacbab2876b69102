#include "tvr/datatypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tvr/node.h"
#include "tvr/report.h"

namespace tvr {
namespace {

// Every test in this executable runs in one process; the registry is shared,
// so tests that add IRIs use names of their own and compare relative counts.

TEST(Datatypes, FreshRegistryHasTheFixedRows) {
  EXPECT_EQ(GetMaxRDFDataType(), 19u);
  const char* rows[19] = {
      "-UNKNOWN-", "--URI--", "--BLANK--", "--VAR--", "--PLAIN--", "--TYPED--", "--RAW--", "--WILD--",
      TVR_XSD "float", TVR_XSD "string", TVR_XSD "decimal", TVR_XSD "date", TVR_XSD "integer",
      TVR_XSD "gYear", TVR_XSD "gMonthDay", TVR_XSD "dateTime", TVR_BSBM_USD, TVR_XSD "boolean",
      TVR_XSD "double"};
  for (uint32_t id = 0; id < 19; ++id) {
    EXPECT_STREQ(to_string(id), rows[id]) << id;
    EXPECT_EQ(as_blob(id).str(), rows[id]) << id;
    EXPECT_EQ(as_blob(id).type, 0u) << id;
    EXPECT_EQ(GetOrCreateRDFDataTypeFromURI(Blob(rows[id])), id) << id;
  }
  EXPECT_EQ(GetMaxRDFDataType(), 19u);  // lookups added nothing
  EXPECT_TRUE(std::string(TVR_BSBM_USD).ends_with("bsbm/v01/vocabulary/USD"));
  EXPECT_EQ(LiteralServices::hardcodes[16].Type, 16u);
}

TEST(Datatypes, KeyIncludesTheBlobType) {
  const uint32_t before = GetMaxRDFDataType();
  EXPECT_EQ(GetOrCreateRDFDataTypeFromURI(Blob(TVR_XSD "integer", 0)), 12u);
  const uint32_t as_uri = GetOrCreateRDFDataTypeFromURI(Blob(TVR_XSD "integer", 1));
  EXPECT_EQ(as_uri, before);
  EXPECT_EQ(as_blob(as_uri).type, 1u);
  EXPECT_EQ(GetOrCreateRDFDataTypeFromURI(Blob(TVR_XSD "integer", 1)), as_uri);
}

TEST(Datatypes, NewIriTakesTheNextIdOnce) {
  const uint32_t next = GetMaxRDFDataType();
  std::string iri = "http://example.org/dt#mine";
  EXPECT_EQ(GetOrCreateRDFDataTypeFromURI(Blob(iri.c_str())), next);
  EXPECT_EQ(GetMaxRDFDataType(), next + 1);
  iri[0] = 'X';  // the registry keeps its own copy
  EXPECT_STREQ(to_string(next), "http://example.org/dt#mine");
  EXPECT_TRUE(as_blob(next).owned);
  EXPECT_EQ(GetOrCreateRDFDataTypeFromURI(Blob("http://example.org/dt#mine")), next);
  EXPECT_EQ(GetMaxRDFDataType(), next + 1);
  // A prefix of a known IRI is another key.
  EXPECT_EQ(GetOrCreateRDFDataTypeFromURI(Blob("http://example.org/dt#min")), next + 1);
}

TEST(Datatypes, OutOfRangeIsTheInvalidEntry) {
  EXPECT_STREQ(to_string(100000), "tvr://InvalidType");
  EXPECT_STREQ(to_string(UINT32_MAX), "tvr://InvalidType");
  EXPECT_EQ(as_blob(100000).str(), "tvr://InvalidType");
  EXPECT_EQ(as_blob(100000).size, 17u);
  EXPECT_EQ(as_blob(100000).type, 0u);
  EXPECT_STREQ(to_string(1), "--URI--");
}

TEST(Datatypes, MajorTypePrintsNameInBrackets) {
  StringBuilder sb;
  sb << MajorType(9) << " " << MajorType(0) << " " << MajorType(100000);
  EXPECT_EQ(sb.ToString(), "<" TVR_XSD "string> <-UNKNOWN-> <tvr://InvalidType>");
}

TEST(Datatypes, ConcurrentAddsOfOneIriAgree) {
  constexpr int kThreads = 8;
  constexpr int kIris = 200;
  std::vector<std::vector<uint32_t>> got(kThreads, std::vector<uint32_t>(kIris));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kIris; ++i) {
        std::string iri = "urn:race:" + std::to_string(i);
        got[t][i] = GetOrCreateRDFDataTypeFromURI(Blob(iri.c_str()));
        // References handed out stay valid while others add.
        EXPECT_EQ(std::string(to_string(got[t][i])), iri);
      }
    });
  }
  const uint32_t before = GetMaxRDFDataType();
  go = true;
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(GetMaxRDFDataType(), before + kIris);
  std::vector<bool> seen(kIris, false);
  for (int i = 0; i < kIris; ++i) {
    ASSERT_GE(got[0][i], before);
    ASSERT_LT(got[0][i], before + kIris);
    EXPECT_FALSE(seen[got[0][i] - before]);
    seen[got[0][i] - before] = true;
  }
}

// Outside input may name any number of datatypes: past the bound new ones
// are refused (known ones are still found), and the checked term factory
// refuses a type that is no datatype id. In a child: the registry is for
// the life of the process.
TEST(DatatypesDeathTest, RegistryRefusesNewDatatypesPastItsBound) {
  EXPECT_EXIT(
      {
        const uint32_t known = GetOrCreateRDFDataTypeFromURI(Blob("urn:bound:known"));
        uint32_t last = 0;
        for (uint32_t i = 0; last != DATATYPE_REFUSED && i < 2 * MAX_DATATYPES; ++i) {
          const std::string iri = "urn:bound:" + std::to_string(i);
          last = GetOrCreateRDFDataTypeFromURI(Blob(iri.c_str()));
          if (last != DATATYPE_REFUSED && last >= MAX_DATATYPES) std::_Exit(2);
        }
        if (last != DATATYPE_REFUSED || GetMaxRDFDataType() != MAX_DATATYPES) std::_Exit(3);
        if (GetOrCreateRDFDataTypeFromURI(Blob("urn:bound:known")) != known) std::_Exit(4);
        Node n;
        if (NodeImpl::TryCreateBlobbed(Blob("12", DATATYPE_REFUSED), n)) std::_Exit(5);
        if (NodeImpl::TryCreateBlobbed(Blob("12", MAX_DATATYPES), n)) std::_Exit(6);
        if (!NodeImpl::TryCreateBlobbed(Blob("12", known), n)) std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "datatype registry is full");
}

}  // namespace
}  // namespace tvr
