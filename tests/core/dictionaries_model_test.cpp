// Graph dictionaries against a model: threads add a random mix of terms at
// once; every term gets one identifier, no two terms share one, and after a
// reopen every term is found again and extracted byte for byte (numbers in
// their canonical form).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/dictionaries_owner.h"
#include "support/store_fixture.h"
#include "tvr/codecs.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"

using namespace tvr;
using tvr::testing::DictionariesOwner;

namespace {

// The size is passed explicitly, so a zero byte inside a language-tagged literal counts as part of
// the term instead of ending it.
Blob B(const std::string& s, uint32_t type) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), type);
}
std::string S(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

struct Term {
  uint8_t position;
  std::string text;
  uint32_t type;
};

// The model's key: predicates have their own space, subjects and objects
// share one; a number is known by its canonical text.
using Key = std::tuple<bool, uint32_t, std::string>;

// Holds the model's side of the comparison: Random draws terms, and KeyOf reduces each to the form
// the store should return. Configure and codecs_ must pair the same datatypes with the same
// codecs; otherwise KeyOf would predict a different text from the one Extract gives.
class DictionariesModel : public tvr::testing::StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    custom_ = GetOrCreateRDFDataTypeFromURI(Blob("http://example.org/datatype#code"));
    codecs_[XSD_INTEGER] = GetCodecFromURI(B(CodecIri("int64"), 1));
    codecs_[XSD_DECIMAL] = GetCodecFromURI(B(CodecIri("big_number"), 1));
    codecs_[XSD_DOUBLE] = GetCodecFromURI(B(CodecIri("double"), 1));
    codecs_[XSD_GYEAR] = GetCodecFromURI(B(CodecIri("uint32"), 1));
  }

  // The ranges are small on purpose of the checks: 8 threads of 4000 draws give about 3200
  // predicates over only 60 distinct ones, so threads keep adding the same term at once.
  Term Random(std::mt19937& rng) {
    auto n = [&](uint32_t m) { return std::to_string(rng() % m); };
    switch (rng() % 10) {
      case 0:
        return {1, "http://example.org/p/" + n(60), TYPE_URI};
      case 1:
      case 2:
        // The same IRI may come as subject or object and must then get the same identifier, since
        // KeyOf makes one key of both.
        return {static_cast<uint8_t>(rng() % 2 ? 0 : 2), "http://example.org/r/" + n(3000), TYPE_URI};
      case 3:
        return {2, "a plain literal " + n(500), TYPE_SIMPLE};
      case 4: {
        static const char* tags[] = {"en", "fr", "de-CH"};
        std::string t = "chat " + n(100);
        // The zero byte separates text from tag. It needs push_back, as appending the C string
        // "\0" would add nothing.
        t.push_back('\0');
        return {2, t + tags[rng() % 3], TYPE_LANG};
      }
      case 5:
        // A leading zero gives a second spelling of one number: "012" and "12" both have the key
        // text "12".
        return {2, (rng() % 2 ? "0" : "") + n(400), XSD_INTEGER};
      case 6:
        return {2, n(50) + "." + n(10) + (rng() % 2 ? "0" : ""), XSD_DECIMAL};
      case 7:
        // A fraction of .25 is exact in binary, so no rounding enters the round trip through a
        // double.
        return {2, n(30) + ".25", XSD_DOUBLE};
      case 8:
        return {0, "b" + n(300), TYPE_BLANK};
      default:
        return rng() % 2 ? Term{2, "code-" + n(200), custom_} : Term{2, n(3000), XSD_GYEAR};
    }
  }

  // Numbers go through encode and decode, which leaves their canonical text in b; types without an
  // entry in codecs_ keep their text unchanged.
  Key KeyOf(const Term& t) {
    std::string text = t.text;
    auto c = codecs_.find(t.type);
    if (c != codecs_.end()) {
      Blob b = B(t.text, 0);
      c->second->encode(b);
      c->second->decode(b);
      text = S(b);
    }
    return Key{t.position == 1, t.type, text};
  }

  // Called on the first owner only, before any term is added. The reopened store is not configured
  // again, yet must still give canonical text.
  void Configure(DictionariesOwner& g) {
    g.SetCodec(TVR_XSD "integer", CodecIri("int64"));
    g.SetCodec(TVR_XSD "decimal", CodecIri("big_number"));
    g.SetCodec(TVR_XSD "double", CodecIri("double"));
    g.SetCodec(TVR_XSD "gYear", CodecIri("uint32"));
  }

  uint32_t custom_ = 0;
  std::map<uint32_t, Codec*> codecs_;
};

