// Graph dictionaries: which identifiers terms get, that they stay after a
// reopen, and what is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/dictionary_damage.h"
#include "support/dictionaries_owner.h"
#include "support/store_fixture.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/report.h"
#include "tvr/store/data_space.h"
#include "tvr/store/store.h"
#include "store/media/media.h"

using namespace tvr;
using tvr::testing::DictionariesOwner;

namespace {

// The length is passed explicitly so that a term may hold a zero byte, as the language literal in
// IdentifiersSurviveReopen does; S below copies by size for the same reason.
Blob B(const std::string& s, uint32_t type) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), type);
}
std::string S(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

class GraphDictionaries : public tvr::testing::StoreDir {
 protected:
  uint64_t Add(DictionariesOwner& g, uint8_t pos, const std::string& s, uint32_t type) {
    bool isNew = false;
    return g.dict.GetOrAdd(pos, B(s, type), isNew);
  }
};

// A subject or object identifier is a global block number in the upper bits and a 16-bit offset in
// the lower ones, so 65537 is block 1, offset 1. Typed dictionaries count local numbers from 1 and
// take global blocks in the order they need them. Predicates are numbered separately.
TEST_F(GraphDictionaries, FirstIdentifiersAndSecondDatatype) {
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  bool isNew = false;
  EXPECT_EQ(g.dict.GetOrAdd(1, B("http://p", TYPE_URI), isNew), 1u);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(g.dict.GetOrAdd(1, B("http://p", TYPE_URI), isNew), 1u);
  EXPECT_FALSE(isNew);
  EXPECT_EQ(g.dict.GetOrAdd(0, B("http://s", TYPE_URI), isNew), 1u);  // global block 0, local 1
  EXPECT_TRUE(isNew);
  // The predicate dictionary is its own: the same IRI as a subject is a
  // different term there.
  EXPECT_EQ(Add(g, 2, "http://p", TYPE_URI), 2u);
  // A second datatype starts in its own global block.
  EXPECT_EQ(Add(g, 2, "a literal", TYPE_SIMPLE), 65537u);
  EXPECT_EQ(Add(g, 2, "another", TYPE_SIMPLE), 65538u);
  EXPECT_EQ(Add(g, 0, "http://o", TYPE_URI), 3u);
  // Subject and object share the typed dictionaries.
  uint64_t id = 0;
  EXPECT_TRUE(g.dict.Locate(0, B("a literal", TYPE_SIMPLE), id));
  EXPECT_EQ(id, 65537u);
  EXPECT_EQ(g.dict.MaxPredicateId(), 1u);
  EXPECT_EQ(g.dict.Count(1), 1u);
  // Position 0 counts the typed dictionaries together: three IRIs and two literals, without the
  // predicate.
  EXPECT_EQ(g.dict.Count(0), 5u);

  // The identifier alone leads back to text and datatype: 65537 >> 16 is 1, the block the simple
  // literals took. Position 1 selects the predicates instead, where the same IRI has another
  // number.
  Blob t = g.dict.Extract(2, 65537);
  EXPECT_EQ(S(t), "a literal");
  EXPECT_EQ(t.type, uint32_t{TYPE_SIMPLE});
  t = g.dict.Extract(1, 1);
  EXPECT_EQ(S(t), "http://p");
  t = g.dict.Extract(0, 2);
  EXPECT_EQ(S(t), "http://p");
  EXPECT_EQ(t.type, uint32_t{TYPE_URI});
}

// Global block 0 belongs to the typed dictionary that took it first; the
// first block of every other one must not read as block 0.
TEST_F(GraphDictionaries, InterleavedDatatypesNeverCollide) {
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  const uint32_t types[] = {TYPE_URI, TYPE_SIMPLE, TYPE_BLANK, TYPE_LANG, XSD_STRING};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 40; ++i) {
    const uint32_t type = types[i % 5];
    ids.push_back(Add(g, 0, "term" + std::to_string(i), type));
  }
  // Distinct numbers would not be enough, since an identifier could still lead into another
  // datatype's dictionary; so each one is extracted again and its text and datatype compared.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]) << i << " " << j;
    const Blob t = g.dict.Extract(0, ids[i]);
    EXPECT_EQ(S(t), "term" + std::to_string(i));
    EXPECT_EQ(t.type, types[i % 5]);
  }
  // The first round opens the blocks in the order of types: term1 is the first simple literal and
  // gets block 1, term4 the first string and gets block 4, each at offset 1.
  EXPECT_EQ(ids[1], 65537u);
  EXPECT_EQ(ids[4], 4 * 65536u + 1);
}

