// The dictionary, property and spatial tables on a real store: terms added
// across commits survive closing and reopening the store, and the debugger
// knows their data-space types.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/dictionary/dictionary_internal.h"
#include "store/space/inode.h"
#include "support/store_fixture.h"
#include "tvr/store/debug.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/property.h"
#include "tvr/store/spatial.h"
#include "tvr/store/store.h"

using namespace tvr;
using namespace tvr::store;
using tvr::testing::IdOf;

namespace {

// The type travels beside the bytes; the property test relies on it coming back with the value.
Blob B(const std::string& s, uint32_t type = 0) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), type);
}
// Copies the bytes out, so the string stays valid whatever later happens to the memory behind the
// blob.
std::string S(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

class DictionaryStore : public tvr::testing::StoreDir {};

// The same seed and size give the same keys on repeated calls. Duplicates are allowed, so callers
// compare against a map and not against n. The initial empty key is a case of its own and also
// keeps the modulo by out.size() from dividing by zero.
std::vector<std::string> Keys(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out{""};
  while (out.size() < n) {
    std::string k;
    switch (rng() % 4) {
      case 0:
        for (int j = rng() % 8; j > 0; --j) k += static_cast<char>('a' + rng() % 3);
        break;
      case 1:
        k = "http://ns" + std::to_string(rng() % 50) + ".example.org/resource/Item_" + std::to_string(rng() % 100000);
        break;
      case 2:
        k = "\"a literal of some length, number " + std::to_string(rng()) + "\"";
        break;
      default:
        // Extending an earlier key by one or two digits makes terms that are prefixes of others,
        // and repeated picks build chains of them.
        k = out[rng() % out.size()] + std::to_string(rng() % 100);
    }
    out.push_back(k);
  }
  return out;
}

TEST_F(DictionaryStore, TermsSurviveCommitsAndReopen) {
  std::map<std::string, uint32_t> model;
  std::vector<std::string> keys = Keys(30000, 11);
  {
    Store s = OpenStore();
    Dictionary d;
    ASSERT_EQ(d.Bind(s.OpenOrCreate(IdOf(1), 0)), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
      uint32_t id = d.Add(B(keys[i]));
      ASSERT_NE(id, 0u);
      // emplace leaves an existing entry alone, so for a repeated key the next check compares the
      // new answer with the id given the first time.
      auto [it, fresh] = model.emplace(keys[i], id);
      ASSERT_EQ(it->second, id);
      // Commits fall after keys 7000, 14000, 21000 and 28000; the commit after the loop takes in
      // the last 2000.
      if (i % 7000 == 6999) {
        ASSERT_EQ(s.Commit(0).status, 1u);
      }
    }
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  Store s = OpenStore();
  // Open, not OpenOrCreate: the test needs the master written by the first session and must not
  // start with a new one.
  DataSpace master = s.Open(IdOf(1));
  ASSERT_FALSE(master.IsNull());
  const Inode* in = master.inode();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->applicative_type, MASTER_TYPE);
  Dictionary d;
  ASSERT_EQ(d.Bind(master), 0);
  // Ids run from 1 without gaps and repeats use none, so the highest id equals the number of
  // distinct keys.
  ASSERT_EQ(d.MaxId(), model.size());
  for (const auto& [k, id] : model) {
    ASSERT_EQ(d.Locate(B(k)), id) << k;
    Blob b;
    ASSERT_EQ(d.Extract(id, b), 0);
    ASSERT_EQ(S(b), k);
  }
  unsigned matched = 0;
  std::string probe = "http://ns7.example.org/resource/Item_zzz";
  d.Nearest(B(probe), matched);
  // The stored keys go on with digits where the probe has "zzz", so the match has to cover at
  // least the 37 bytes up to "Item_".
  EXPECT_GE(matched, std::string("http://ns7.example.org/resource/Item_").size());
  // A slice after reopening returns the model's order.
  Range r;
  // Named strings keep the bytes behind both bounds alive until the iterator has finished.
  const std::string from = "http://ns1", to = "http://ns2";
  r.from = B(from);
  r.to = B(to);
  SR<Iterator> it = d.Slice(r);
  ASSERT_NE(it, nullptr);
  std::vector<uint32_t> got, want;
  while (uint32_t id = it->Next()) got.push_back(id);
  it = nullptr;  // the iterator holds the dictionary, and so the store

  for (auto m = model.lower_bound("http://ns1"); m != model.end() && m->first <= "http://ns2"; ++m)
    want.push_back(m->second);
  EXPECT_EQ(got, want);
  // Random bounds, offsets and limits over the reopened store.
  std::mt19937 rng(5);
  std::vector<std::string> sorted;
  for (const auto& kv : model) sorted.push_back(kv.first);
  for (int round = 0; round < 60; ++round) {
    std::string lo = sorted[rng() % sorted.size()], hi = sorted[rng() % sorted.size()];
    // Cutting the lower bound to a random prefix, possibly empty, gives bounds that need not be
    // stored terms.
    lo.resize(rng() % (lo.size() + 1));
    // After the swap hi can be empty only when lo is empty too, and the loop below then treats it
    // as no upper bound.
    if (lo > hi) std::swap(lo, hi);
    Range rr;
    rr.from = B(lo);
    rr.to = B(hi);
    rr.offset = rng() % 5;
    rr.limit = 1 + rng() % 200;
    std::vector<uint32_t> g, w;
    SR<Iterator> si = d.Slice(rr);
    ASSERT_TRUE(si);
    while (uint32_t id = si->Next()) g.push_back(id);
    // Skipped terms do not count towards the limit: offset 3 with limit 10 passes over three
    // matches and collects the next ten.
    uint32_t skip = rr.offset;
    for (auto m = model.lower_bound(lo); m != model.end() && (hi.empty() || m->first <= hi) && w.size() < rr.limit; ++m)
      if (skip)
        --skip;
      else
        w.push_back(m->second);
    ASSERT_EQ(g, w) << lo << " .. " << hi;
  }
  // Adding continues after the committed ids; an uncommitted add is gone
  // after the store is closed without a commit.
  EXPECT_EQ(d.Add(B("after reopen")), model.size() + 1);
  // The handles are closed from the dictionary down to the store, so nothing still holds the store
  // when it is opened again.
  d.Close();
  master.Close();
  s.Close();
  Store again = OpenStore();
  Dictionary d2;
  ASSERT_EQ(d2.Bind(again.Open(IdOf(1))), 0);
  EXPECT_EQ(d2.MaxId(), model.size());
  EXPECT_EQ(d2.Locate(B("after reopen")), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(d2.body()->trie().check(), 0);
  ::testing::internal::GetCapturedStderr();
}

// Inside a StablePages scope the trie keeps its page addresses: its own adds
// copy committed pages on write and must be read back from the copies, and
// another thread's adds (made without the scope) must not be hidden by pages
// kept before them.
TEST_F(DictionaryStore, KeptPagesFollowTheScopesOwnWritesAndOtherWriters) {
  std::vector<std::string> keys = Keys(24000, 5);
  std::map<std::string, uint32_t> model;
  Store s = OpenStore();
  Dictionary d;
  ASSERT_EQ(d.Bind(s.OpenOrCreate(IdOf(1), 0)), 0);
  auto add = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const uint32_t id = d.Add(B(keys[i]));
      ASSERT_NE(id, 0u) << keys[i];
      auto [it, fresh] = model.emplace(keys[i], id);
      ASSERT_EQ(it->second, id) << keys[i];
    }
  };
  auto all_found = [&] {
    for (const auto& [k, id] : model) ASSERT_EQ(d.Locate(B(k)), id) << k;
  };
  add(0, 8000);
  ASSERT_EQ(s.Commit(0).status, 1u);
  {
    StablePages pages;
    all_found();  // every page read once, from the committed store
    add(8000, 16000);  // writes copy those pages
    all_found();
  }
  ASSERT_EQ(s.Commit(0).status, 1u);
  {
    StablePages pages;
    add(16000, 16100);  // a scope that begins with adds
    all_found();
    std::map<std::string, uint32_t> theirs;
    std::thread other([&] {
      for (size_t i = 16100; i < keys.size(); ++i) theirs.emplace(keys[i], d.Add(B(keys[i])));
    });
    other.join();
    for (const auto& [k, id] : theirs) {
      auto [it, fresh] = model.emplace(k, id);
      ASSERT_EQ(it->second, id) << k;
    }
    all_found();
    add(0, keys.size());  // all present: the same ids
  }
  ASSERT_EQ(s.Commit(0).status, 1u);
  all_found();
  EXPECT_EQ(d.MaxId(), model.size());
}

