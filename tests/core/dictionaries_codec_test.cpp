// Typed dictionaries through their codecs: number forms, refused literals,
// slices in value order, and stored forms that do not decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dictionaries_owner.h"
#include "support/store_fixture.h"
#include "tvr/codecs.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"

using namespace tvr;
using tvr::testing::DictionariesOwner;

namespace {

Blob B(const std::string& s, uint32_t type) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), type);
}
// An owned copy: a Range keeps its bounds past the statement.
Blob Own(const std::string& s, uint32_t type) {
  Blob b;
  b.Copy(B(s, type));
  return b;
}
std::string S(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

class TypedDictionaries : public tvr::testing::StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    g = std::make_unique<DictionariesOwner>(path_);
    ASSERT_EQ(g->Open(), 0);
    g->SetCodec(TVR_XSD "integer", CodecIri("int64"));
    g->SetCodec(TVR_XSD "decimal", CodecIri("big_number"));
    g->SetCodec(TVR_XSD "double", CodecIri("double"));
  }
  uint64_t Add(uint8_t pos, const std::string& s, uint32_t type) {
    bool isNew = false;
    return g->dict.GetOrAdd(pos, B(s, type), isNew);
  }
  std::vector<uint64_t> Ids(dictionaries::SliceIterator* it, std::vector<std::string>* keys = nullptr) {
    std::vector<uint64_t> out;
    while (uint64_t id = it->Next()) {
      out.push_back(id);
      if (keys) keys->push_back(S(it->Key()));
    }
    return out;
  }
  std::unique_ptr<DictionariesOwner> g;
};

TEST_F(TypedDictionaries, NumbersShareTheirCanonicalForm) {
  const uint64_t five = Add(2, "5", XSD_INTEGER);
  ASSERT_NE(five, 0u);
  EXPECT_EQ(Add(0, "05", XSD_INTEGER), five);
  EXPECT_EQ(Add(2, "+5", XSD_INTEGER), five);
  const Blob back = g->dict.Extract(2, five);
  EXPECT_EQ(S(back), "5");
  EXPECT_EQ(back.type, uint32_t{XSD_INTEGER});

  const uint64_t d = Add(2, "1.50", XSD_DECIMAL);
  EXPECT_EQ(Add(2, "1.5", XSD_DECIMAL), d);
  EXPECT_EQ(S(g->dict.Extract(2, d)), "1.5");
  const uint64_t x = Add(2, "2.5", XSD_DOUBLE);
  EXPECT_EQ(Add(2, "2.50", XSD_DOUBLE), x);
  EXPECT_EQ(S(g->dict.Extract(2, x)), "2.5");
  // A datatype without a codec row keeps the text as it came.
  EXPECT_NE(Add(2, "5", XSD_STRING), Add(2, "05", XSD_STRING));
}

// The batch extraction of the query executor: every index taken once, each
// with the term Extract gives (decoded through its codec), across runs of
// one typed dictionary, absent ids and predicates.
TEST_F(TypedDictionaries, ExtractManyGivesWhatExtractGives) {
  std::vector<uint64_t> ids = {0, 1u << 20, 0xFFFFFFFFull, ~0ull};
  for (int i = 0; i < 90; ++i) {
    const std::string n = std::to_string(i);
    ids.push_back(Add(0, "http://example.org/a/rather/long/iri/that/the/trie/blobs/" + n, TYPE_URI));
    ids.push_back(Add(2, n, XSD_INTEGER));
    if (i % 3 == 0) ids.push_back(Add(2, n + ".25", XSD_DOUBLE));
    if (i % 5 == 0) ids.push_back(Add(2, "text " + n, TYPE_RAW));
    if (i % 7 == 0) ids.push_back(Add(1, "http://example.org/p" + n, TYPE_URI));
    if (i % 11 == 0) ids.push_back(Add(2, n + "0.5", XSD_DECIMAL));
  }
  ids.push_back(ids[5]);  // asked twice
  for (int8_t position : {0, 1, 2}) {
    SCOPED_TRACE(int(position));
    struct Taken {
      std::vector<std::string> text;
      std::vector<uint32_t> type;
      std::vector<int> times;
    } got{std::vector<std::string>(ids.size()), std::vector<uint32_t>(ids.size()), std::vector<int>(ids.size())};
    std::vector<uint8_t> scratch;
    g->dict.ExtractMany(
        position, ids.data(), ids.size(), scratch,
        [](void* c, size_t i, const Blob& term) {
          Taken& t = *static_cast<Taken*>(c);
          t.text[i] = S(term);
          t.type[i] = term.type;
          ++t.times[i];
        },
        &got);
    for (size_t i = 0; i < ids.size(); ++i) {
      const Blob want = g->dict.Extract(position, ids[i]);
      EXPECT_EQ(got.times[i], 1) << i;
      EXPECT_EQ(got.text[i], S(want)) << i << " id " << ids[i];
      if (!want.empty()) EXPECT_EQ(got.type[i], want.type) << i;
    }
  }
}