TEST_F(GraphDictionaries, NewLocalBlockTakesNextGlobalBlock) {
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  EXPECT_EQ(Add(g, 0, "first literal", TYPE_SIMPLE), 1u);  // global block 0
  std::vector<uint64_t> uris;
  // Local numbers start at 1, so local block 0 has room for 65535 terms, and it takes 65537 to get
  // two into the next block.
  for (uint32_t i = 1; i <= 65537; ++i) uris.push_back(Add(g, 0, "u" + std::to_string(i), TYPE_URI));
  EXPECT_EQ(uris[0], 65537u);          // global block 1, local 1
  EXPECT_EQ(uris[65534], 131071u);     // local 65535, the last of block 0
  EXPECT_EQ(uris[65535], 2u << 16);    // local 65536 opens local block 1 -> global 2
  EXPECT_EQ(uris[65536], (2u << 16) | 1);
  // Offset 0 is a real term here: a second local block gives it out, unlike the first, where
  // counting starts at 1.
  EXPECT_EQ(S(g.dict.Extract(0, uris[65535])), "u65536");
  EXPECT_EQ(g.dict.next_global_block(), 3u);
  // A literal after that stays in its own block 0.
  EXPECT_EQ(Add(g, 0, "second literal", TYPE_SIMPLE), 2u);

  g.Commit();
  g.Close();
  DictionariesOwner again(path_);
  ASSERT_EQ(again.Open(), 0);
  uint64_t id = 0;
  EXPECT_TRUE(again.dict.Locate(0, B("u65537", TYPE_URI), id));
  EXPECT_EQ(id, (2u << 16) | 1);
  // The block counter has to come back with the store; if it restarted lower, the blank node added
  // next could be given a block that already belongs to literals or IRIs.
  EXPECT_EQ(again.dict.next_global_block(), 3u);
  EXPECT_EQ(Add(again, 0, "x", TYPE_BLANK), (3u << 16) | 1);
}

TEST_F(GraphDictionaries, IdentifiersSurviveReopen) {
  struct Term {
    uint8_t pos;
    std::string text;
    uint32_t type;
    uint64_t id;
  };
  std::vector<Term> terms = {{1, "http://p1", TYPE_URI, 0},    {1, "http://p2", TYPE_URI, 0},
                             {0, "http://s", TYPE_URI, 0},     {2, std::string("chat\0en", 7), TYPE_LANG, 0},
                             {2, "12", XSD_INTEGER, 0},        {0, "b0", TYPE_BLANK, 0},
                             {2, "plain", TYPE_SIMPLE, 0},     {2, "2020-01-01", XSD_DATE, 0}};
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    for (Term& t : terms) t.id = Add(g, t.pos, t.text, t.type);
    g.Commit();
  }
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  for (const Term& t : terms) {
    uint64_t id = 0;
    EXPECT_TRUE(g.dict.Locate(t.pos, B(t.text, t.type), id)) << t.text;
    EXPECT_EQ(id, t.id) << t.text;
    const Blob back = g.dict.Extract(static_cast<int8_t>(t.pos), t.id);
    EXPECT_EQ(S(back), t.text);
    EXPECT_EQ(back.type, t.type);
  }
  // Known terms are found again, new ones continue after them.
  EXPECT_EQ(Add(g, 1, "http://p3", TYPE_URI), 3u);
  // The typed dictionaries held one IRI so far, so the next is 2, however many terms of other
  // datatypes were added in between.
  EXPECT_EQ(Add(g, 0, "http://s2", TYPE_URI), 2u);
}

