#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/plax_memory_io.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"
#include "tvr/plax/export_chunk.h"
#include "tvr/plax/import_chunk.h"
#include "tvr/plax/morton.h"

namespace tvr::plax {
namespace {

using testing::Bytes;
using testing::MemoryReader;
using testing::WrittenBytes;

Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Write(const ExportChunk& chunk) {
  return WrittenBytes([&](OutputStream& out) { EXPECT_TRUE(chunk.Write(out)); });
}

// Reads every chunk of the bytes; false at the first broken one.
bool ReadAll(const Bytes& bytes, std::vector<std::unique_ptr<ImportChunk>>& chunks) {
  SR<Reader> r(new MemoryReader(bytes));
  InputStream in(r.get());
  while (!r->Eof()) {
    auto c = std::make_unique<ImportChunk>();
    if (!c->Read(in)) return false;
    chunks.push_back(std::move(c));
  }
  return true;
}

// The first chunk of the bytes, read; ok tells Read's result.
std::unique_ptr<ImportChunk> ReadOne(const Bytes& bytes, bool& ok) {
  SR<Reader> r(new MemoryReader(bytes));
  InputStream in(r.get());
  auto c = std::make_unique<ImportChunk>();
  ok = c->Read(in);
  return c;
}

using TermTriple = std::tuple<std::string, std::string, uint32_t, std::string>;  // s, p, o type, o

// The triples of a read local chunk as texts, the types mapped to this process's.
std::multiset<TermTriple> Triples(const ImportChunk& c) {
  std::multiset<TermTriple> out;
  for (size_t p = 0; p < c.Pairs().size(); ++p)
    for (uint32_t pair : c.Pairs()[p]) {
      const Blob& s = c.Nodes()[(pair & 0xFFFF) - 1];
      const Blob& o = c.Nodes()[(pair >> 16) - 1];
      out.emplace(std::to_string(c.MapType(s.type)) + ":" + std::string(s.str()), std::string(c.Predicates()[p].str()),
                  c.MapType(o.type), std::string(o.str()));
    }
  return out;
}

uint32_t AddTerms(ExportChunk& chunk, const char* s, const char* p, const char* o, uint32_t otype = TYPE_URI) {
  Blob bs(s, TYPE_URI), bp(p, TYPE_URI), bo(o, otype);
  return chunk.Add(bs, bp, bo);
}

TEST(Morton, InterleavesSubjectAndObjectBits) {
  EXPECT_EQ(Morton(1, 2), 9u);
  EXPECT_EQ(Morton(2, 1), 6u);
  EXPECT_LT(Morton(16383, 16383), 1u << 28);
  EXPECT_GE(Morton(16384, 1), 1u << 28);
  for (uint32_t s : {1u, 255u, 16384u, 65535u})
    for (uint32_t o : {1u, 7u, 40000u, 65535u}) {
      EXPECT_EQ(MortonSubject(Morton(s, o)), s);
      EXPECT_EQ(MortonObject(Morton(s, o)), o);
    }
}

TEST(ExportChunk, OneTripleGivesTheWorkedBytes) {
  ExportChunk chunk;
  EXPECT_EQ(AddTerms(chunk, "a", "p", "b"), 1u);
  EXPECT_EQ(Write(chunk), Hex("22 01 01 01 01 01 70 02 01 01 00 07 2D2D5552492D2D 01 02 01 01 01 61 02 01 01 62 03 04 01 01 09 23"));
}

TEST(ExportChunk, EmptyChunkAndResolvedChunkWithoutRecords) {
  ExportChunk chunk;
  Bytes empty = Write(chunk);
  EXPECT_EQ(empty, Hex("22 01 00 02 00 01 00 03 23"));
  bool ok = false;
  auto c = ReadOne(empty, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(c->TripleCount(), 0u);
  auto r = ReadOne(Hex("24 25"), ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(r->IsResolved());
  EXPECT_TRUE(r->Batches().empty());
}

TEST(ExportChunk, RepeatedTripleGivesGapZeroAndReadsTwice) {
  ExportChunk chunk;
  AddTerms(chunk, "a", "p", "b");
  EXPECT_EQ(AddTerms(chunk, "a", "p", "b"), 2u);
  Bytes bytes = Write(chunk);
  // ... 03 04 01 02 09 00 23
  ASSERT_GE(bytes.size(), 7u);
  EXPECT_EQ(Bytes(bytes.end() - 7, bytes.end()), Hex("03 04 01 02 09 00 23"));
  bool ok = false;
  auto c = ReadOne(bytes, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->TripleCount(), 2u);
  ASSERT_EQ(c->Pairs().size(), 1u);
  EXPECT_EQ(c->Pairs()[0], (std::vector<uint32_t>{1u | (2u << 16), 1u | (2u << 16)}));
}

// A term is compared by type and bytes: the same text as URI and as literal
// are two nodes; the codec sees subjects and objects only.
TEST(ExportChunk, TypesKeepTermsApartAndTheCodecRewritesNodes) {
  struct Upper : Codec {
    void encode(Blob& b) override {
      b.Freeze();
      for (uint32_t i = 0; i < b.size; ++i) b.data[i] = static_cast<uint8_t>(std::toupper(b.data[i]));
    }
    void decode(Blob&) override {}
  } upper;
  ExportChunk chunk(&upper);
  AddTerms(chunk, "x", "p", "x", TYPE_RAW);
  EXPECT_EQ(chunk.NodeCount(), 2u);
  bool ok = false;
  auto c = ReadOne(Write(chunk), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Triples(*c), (std::multiset<TermTriple>{{"1:X", "p", TYPE_RAW, "X"}}));
}

// Random triples over many types and several predicates: decoded, encoded
// again from what was decoded, and decoded once more give the same triples;
// with more than 16,384 nodes the codes pass 2^28 and take the five-byte form.
TEST(ExportChunk, DecodeEncodeDecodeKeepsEveryTriple) {
  uint32_t custom = GetOrCreateRDFDataTypeFromURI(Blob("http://example.org/type#custom"));
  const uint32_t types[] = {TYPE_URI, TYPE_BLANK, TYPE_RAW, TYPE_LANG, XSD_INTEGER, XSD_DOUBLE, XSD_DATE, custom};
  for (uint32_t nodes : {50u, 30000u}) {
    std::mt19937 rng(nodes);
    ExportChunk first;
    std::multiset<TermTriple> expected;
    for (uint32_t i = 0; i < 12000; ++i) {
      std::string s = "s" + std::to_string(rng() % nodes);
      std::string p = "p" + std::to_string(rng() % 7);
      std::string o = "o" + std::to_string(rng() % nodes);
      if (i % 3 == 0) o = std::string("lit\0en", 6);
      uint32_t ot = types[rng() % 8];
      Blob bs(s.data(), static_cast<uint32_t>(s.size()), TYPE_URI), bp(p.data(), static_cast<uint32_t>(p.size()), TYPE_URI),
          bo(o.data(), static_cast<uint32_t>(o.size()), ot);
      ASSERT_EQ(first.Add(bs, bp, bo), i + 1);
      expected.emplace("1:" + s, p, ot, o);
    }
    bool ok = false;
    auto a = ReadOne(Write(first), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Triples(*a), expected);

    ExportChunk second;
    for (size_t p = 0; p < a->Pairs().size(); ++p)
      for (uint32_t pair : a->Pairs()[p]) {
        Blob s = a->Nodes()[(pair & 0xFFFF) - 1], o = a->Nodes()[(pair >> 16) - 1], pr = a->Predicates()[p];
        s.type = a->MapType(s.type);
        o.type = a->MapType(o.type);
        second.Add(s, pr, o);
      }
    auto b = ReadOne(Write(second), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Triples(*b), expected);
    EXPECT_EQ(b->TripleCount(), 12000u);
  }
}

TEST(ExportChunk, RefusesASixtyFiveThousandAndFirstNode) {
  ExportChunk chunk;
  for (uint32_t i = 0; i < 65535 / 2; ++i) {
    std::string s = "s" + std::to_string(i), o = "o" + std::to_string(i);
    ASSERT_NE(AddTerms(chunk, s.c_str(), "p", o.c_str()), 0u);
  }
  EXPECT_NE(AddTerms(chunk, "s0", "p", "last"), 0u);  // node 65,535
  EXPECT_EQ(AddTerms(chunk, "new1", "p", "new2"), 0u);
  EXPECT_EQ(chunk.NodeCount(), 65535u);
  EXPECT_EQ(chunk.TripleCount(), 65535u / 2 + 1);
}

// Every cut of a valid chunk, and the faults a damaged file can hold, make
// Read fail with the chunk left empty.
TEST(ImportChunk, RefusesTruncatedAndDamagedChunks) {
  ExportChunk chunk;
  AddTerms(chunk, "a", "p", "b");
  AddTerms(chunk, "b", "q", "c");
  Bytes good = Write(chunk);
  for (size_t n = 1; n < good.size(); ++n) {
    bool ok = true;
    auto c = ReadOne(Bytes(good.begin(), good.begin() + n), ok);
    EXPECT_FALSE(ok) << "cut at " << n;
    EXPECT_EQ(c->TripleCount(), 0u);
    EXPECT_TRUE(c->Pairs().empty());
  }
  const char* const broken[] = {
      "21",                                                      // stray byte where a chunk starts
      "22 01 01 00 01 01 70",                                    // predicate id 0
      "22 01 01 02 01 01 70",                                    // predicate id above the count
      "22 01 02 01 01 01 70 01 01 01 71",                        // repeated id, largest below count
      "22 01 01 01 01 01 70 02 00 01 01 01 01 01 61",            // node type not in the table
      "22 01 01 01 01 01 70 02 01 01 00 01 78 01 01 01 01 01 61 03 04 00 01 03 23",  // record for predicate 0
      "22 01 01 01 01 01 70 02 01 01 00 01 78 01 01 01 01 01 61 03 04 01 01 09 23",  // object 2 of 1 node
      "22 01 01 01 01 01 70 02 01 01 00 01 78 01 01 01 01 01 61 03 04 01 01 00 23",  // node 0
      "22 01 01 01 01 01 70 02 01 01 00 01 78 01 01 01 01 01 61 03 04 01 01 F1 23",  // undefined varint
      "22 01 01 01 01 01 70 02 01 01 00 01 78 01 01 01 01 01 61 03 04 01 02 03 FF FF FF FF 23",  // code overflow
      "22 01 F0 00 01 00 00",                                    // 65,536 predicates
      "22 01 01 01 01 E0 40 00 00",                              // a Blob of 4 MiB
      "24 04 00 00 25",                                          // resolved predicate 0
      "24 04 01 01 00 05 25",                                    // resolved subject 0
      "24 04 01 02 01 05 25",                                    // two pairs announced, one given
      "24 05 25",                                                // stray tag in a resolved chunk
  };
  for (const char* text : broken) {
    bool ok = true;
    auto c = ReadOne(Hex(text), ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(c->TripleCount(), 0u) << text;
    EXPECT_TRUE(c->Batches().empty()) << text;
  }
}

TEST(ImportChunk, ReadsSeveralChunksAndEndsWithAnEmptyOne) {
  Bytes bytes;
  for (int i = 0; i < 3; ++i) {
    ExportChunk chunk;
    for (int k = 0; k <= i; ++k) AddTerms(chunk, ("s" + std::to_string(k)).c_str(), "p", "o");
    Bytes one = Write(chunk);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  std::vector<std::unique_ptr<ImportChunk>> chunks;
  ASSERT_TRUE(ReadAll(bytes, chunks));
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0]->TripleCount(), 1u);
  EXPECT_EQ(chunks[2]->TripleCount(), 3u);
  EXPECT_EQ(chunks[3]->TripleCount(), 0u);  // the read at the end of the input

  bytes.push_back(0x00);  // a stray byte after the last chunk
  chunks.clear();
  EXPECT_FALSE(ReadAll(bytes, chunks));
  EXPECT_EQ(chunks.size(), 3u);
}

struct Counter : IFindCallback {
  uint64_t n = 0;
  bool OnTriple(const uint64_t*, void*) override {
    ++n;
    return true;
  }
};

uint64_t Count(IGraph* g, const Pattern& p = {}) {
  Counter c;
  g->Find(p, &c);
  return c.n;
}

bool Has(IGraph* g, const char* s, const char* p, const Blob& o) {
  uint64_t ids[3] = {0, 0, 0};
  if (!g->Locate(0, Blob(s, TYPE_URI), ids[0]) || !g->Locate(1, Blob(p, TYPE_URI), ids[1]) || !g->Locate(2, o, ids[2]))
    return false;
  return Count(g, Pattern{ids[0], ids[1], ids[2]}) == 1;
}

// A local chunk resolved and added gives its triples; written resolved and
// read back it adds the same triples to the same store (again, no new ones).
TEST(ImportChunk, ResolveAddAndTheResolvedForm) {
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  ASSERT_TRUE(g);
  ExportChunk chunk;
  AddTerms(chunk, "a", "p", "b");
  AddTerms(chunk, "a", "q", "42", XSD_INTEGER);
  AddTerms(chunk, "b", "p", "hi\0en", TYPE_RAW);  // a view: strlen stops at the NUL
  Blob lang("chat\0fr", 7, TYPE_LANG);
  Blob s("c", TYPE_URI), p("p", TYPE_URI);
  chunk.Add(s, p, lang);
  bool ok = false;
  auto c = ReadOne(Write(chunk), ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(c->Resolve(g.get()));
  EXPECT_EQ(c->AddTo(g.get()), 0u);
  g->Steady();
  EXPECT_EQ(Count(g.get()), 4u);
  EXPECT_TRUE(Has(g.get(), "a", "p", Blob("b", TYPE_URI)));
  EXPECT_TRUE(Has(g.get(), "a", "q", Blob("42", XSD_INTEGER)));
  EXPECT_TRUE(Has(g.get(), "b", "p", Blob("hi", TYPE_RAW)));
  EXPECT_TRUE(Has(g.get(), "c", "p", Blob("chat\0fr", 7, TYPE_LANG)));  // the tag kept

  SR<testing::MemoryWriter> w(new testing::MemoryWriter);
  ASSERT_TRUE(c->WriteResolved(w.get()));
  auto r = ReadOne(w->bytes, ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(r->IsResolved());
  EXPECT_EQ(r->TripleCount(), 4u);
  EXPECT_EQ(r->AddTo(g.get()), 0u);
  g->Steady();
  EXPECT_EQ(Count(g.get()), 4u);
}

// Identifiers of a resolved chunk that the store does not know are refused,
// and so are variables in a local chunk; the rest of the chunk is added.
TEST(ImportChunk, RefusesUnknownIdentifiersAndVariables) {
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  ASSERT_TRUE(g);
  ExportChunk chunk;
  AddTerms(chunk, "a", "p", "b");
  AddTerms(chunk, "a", "p", "x", TYPE_VARIABLE);
  bool ok = false;
  auto c = ReadOne(Write(chunk), ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(c->Resolve(g.get()));
  EXPECT_EQ(c->AddTo(g.get()), 1u);
  g->Steady();
  EXPECT_EQ(Count(g.get()), 1u);

  uint64_t a = 0, b = 0;
  ASSERT_TRUE(g->Locate(0, Blob("a", TYPE_URI), a));
  ASSERT_TRUE(g->Locate(2, Blob("b", TYPE_URI), b));
  auto resolved = [&](uint64_t p, uint64_t s, uint64_t o) {
    return WrittenBytes([&](OutputStream& out) {
      out.WriteTag(0x24).WriteTag(4).WriteVarint(p).WriteVarint(1u).WriteVarint(s).WriteVarint(o).WriteTag(0x25);
    });
  };
  const uint64_t unmapped = uint64_t{4000} << 16 | 1;
  for (auto [p, s, o] : {std::tuple{uint64_t{9}, a, b}, std::tuple{uint64_t{1}, unmapped, b}, std::tuple{uint64_t{1}, a, unmapped}}) {
    auto r = ReadOne(resolved(p, s, o), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r->AddTo(g.get()), 1u) << p << " " << s << " " << o;
  }
  // A local chunk that was never resolved is not added.
  auto unresolved = ReadOne(Write(chunk), ok);
  EXPECT_EQ(unresolved->AddTo(g.get()), 2u);
  g->Steady();
  EXPECT_EQ(Count(g.get()), 1u);
}

}  // namespace
}  // namespace tvr::plax
