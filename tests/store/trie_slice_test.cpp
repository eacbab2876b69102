// Ordered slices: ids in byte order of their terms between tight bounds,
// with offset and limit, tolerant of keys added while iterating.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tvr/store/dictionary.h"

using namespace tvr;

namespace {

Blob B(const std::string& s) { return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size())); }

struct Fixture {
  store::MemoryCatalog cat{12};
  std::shared_ptr<store::MemorySpace> master = cat.Create();
  store::Dictionary dict;
  Fixture() { EXPECT_EQ(dict.Bind(master), 0); }
  std::vector<uint32_t> slice(const std::string* from, const std::string* to, uint32_t offset = 0,
                              uint32_t limit = 0xFFFFFFFF) {
    store::Range r;
    if (from) r.from = B(*from);
    if (to) r.to = B(*to);
    r.offset = offset;
    r.limit = limit;
    SR<store::Iterator> it = dict.Slice(r);
    std::vector<uint32_t> out;
    EXPECT_NE(it, nullptr);
    if (!it) return out;
    while (uint32_t id = it->Next()) out.push_back(id);
    EXPECT_EQ(it->Next(), 0u);

    return out;
  }
};

using V = std::vector<uint32_t>;

TEST(TrieSlice, WorkedExamples) {
  Fixture f;
  f.dict.Add(B("a"));
  f.dict.Add(B("ab"));
  f.dict.Add(B("b"));
  std::string a = "a", ab = "ab", b = "b";
  EXPECT_EQ(f.slice(nullptr, nullptr), (V{1, 2, 3}));
  EXPECT_EQ(f.slice(nullptr, nullptr, 0, 2), (V{1, 2}));
  EXPECT_EQ(f.slice(nullptr, nullptr, 0, 0), V{});
  EXPECT_EQ(f.slice(&ab, nullptr), (V{2, 3}));
  EXPECT_EQ(f.slice(&b, nullptr), (V{3}));
  EXPECT_EQ(f.slice(nullptr, &a), (V{1}));
  EXPECT_EQ(f.slice(nullptr, nullptr, 1), (V{2, 3}));
  EXPECT_EQ(f.slice(&b, &a), V{});
}

TEST(TrieSlice, KeyAndDictionary) {
  Fixture f;
  f.dict.Add(B("a"));
  f.dict.Add(B("ab"));
  store::Range r;
  SR<store::Iterator> it = f.dict.Slice(r);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Next(), 1u);
  EXPECT_EQ(it->Next(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(it->Key().data), it->Key().size), "ab");
  store::TargetId id = 0;
  it->Id(id);
  EXPECT_EQ(id, 2u);
  store::Dictionary d = it->GetDictionary();
  EXPECT_EQ(d.body(), f.dict.body());

}

TEST(TrieSlice, EmptyKeyComesFirst) {
  Fixture f;
  f.dict.Add(B("m"));
  f.dict.Add(B(""));
  std::string empty;
  EXPECT_EQ(f.slice(nullptr, nullptr), (V{2, 1}));
  EXPECT_EQ(f.slice(&empty, nullptr), (V{2, 1}));
}

TEST(TrieSlice, AddsDuringIteration) {
  Fixture f;
  for (const char* k : {"b", "d", "f", "h"}) f.dict.Add(B(k));
  store::Range r;
  SR<store::Iterator> it = f.dict.Slice(r);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Next(), 1u);  // "b"
  f.dict.Add(B("c"));         // after the current key: not returned
  f.dict.Add(B("a"));         // before it
  f.dict.Add(B("dd"));
  EXPECT_EQ(it->Next(), 2u);  // "d"
  EXPECT_EQ(it->Next(), 3u);  // "f"
  f.dict.Add(B("g"));
  EXPECT_EQ(it->Next(), 4u);  // "h"
  EXPECT_EQ(it->Next(), 0u);

}

// An add can turn the node that ends the range into another one (a bud
// becomes a leaf): the bound is found again, and nothing beyond it comes out.
TEST(TrieSlice, UpperBoundHoldsWhenItsNodeChanges) {
  Fixture f;
  for (const char* k : {"a", "b", "c"}) f.dict.Add(B(k));
  const std::string b = "b";
  store::Range r;
  r.to = B(b);
  r.limit = 0xFFFFFFFF;
  SR<store::Iterator> it = f.dict.Slice(r);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Next(), 1u);  // "a"
  f.dict.Add(B("ba"));        // the bud of "b" becomes a leaf with a child
  EXPECT_EQ(it->Next(), 2u);  // "b"
  EXPECT_EQ(it->Next(), 0u);  // not "c"
}