TEST_F(DictionariesModel, ConcurrentAddsThenReopen) {
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  struct Seen {
    Term term;
    uint64_t id;
    bool isNew;
  };
  // Sized before the threads start, and each thread appends only to its own list, so recording
  // needs no lock.
  std::vector<std::vector<Seen>> seen(kThreads);
  uint64_t live_count = 0;
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    Configure(g);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A fixed seed per thread makes each one's sequence repeatable; only the interleaving
        // varies between runs.
        std::mt19937 rng(1234 + t);
        g.lock.LockShared();  // as a graph's adders do
        for (int i = 0; i < kOps; ++i) {
          Term term = Random(rng);
          bool isNew = false;
          const uint64_t id = g.dict.GetOrAdd(term.position, B(term.text, term.type), isNew);
          seen[t].push_back({term, id, isNew});
        }
        g.lock.UnlockShared();
      });
    }
    for (auto& th : threads) th.join();
    live_count = g.dict.Count(0);
    g.Commit();
  }

  // One identifier per key, one key per identifier, one "new" per key.
  std::map<Key, uint64_t> model;
  std::map<Key, int> news;
  // The key includes the predicate flag because the two spaces number independently: identifier 1
  // may belong to a predicate and to a subject.
  std::map<std::pair<bool, uint64_t>, Key> owner;
  std::map<Key, Term> sample;
  for (const auto& list : seen) {
    for (const Seen& s : list) {
      const Key k = KeyOf(s.term);
      ASSERT_NE(s.id, 0u) << s.term.text;
      ASSERT_LT(s.id, uint64_t{0xFFFFFFFF});
      // emplace keeps an existing entry, so a repeated key is compared with the identifier first
      // recorded for it.
      auto [it, fresh] = model.emplace(k, s.id);
      ASSERT_EQ(it->second, s.id) << s.term.text;
      // Summed over all threads: when several race to add one term, exactly one call may report it
      // as new.
      news[k] += s.isNew ? 1 : 0;
      auto [o, first] = owner.emplace(std::make_pair(std::get<0>(k), s.id), k);
      ASSERT_TRUE(o->second == k) << "identifier " << s.id << " given to two terms: " << s.term.text;
      // Keeps the spelling as drawn, so that the lookup after the reopen may start from "012"
      // rather than the canonical "12".
      if (fresh) sample.emplace(k, s.term);
    }
  }
  for (const auto& [k, n] : news) EXPECT_EQ(n, 1) << std::get<2>(k);

  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  uint64_t typed = 0, predicates = 0;
  for (const auto& [k, id] : model) {
    const Term& t = sample.at(k);
    uint64_t found = 0;
    ASSERT_TRUE(g.dict.Locate(t.position, B(t.text, t.type), found)) << t.text;
    EXPECT_EQ(found, id) << t.text;
    const Blob back = g.dict.Extract(static_cast<int8_t>(t.position), id);
    EXPECT_EQ(S(back), std::get<2>(k));
    EXPECT_EQ(back.type, t.type);
    (std::get<0>(k) ? predicates : typed) += 1;
  }
  EXPECT_EQ(g.dict.Count(1), predicates);
  EXPECT_EQ(g.dict.Count(0), typed);
  EXPECT_EQ(live_count, typed);  // counted while the threads added
}

// Many threads creating typed dictionaries at once: each datatype gets one
// dictionary and one first block.
TEST_F(DictionariesModel, ConcurrentFirstUseOfDatatypes) {
  std::vector<uint32_t> types;
  for (int i = 0; i < 300; ++i)
    types.push_back(GetOrCreateRDFDataTypeFromURI(Blob(("http://example.org/many#t" + std::to_string(i)).c_str())));
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  // One row per thread, each written by that thread alone and read after the joins.
  std::vector<std::vector<uint64_t>> ids(6, std::vector<uint64_t>(types.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < types.size(); ++i) {
        // 7 and 300 share no factor, so each thread visits every type exactly once, in an order
        // shifted by 31 per thread: thread 0 starts 0, 7, 14 and thread 1 starts 31, 38, 45.
        const size_t k = (i * 7 + t * 31) % types.size();
        bool isNew = false;
        ids[t][k] = g.dict.GetOrAdd(2, B("v", types[k]), isNew);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> distinct;
  for (size_t k = 0; k < types.size(); ++k) {
    for (int t = 1; t < 6; ++t) EXPECT_EQ(ids[t][k], ids[0][k]);
    // The low 16 bits are the local part. "v" is the only term of each dictionary, so it is local
    // 1 of that dictionary's first block.
    EXPECT_EQ(ids[0][k] & 0xFFFF, 1u);
    distinct.insert(ids[0][k]);
    EXPECT_EQ(g.dict.Extract(2, ids[0][k]).type, types[k]);
  }
  EXPECT_EQ(distinct.size(), types.size());
  // 300 types take blocks 0 to 299, the highest identifier being 299 * 65536 + 1. A block used up
  // by a lost race would push the counter past 300.
  EXPECT_EQ(g.dict.next_global_block(), types.size());
  g.Commit();
  g.Close();
  ASSERT_EQ(g.Open(), 0);
  uint64_t id = 0;
  // Added as an object, looked up as a subject: both positions must reach the same dictionary
  // after the reopen too.
  EXPECT_TRUE(g.dict.Locate(0, B("v", types[123]), id));
  EXPECT_EQ(id, ids[0][123]);
}

}  // namespace