// A reopen binds a typed dictionary only when one of its terms is first
// used: the term count is still every dictionary's from the open, a bind
// on first use finds what was stored, and new terms go on from there.
TEST_F(GraphDictionaries, ReopenBindsTypedDictionariesOnFirstUse) {
  uint64_t uri = 0, word = 0, number = 0;
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    uri = Add(g, 0, "http://s", TYPE_URI);
    Add(g, 0, "http://t", TYPE_URI);
    word = Add(g, 2, "plain", TYPE_SIMPLE);
    number = Add(g, 2, "12", XSD_INTEGER);
    g.Commit();
  }
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  EXPECT_EQ(g.dict.Count(0), 4u);
  const auto open_spaces = [&] { return g.Store().media()->DescriptorCount(); };
  const size_t at_open = open_spaces();
  uint64_t id = 0;
  EXPECT_TRUE(g.dict.Locate(0, B("http://s", TYPE_URI), id));
  EXPECT_EQ(id, uri);
  const size_t after_uri = open_spaces();
  EXPECT_GT(after_uri, at_open);
  const Blob back = g.dict.Extract(2, number);
  EXPECT_EQ(S(back), "12");
  EXPECT_EQ(back.type, uint32_t{XSD_INTEGER});
  EXPECT_GT(open_spaces(), after_uri);
  // The first use of the literals' dictionary is an add.
  EXPECT_EQ(Add(g, 2, "plain", TYPE_SIMPLE), word);
  EXPECT_EQ(Add(g, 2, "more", TYPE_SIMPLE), word + 1);
  EXPECT_EQ(g.dict.Count(0), 5u);
}

// Threads that all use an unbound typed dictionary first at once bind it
// once and all find its terms.
TEST_F(GraphDictionaries, ConcurrentFirstUsesOfATypedDictionary) {
  constexpr int kTerms = 300;
  std::vector<uint64_t> ids(kTerms);
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    for (int i = 0; i < kTerms; ++i) ids[i] = Add(g, 2, "w" + std::to_string(i), TYPE_SIMPLE);
    g.Commit();
  }
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  g.lock.LockShared();
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kTerms; i += 3) {
        uint64_t id = 0;
        const std::string text = "w" + std::to_string(i);
        if (!g.dict.Locate(2, B(text, TYPE_SIMPLE), id) || id != ids[i] || S(g.dict.Extract(2, ids[i])) != text)
          wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  g.lock.UnlockShared();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g.dict.Count(0), uint64_t{kTerms});
}

// A typed dictionary whose master names a trie that is not there opens
// (its count is sound) and refuses its terms on first use, saying so; the
// other dictionaries answer as before.
TEST_F(GraphDictionaries, ATypedDictionaryThatCannotBindIsRefusedOnFirstUse) {
  uuid master;
  uint64_t uri = 0;
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    uri = Add(g, 0, "http://s", TYPE_URI);
    Add(g, 2, "plain", TYPE_SIMPLE);
    const uint32_t t_map = g.dict.TypeMap(TYPE_SIMPLE, false);
    ASSERT_NE(t_map, 0u);
    master = g.dict.GetEntry(t_map)->id();
    g.Commit();
  }
  ASSERT_NO_FATAL_FAILURE(tvr::testing::DamageDictionaryMaster(path_, master));
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  EXPECT_EQ(g.dict.Count(0), 2u);
  uint64_t id = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(g.dict.Locate(2, B("plain", TYPE_SIMPLE), id));
  bool isNew = false;
  EXPECT_EQ(g.dict.GetOrAdd(2, B("new", TYPE_SIMPLE), isNew), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("!! cannot bind typed dictionary"), std::string::npos) << err;
  EXPECT_EQ(g.dict.UnboundDictionaries(), 1u);  // once, however often it is reached
  EXPECT_TRUE(g.dict.Locate(0, B("http://s", TYPE_URI), id));
  EXPECT_EQ(id, uri);
}

TEST_F(GraphDictionaries, UncommittedTermsAreGoneAfterReopen) {
  {
    DictionariesOwner g(path_);
    ASSERT_EQ(g.Open(), 0);
    EXPECT_EQ(Add(g, 0, "kept", TYPE_URI), 1u);
    g.Commit();
    // Added after the commit, so both the term and its claim on block 1 last only until the scope
    // ends.
    EXPECT_EQ(Add(g, 0, "lost", TYPE_SIMPLE), 65537u);
  }
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  uint64_t id = 0;
  EXPECT_FALSE(g.dict.Locate(0, B("lost", TYPE_SIMPLE), id));
  // The block is free again as well, so the next datatype gets block 1 and the very identifier the
  // lost term had.
  EXPECT_EQ(g.dict.next_global_block(), 1u);
  EXPECT_EQ(Add(g, 0, "again", TYPE_SIMPLE), 65537u);
}