// Text a number codec cannot encode must not become the dictionary's empty
// key (which every other such text would then share).
TEST_F(TypedDictionaries, TextThatIsNoNumberIsRefused) {
  const uint64_t seven = Add(2, "7", XSD_INTEGER);
  for (const char* bad : {"abc", "1x", "99999999999999999999999", "1.5"}) {
    SCOPED_TRACE(bad);
    ::testing::internal::CaptureStderr();
    bool isNew = true;
    EXPECT_EQ(g->dict.GetOrAdd(2, B(bad, XSD_INTEGER), isNew), 0u);
    EXPECT_FALSE(isNew);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("refused: not a value of <" TVR_XSD "integer>"), std::string::npos) << printed;
    uint64_t id = 1;
    EXPECT_FALSE(g->dict.Locate(2, B(bad, XSD_INTEGER), id));
    EXPECT_EQ(id, 0u);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Add(2, "not a decimal", XSD_DECIMAL), 0u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g->dict.Count(0), 1u);
  EXPECT_EQ(S(g->dict.Extract(2, seven)), "7");

  // Through an update request: the refused position stays 0.
  EmplaceContext e;
  e.term[0] = Own("http://s", TYPE_URI);
  e.term[2] = Own("abc", XSD_INTEGER);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g->dict.GetIdCached(2, e), 0u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.id[2], 0u);
  EXPECT_NE(g->dict.GetIdCached(0, e), 0u);
  EXPECT_EQ(e.isNew[0], 1);
  e.id[1] = 42;  // resolved positions are not looked up
  EXPECT_EQ(g->dict.GetIdCached(1, e), 42u);
  EXPECT_EQ(g->dict.MaxPredicateId(), 0u);
  EXPECT_EQ(g->dict.GetIdCached(3, e), 0u);
}

TEST_F(TypedDictionaries, SlicesFollowValueOrder) {
  std::vector<uint64_t> ids;
  for (const char* v : {"100", "-3", "12", "7", "50", "0"}) ids.push_back(Add(2, v, XSD_INTEGER));
  Add(2, "x", TYPE_SIMPLE);

  store::Range r;
  SR<dictionaries::SliceIterator> it = g->dict.Slice(2, r);  // from: type 0, the simple literals
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Owner(), &g->dict);
  EXPECT_EQ(Ids(it.get()).size(), 1u);

  r.from = Own("", XSD_INTEGER);
  it = g->dict.Slice(0, r);
  ASSERT_TRUE(it);
  std::vector<std::string> keys;
  Ids(it.get(), &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"-3", "0", "7", "12", "50", "100"}));

  r.from = Own("7", XSD_INTEGER);
  r.to = Own("50", XSD_INTEGER);
  it = g->dict.Slice(2, r);
  ASSERT_TRUE(it);
  keys.clear();
  const std::vector<uint64_t> got = Ids(it.get(), &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"7", "12", "50"}));
  EXPECT_EQ(got, (std::vector<uint64_t>{ids[3], ids[2], ids[4]}));

  r.limit = 1;
  it = g->dict.Slice(2, r);
  ASSERT_TRUE(it);
  EXPECT_EQ(Ids(it.get()).size(), 1u);
  r.limit = 0xFFFFFFFF;

  // Bounds of two datatypes, a bound that is no number, a reversed walk,
  // a datatype never stored: no iterator.
  store::Range mixed = r;
  mixed.to = Own("z", TYPE_SIMPLE);
  EXPECT_FALSE(g->dict.Slice(2, mixed));
  store::Range bad = r;
  bad.from = Own("abc", XSD_INTEGER);
  EXPECT_FALSE(g->dict.Slice(2, bad));
  store::Range reversed = r;
  reversed.reverse = true;
  EXPECT_FALSE(g->dict.Slice(2, reversed));
  store::Range unknown;
  unknown.from = Own("1", XSD_GYEAR);
  EXPECT_FALSE(g->dict.Slice(2, unknown));
  EXPECT_FALSE(g->dict.Slice(3, r));
}

TEST_F(TypedDictionaries, PredicateSlice) {
  for (const char* p : {"http://b", "http://a", "http://c"}) Add(1, p, TYPE_URI);
  store::Range r;
  r.from = Own("http://b", TYPE_URI);
  SR<dictionaries::SliceIterator> it = g->dict.Slice(1, r);
  ASSERT_TRUE(it);
  std::vector<std::string> keys;
  EXPECT_EQ(Ids(it.get(), &keys), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(keys, (std::vector<std::string>{"http://b", "http://c"}));
}

// A store whose integers were written as text before a number codec was
// named for them: their stored forms are no number forms.
TEST_F(TypedDictionaries, StoredFormsThatDoNotDecode) {
  const uint64_t abc = Add(2, "abc", XSD_GYEAR);
  const uint64_t ten = Add(2, "10", XSD_GYEAR);
  g->Commit();
  g->Close();
  g = std::make_unique<DictionariesOwner>(path_);
  ASSERT_EQ(g->Open(), 0);
  g->SetCodec(TVR_XSD "gYear", CodecIri("int32"));
  g->Commit();
  g->Close();
  g = std::make_unique<DictionariesOwner>(path_);
  ASSERT_EQ(g->Open(), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(g->dict.Extract(2, abc).empty());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("does not decode"), std::string::npos) << printed;
  // Two text bytes are no 4-byte form either; the slice gives no key then.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(g->dict.Extract(2, ten).empty());
  store::Range r;
  r.from = Own("", XSD_GYEAR);
  SR<dictionaries::SliceIterator> it = g->dict.Slice(2, r);
  ASSERT_TRUE(it);
  while (it->Next()) EXPECT_TRUE(it->Key().empty());
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