TEST(TrieSliceDeath, ReverseIsRefused) {
  Fixture f;
  store::Range r;
  r.reverse = true;
  EXPECT_DEATH(f.dict.Slice(r), "range.reverse == false");
}

// Random bounds against std::map's ordered view: the ids of exactly the keys
// in [from, to], after `offset` keys, at most `limit`.
TEST(TrieSlice, DifferentialAgainstMap) {
  std::mt19937 rng(99);
  Fixture f;
  std::map<std::string, uint32_t> model;
  std::vector<std::string> ns = {"http://a.org/", "http://a.org/x/", "http://b.net/res/Item_", "urn:", "\"lit"};
  for (int i = 0; i < 6000; ++i) {
    std::string k;
    if (rng() % 4 == 0) {
      for (int j = rng() % 5; j > 0; --j) k += static_cast<char>('a' + rng() % 3);
    } else {
      k = ns[rng() % ns.size()];
      for (int j = rng() % 40; j > 0; --j) k += static_cast<char>('0' + rng() % 12);
    }
    uint32_t id = f.dict.Add(B(k));
    model.emplace(k, id);
  }
  std::vector<std::string> keys;
  for (const auto& kv : model) keys.push_back(kv.first);
  auto bound = [&](std::string& out) -> bool {
    switch (rng() % 4) {
      case 0:
        return false;  // none
      case 1:
        out = keys[rng() % keys.size()];  // a stored key
        return true;
      case 2:
        out = keys[rng() % keys.size()];  // a prefix of one
        out.resize(rng() % (out.size() + 1));
        return true;
      default:
        out = keys[rng() % keys.size()];  // off the paths
        if (!out.empty()) out[rng() % out.size()] = static_cast<char>(rng() % 128);
        out += static_cast<char>('0' + rng() % 70);
        return true;
    }
  };
  for (int round = 0; round < 1500; ++round) {
    std::string from, to;
    bool hf = bound(from), ht = bound(to);
    ht = ht && !to.empty();  // an empty upper bound means no bound
    uint32_t offset = rng() % 3 == 0 ? rng() % 20 : 0;
    uint32_t limit = rng() % 3 == 0 ? rng() % 50 : 0xFFFFFFFF;
    V want;
    auto it = hf ? model.lower_bound(from) : model.begin();
    uint32_t skipped = 0;
    for (; it != model.end(); ++it) {
      if (ht && it->first > to) break;
      if (hf && !ht && false) break;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      if (want.size() >= limit) break;
      want.push_back(it->second);
    }
    if (hf && ht && from > to) want.clear();
    ASSERT_EQ(f.slice(hf ? &from : nullptr, ht ? &to : nullptr, offset, limit), want)
        << "from " << (hf ? from : "-") << " to " << (ht ? to : "-") << " offset " << offset << " limit " << limit << " first " << (hf && model.lower_bound(from) != model.end() ? model.lower_bound(from)->first : "");
  }
}

// Keys added between calls of Next never appear, and the walk finds its
// place again after every change: the result is the slice as it was.
TEST(TrieSlice, RandomAddsWhileIterating) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    Fixture f;
    std::map<std::string, uint32_t> model;
    auto randomKey = [&] {
      std::string k = rng() % 2 ? "http://x.org/" : "";
      for (int j = rng() % 30; j > 0; --j) k += static_cast<char>('a' + rng() % 4);
      return k;
    };
    for (int i = 0; i < 400; ++i) {
      std::string k = randomKey();
      model.emplace(k, f.dict.Add(B(k)));
    }
    std::string from = randomKey(), to = randomKey();
    if (from > to) std::swap(from, to);
    bool hasTo = !to.empty();
    V want;
    for (auto it = model.lower_bound(from); it != model.end() && (!hasTo || it->first <= to); ++it)
      want.push_back(it->second);
    store::Range r;
    r.from = B(from);
    if (hasTo) r.to = B(to);
    SR<store::Iterator> it = f.dict.Slice(r);
    ASSERT_NE(it, nullptr);
    V got;
    while (uint32_t id = it->Next()) {
      got.push_back(id);
      for (int j = rng() % 4; j > 0; --j) f.dict.Add(B(randomKey()));
    }

    ASSERT_EQ(got, want) << "round " << round << " from " << from << " to " << to;
  }
}

}  // namespace