TEST_F(GraphDictionaries, AbsentAndRefusedTerms) {
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  Add(g, 0, "http://s", TYPE_URI);
  // A nonzero start value shows that a failed Locate sets id to 0 instead of leaving it alone;
  // isNew starts as true below for the same reason.
  uint64_t id = 7;
  EXPECT_FALSE(g.dict.Locate(0, B("http://nope", TYPE_URI), id));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(g.dict.Locate(2, B("never a type here", XSD_BOOLEAN), id));
  EXPECT_FALSE(g.dict.Locate(1, B("http://s", TYPE_URI), id));

  // Variables and wildcards are never stored, at any position.
  for (uint8_t pos : {0, 1, 2}) {
    bool isNew = true;
    EXPECT_EQ(g.dict.GetOrAdd(pos, B("x", TYPE_VARIABLE), isNew), 0u);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(g.dict.GetOrAdd(pos, B("*", TYPE_WILDCARD), isNew), 0u);
    EXPECT_FALSE(g.dict.Locate(pos, B("x", TYPE_VARIABLE), id));
  }
  EXPECT_EQ(g.dict.MaxPredicateId(), 0u);
  // Datatype numbers from 0x10000 on, and positions beyond the object.
  EXPECT_EQ(Add(g, 0, "v", 0x10000), 0u);
  EXPECT_EQ(Add(g, 1, "v", 0x12345), 0u);
  EXPECT_EQ(Add(g, 3, "v", TYPE_URI), 0u);
  EXPECT_EQ(g.dict.Count(0), 1u);

  // Identifiers no dictionary holds.
  for (uint64_t bad : {uint64_t{0}, uint64_t{2}, uint64_t{65537}, uint64_t{0xFFFF0001}, uint64_t{0xFFFFFFFF},
                       uint64_t{1} << 40})
    EXPECT_TRUE(g.dict.Extract(0, bad).empty()) << bad;
  EXPECT_TRUE(g.dict.Extract(1, 5).empty());
}

TEST_F(GraphDictionaries, StatisticsLines) {
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  Add(g, 0, "http://s", TYPE_URI);
  Add(g, 0, "http://t", TYPE_URI);
  Add(g, 0, "b", TYPE_BLANK);
  StringBuilder out;
  g.dict.Statistics(out, 100u << 20);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(0, 5), "\n    ") << text;
  EXPECT_NE(text.find("    1 <--URI--> "), std::string::npos) << text;
  EXPECT_NE(text.find(" allocated ie "), std::string::npos) << text;
  EXPECT_NE(text.find("% (2 items, average cost : "), std::string::npos) << text;
  EXPECT_NE(text.find("    2 <--BLANK--> "), std::string::npos) << text;
  EXPECT_NE(text.find("% (1 items, average cost : "), std::string::npos) << text;
  // One newline leads the text, which leaves two for the two datatypes stored. The sizes and
  // percentages are not compared, just the fixed wording and the item counts around them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(GraphDictionaries, ManyAtOnceAndClosedDictionaries) {
  DictionariesOwner g(path_);
  ASSERT_EQ(g.Open(), 0);
  std::vector<Blob> terms = {B("http://a", TYPE_URI), B("lit", TYPE_SIMPLE), B("http://a", TYPE_URI),
                             B("v", TYPE_VARIABLE)};
  std::vector<uint64_t> ids;  // resized by the call
  g.dict.GetOrAddMany(0, terms, ids);
  // Results keep the order of the input: the repeated IRI gets the same identifier in both places
  // and the refused variable keeps its slot with 0, so ids[i] belongs to terms[i].
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 65537u);
  EXPECT_EQ(ids[2], 1u);
  EXPECT_EQ(ids[3], 0u);

  g.Close();
  // Closed dictionaries answer as if the term were absent or refused; even the IRI that had
  // identifier 1 a moment ago is not found.
  EXPECT_FALSE(g.dict.IsOpen());
  uint64_t id = 0;
  EXPECT_FALSE(g.dict.Locate(0, B("http://a", TYPE_URI), id));
  EXPECT_TRUE(g.dict.Extract(0, 1).empty());
  EXPECT_EQ(Add(g, 0, "http://b", TYPE_URI), 0u);
  EXPECT_EQ(g.dict.Count(0), 0u);
}

}  // namespace