TEST_F(DictionaryStore, PropertyAndSpatialOnAStore) {
  {
    Store s = OpenStore();
    Property p;
    ASSERT_EQ(p.Open(s, IdOf(10), IdOf(11)), 0);
    ASSERT_EQ(p.Set(B("graph"), B("codec"), B("int", 5)), 0);
    SpatialBox box(s.OpenOrCreate(IdOf(12), 0));
    SpatialBase::RecordEntry e;
    e.id = 42;
    // 2.5 has an exact binary form, so the value read back can be compared with plain equality.
    e.values[3] = 2.5;
    ASSERT_EQ(box._Add(e, true), 0);
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  Store s = OpenStore();
  Property p;
  ASSERT_EQ(p.Open(s, IdOf(10), IdOf(11)), 0);
  Blob v = p.Get(B("graph"), B("codec"));
  EXPECT_EQ(S(v), "int");
  // The type given to Set is stored along with the value, so both must survive the reopen.
  EXPECT_EQ(v.type, 5u);
  SpatialBox box(s.Open(IdOf(12)));
  SpatialBase::RecordEntry e;
  ASSERT_EQ(box._GetEntry(42, e), 0);
  EXPECT_EQ(e.values[3], 2.5);
  // One record is stored, so MaxId is 1: it does not follow the entry's own id, 42, by which
  // _GetEntry finds it.
  EXPECT_EQ(box.MaxId(), 1u);
}

TEST(DictionaryTypes, RegisteredWithTheDebugger) {
  // Tag and name are checked as a pair, so a type registered under another's tag fails as well as
  // a missing one. The inspector must be present too.
  struct T {
    uint32_t tag;
    const char* name;
  };
  for (T t : {T{0x10000, "dictionary::master"}, T{0x10001, "dictionary::trie"}, T{0x10002, "dictionary::blob"},
              T{0x30000, "index::SPATIAL3D"}}) {
    const ApplicativeType* a = ApplicativeType::Find(INODE_FILE, t.tag);
    ASSERT_NE(a, nullptr) << t.name;
    EXPECT_STREQ(a->name, t.name);
    EXPECT_NE(a->inspector, nullptr);
  }
}

}  // namespace
