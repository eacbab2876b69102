// Term dictionary: slot layouts, blob sharing, extraction, the refusals, and
// a differential run against std::map on random keys of every shape.
#include "tvr/store/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/dictionary/dictionary_internal.h"
#include "tvr/report.h"
#include "tvr/result.h"
#include "tvr/store/page_space.h"

using namespace tvr;

namespace {


// Takes the length from the string, so the binary keys with zero bytes made further down pass
// through whole.
Blob B(const std::string& s, uint32_t type = 0) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), type);
}
std::string S(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

// The catalog comes first because it creates the master, and the dictionary last because it binds
// to it; destruction runs the other way.
struct Fixture {
  store::MemoryCatalog cat{12};
  std::shared_ptr<store::MemorySpace> master = cat.Create();
  store::Dictionary dict;
  Fixture() { EXPECT_EQ(dict.Bind(master), 0); }
  // Slots are 16 bytes and follow a 48-byte header. Ids start at 1, so id 1 is at (1 + 2) * 16 =
  // 48. The cast widens the id before the arithmetic, so large ids do not wrap in 32 bits.
  const uint8_t* slot(uint32_t id) { return master->GetR((uint64_t(id) + 2) * 16); }
  // A failed extraction is reported with its id but does not stop the test; the string comparison
  // in the caller then usually fails as well.
  std::string extract(uint32_t id) {
    Blob b;
    EXPECT_EQ(dict.Extract(id, b), 0) << id;
    return S(b);
  }
};

TEST(Dictionary, BindCreatesMaster) {
  Fixture f;
  // The header alone: the version is at byte 12, and two 16-byte space ids are at 16 and 32. No
  // slot exists yet.
  EXPECT_EQ(f.master->Size(), 48u);
  EXPECT_EQ(f.master->ApplicativeType(), 0x10000u);
  const uint8_t* h = f.master->GetR(0);
  uint32_t version;
  std::memcpy(&version, h + 12, 4);
  EXPECT_EQ(version, 1u);
  EXPECT_NE(std::memcmp(h + 16, h + 32, 16), 0);
  EXPECT_EQ(f.dict.MaxId(), 0u);
  // The master and the two spaces that binding created beside it.
  EXPECT_EQ(f.cat.Count(), 3u);
  // Opening by the id stored at byte 32 shows that the header really leads to the blob space.
  auto blob = f.cat.Open(h + 32);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->ApplicativeType(), 0x10002u);
}

TEST(Dictionary, RefusesOtherVersion) {
  Fixture f;
  uint32_t two = 2;
  // Overwrites the version in place while the first handle stays bound; a new bind reads it again,
  // refuses and leaves its handle null.
  std::memcpy(f.master->GetW(12), &two, 4);
  store::Dictionary again;
  testing::internal::CaptureStderr();
  EXPECT_EQ(again.Bind(f.master), E_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "** incorrect DICTIONARY_VERSION 2\n");
  EXPECT_TRUE(again.IsNull());
}

TEST(Dictionary, SlotForms) {
  Fixture f;
  std::string t15(15, 'a'), t16(16, 'b'), t17(17, 'c');
  // The blob space is taken before any term is added, so its size can be followed from one term to
  // the next.
  auto blob = f.dict.body()->blobs();
  EXPECT_EQ(f.dict.Add(B(t15)), 1u);
  EXPECT_EQ(f.slot(1)[0], 15);
  // One length byte and 15 bytes of text fill the 16-byte slot exactly, which makes 15 the longest
  // inline term.
  EXPECT_EQ(std::memcmp(f.slot(1) + 1, t15.data(), 15), 0);
  EXPECT_EQ(f.master->Size(), 64u);
  EXPECT_EQ(f.dict.Add(B(t16)), 2u);
  EXPECT_EQ(f.slot(2)[0], 16);
  // One byte more and the text moves to the blob space; 16 bytes need no padding there.
  EXPECT_EQ(blob->Size(), 16u);
  EXPECT_EQ(f.dict.Add(B(t17)), 3u);
  // The 17 bytes are padded to 32, which brings the space from 16 to 48.
  EXPECT_EQ(blob->Size(), 48u);
  uint32_t off;
  std::memcpy(&off, f.slot(3) + 12, 4);
  // The offset is in units of 16 bytes: the third term starts at byte 16 and is stored as 1.
  EXPECT_EQ(off, 1u);
  // Starts out true so that the false below must have been written by Add.
  bool added = true;
  EXPECT_EQ(f.dict.Add(B(t16), added), 2u);
  EXPECT_FALSE(added);
  EXPECT_EQ(f.extract(1), t15);
  EXPECT_EQ(f.extract(2), t16);
  EXPECT_EQ(f.extract(3), t17);
}

TEST(Dictionary, NeighboursShareBlobs) {
  Fixture f;
  std::string a = "http://example.org/abcdefghijk";  // 30 bytes
  ASSERT_EQ(a.size(), 30u);
  ASSERT_EQ(f.dict.Add(B(a)), 1u);
  uint64_t blobSize = f.dict.body()->blobs()->Size();
  ASSERT_EQ(f.dict.Add(B(a + "XY")), 2u);
  // The 30 bytes already stored serve as the start of the new 32-byte term, and its last two bytes
  // go into the slot, so the blob space does not grow.
  EXPECT_EQ(f.dict.body()->blobs()->Size(), blobSize);
  EXPECT_EQ(f.slot(2)[1], 2);  // two-byte suffix
  // Bytes 12 to 15 hold the blob offset, the same for both slots.
  EXPECT_EQ(std::memcmp(f.slot(1) + 12, f.slot(2) + 12, 4), 0);
  std::string c = a;
  // Equal length but another last byte: the stored blob is no longer a prefix of this term, so it
  // needs a blob of its own.
  c.back() = 'Z';
  ASSERT_EQ(f.dict.Add(B(c)), 3u);
  EXPECT_GT(f.dict.body()->blobs()->Size(), blobSize);
  EXPECT_EQ(f.extract(1), a);
  EXPECT_EQ(f.extract(2), a + "XY");
  EXPECT_EQ(f.extract(3), c);
  EXPECT_EQ(f.dict.Locate(B(a)), 1u);
  EXPECT_EQ(f.dict.Locate(B(a + "XY")), 2u);
  EXPECT_EQ(f.dict.Locate(B(c)), 3u);
  // A chain of small extensions keeps sharing the first blob.
  ASSERT_EQ(f.dict.Add(B(a + "XYZ")), 4u);
  EXPECT_EQ(f.extract(4), a + "XYZ");
  uint32_t len = 0;
  Blob part;
  // An end of 0 means up to the end of the term. From 28 the slice takes "jk" from the shared blob
  // and "XYZ" from the slot, so it crosses the seam between them. len reports the whole term, 33,
  // not the slice.
  ASSERT_EQ(f.dict.ExtractSlice(4, part, 28, 0, len), 0);
  EXPECT_EQ(S(part), "jkXYZ");
  EXPECT_EQ(len, 33u);
  // Stopping at 31 takes in just the first of the inline bytes.
  ASSERT_EQ(f.dict.ExtractSlice(4, part, 2, 31, len), 0);
  EXPECT_EQ(S(part), a.substr(2) + "X");
}

TEST(Dictionary, TypesAndSlices) {
  Fixture f;
  // The types given are 0, 5 and 9 in that order, which matters for the type read back below.
  EXPECT_EQ(f.dict.Add(B("0123456789")), 1u);
  EXPECT_EQ(f.dict.Add(B("typed", 5)), 2u);
  EXPECT_EQ(f.dict.Add(B("other", 9)), 3u);
  // A type past 16 bits (a refused datatype) is refused, and nothing added.
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.dict.Add(B("wide", 0x10000)), 0u);
  EXPECT_EQ(f.dict.Add(B("wide", 0xFFFFFFFFu)), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("term refused"), std::string::npos);
  EXPECT_EQ(f.dict.MaxId(), 3u);
  Blob b;
  ASSERT_EQ(f.dict.Extract(1, b), 0);
  // Term 1 was added with type 0 and comes back with 5: the type belongs to the dictionary and not
  // to the term. The first non-zero one stays, and the later 9 does not replace it.
  EXPECT_EQ(b.type, 5u);
  // Lookup goes by the bytes alone, so a different type still finds the term.
  EXPECT_EQ(f.dict.Locate(B("typed", 0)), 2u);
  uint32_t len = 0;
  ASSERT_EQ(f.dict.ExtractSlice(1, b, 2, 0, len), 0);
  EXPECT_EQ(S(b), "23456789");
  EXPECT_EQ(len, 10u);
  // A start equal to the length is refused instead of giving an empty slice.
  EXPECT_EQ(f.dict.ExtractSlice(1, b, 10, 0, len), E_FAIL);
  EXPECT_EQ(f.dict.Extract(0, b), E_FAIL);
  EXPECT_EQ(f.dict.Extract(4, b), E_FAIL);
  ASSERT_EQ(f.dict.Strlen(1, len), 0);
  EXPECT_EQ(len, 10u);
  // With true, a partial match is reported up to where it stops, here after "0123"; with false,
  // the same comparison gives 0.
  EXPECT_EQ(f.dict.CompareSlice(1, B("0123x"), 0, 5, len, true), 4u);
  EXPECT_EQ(f.dict.CompareSlice(1, B("0123x"), 0, 5, len, false), 0u);
  // The result is the position reached and not the number of bytes compared: 3 to 10 compares
  // seven bytes and returns 10.
  EXPECT_EQ(f.dict.CompareSlice(1, B("0123456789"), 3, 10, len, false), 10u);
  EXPECT_EQ(f.dict.CompareSlice(9, B("0123"), 0, 4, len, true), 0u);
  // Handles share one body.
  SR<store::DictionaryInternal> body(f.dict.body());
  store::Dictionary other(body);
  EXPECT_EQ(other.Locate(B("typed")), 2u);
  other.Close();
  EXPECT_TRUE(other.IsNull());
  EXPECT_EQ(other.Locate(B("typed")), 0u);
  EXPECT_EQ(f.dict.Locate(B("typed")), 2u);
}

TEST(Dictionary, EmptyKeyIsLocatable) {
  Fixture f;
  // 0 means absent. The empty key is a term like others once added, so before that it must not be
  // found.
  EXPECT_EQ(f.dict.Locate(B("")), 0u);
  EXPECT_EQ(f.dict.Add(B("x")), 1u);
  EXPECT_EQ(f.dict.Add(B("")), 2u);
  EXPECT_EQ(f.dict.Locate(B("")), 2u);
  EXPECT_EQ(f.dict.Add(B("")), 2u);
  EXPECT_EQ(f.extract(2), "");
  unsigned matched = 9;
  // Neither term shares a byte with "zz", and the empty term is the answer with nothing matched.
  // The 9 set before shows that matched is written.
  EXPECT_EQ(f.dict.Nearest(B("zz"), matched), 2u);
  EXPECT_EQ(matched, 0u);
}

// A long key whose MurmurHash2 is 0: crafted by inverting the hash's last
// block, so the test needs no search.
std::string keyWithHashZero(size_t len) {
  const uint32_t m = 0x5bd1e995;
  // An odd number has an inverse modulo 2^32 and is its own inverse modulo 8. Starting from m thus
  // gives 3 correct low bits, and each round doubles them: 6, 12, 24, 48. Five rounds are more
  // than the 32 bits need.
  uint32_t minv = m;
  for (int i = 0; i < 5; ++i) minv *= 2 - m * minv;  // Newton: inverse mod 2^32
  std::string k(len, 'a');
  for (size_t i = 0; i < len; ++i) k[i] = static_cast<char>('a' + (i * 7) % 26);
  // Follows MurmurHash2 with a seed of 0, where the state starts as the length.
  uint32_t h = static_cast<uint32_t>(len);
  // Mixes all blocks except the last, which is left to be solved for: with 40 bytes, nine are
  // mixed and bytes 36 to 39 stay free. len must be a non-zero multiple of 4, or the bytes would
  // not split this way.
  for (size_t i = 0; i + 4 < len; i += 4) {
    uint32_t w;
    std::memcpy(&w, k.data() + i, 4);
    w *= m;
    w ^= w >> 24;
    w *= m;
    h *= m;
    h ^= w;
  }
  // The last block must bring h to 0 (the finalisation keeps 0 at 0).
  uint32_t want = h * m;  // mix(k) must equal h * m
  uint32_t x = want * minv;
  x ^= x >> 24;  // x ^ (x >> 24) inverts itself for shifts of 24
  // Undoes the mixing of a block in reverse order: multiply by the inverse, undo the shift,
  // multiply by the inverse again.
  uint32_t last = x * minv;
  std::memcpy(&k[len - 4], &last, 4);
  return k;
}

TEST(Dictionary, LongKeyWithHashZero) {
  std::string k = keyWithHashZero(40);
  // The rest of the test means something only if the crafted key really hashes to 0.
  ASSERT_EQ(B(k).hash(), 0u);
  Fixture f;
  ASSERT_EQ(f.dict.Add(B(k)), 1u);
  EXPECT_EQ(f.dict.Locate(B(k)), 1u);
  std::string near = k;
  // Changes one bit in the block before the last. Every later step of the hash is reversible, so
  // this key cannot hash to 0 as well.
  near[30] ^= 1;
  EXPECT_EQ(f.dict.Locate(B(near)), 0u);
  EXPECT_EQ(f.dict.Add(B(near)), 2u);
  EXPECT_EQ(f.dict.Add(B(k + "tail-beyond")), 3u);
  EXPECT_EQ(f.dict.Locate(B(k)), 1u);
  EXPECT_EQ(f.dict.Locate(B(near)), 2u);
  EXPECT_EQ(f.extract(1), k);
}

TEST(Dictionary, RefusesIdsBeyond31Bits) {
  Fixture f;
  ASSERT_EQ(f.dict.Add(B("first")), 1u);
  // The master's count is in its first 8 bytes. Set to the largest 31-bit number, it makes the
  // next id 2^31, which is refused.
  uint64_t count = 0x7FFFFFFF;
  std::memcpy(f.master->GetW(0), &count, 8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.dict.Add(B("second")), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("31 bits"), std::string::npos);
  // The refused term must not stay behind in the trie, where a lookup would find it without a
  // slot.
  EXPECT_EQ(f.dict.Locate(B("second")), 0u);
  EXPECT_EQ(f.dict.Locate(B("first")), 1u);
  EXPECT_EQ(f.dict.MaxId(), 0x7FFFFFFFu);
}

TEST(Dictionary, FailedSlotAppendIsNotSuccess) {
  Fixture f;
  ASSERT_EQ(f.dict.Add(B("one")), 1u);
  // The store refuses to grow: nothing changes.
  f.master->SetLimit(f.master->AllocationSize());
  std::string big(5000, 'q');
  for (int i = 0; i < 300; ++i) {
    // Stops once another 16-byte slot would no longer fit, so the next Add is the one that needs
    // growth.
    if (f.master->Size() + 16 > f.master->AllocationSize()) break;
    ASSERT_NE(f.dict.Add(B("fill" + std::to_string(i))), 0u);
  }
  uint32_t before = f.dict.MaxId();
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.dict.Add(B("refused")), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.dict.Locate(B("refused")), 0u);
  EXPECT_EQ(f.dict.MaxId(), before);
  f.master->SetLimit(~uint64_t{0});
  // With the cap lifted the same term gets the very next id, so the refusal used none up.
  EXPECT_EQ(f.dict.Add(B("refused")), before + 1);
  EXPECT_EQ(f.extract(before + 1), "refused");
  // A master whose size does not match its count refuses to append.
  ASSERT_NE(f.master->Append(16, 0, 3), ~uint64_t{0});
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.dict.Add(B("misplaced")), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("instead of"), std::string::npos);
  EXPECT_EQ(f.dict.Locate(B("misplaced")), 0u);
}

TEST(Dictionary, RangePrints) {
  store::Range r;
  r.limit = 0;
  StringBuilder sb;
  sb << r;
  // Empty bounds, a zero limit and the unset options leave no trace in the text.
  EXPECT_EQ(sb.str(), "[..]");
  r.from = Blob("a");
  r.to = Blob("b");
  r.offset = 3;
  r.limit = 10;
  r.reverse = true;
  StringBuilder sb2;
  sb2 << r;
  // The offset is printed with the lower bound, as +3, and #1 is the length of each bound.
  EXPECT_EQ(sb2.str(), "[{a}#1+3..{b}#1].limit(10).reverse");
}

TEST(Dictionary, HistogramMedian) {
  std::map<uint64_t, uint64_t> h{{20, 3}, {40, 1}};
  // The map goes from a value to how often it occurs, so this one stands for 20, 20, 20, 40. The
  // second argument is a rank from 0: rank 2 is still 20 and rank 3 is 40. A rank past the end
  // gives the last value, and an empty map gives 0.
  EXPECT_EQ(store::HistogramMedian(h, 2), 20u);
  EXPECT_EQ(store::HistogramMedian(h, 3), 40u);
  EXPECT_EQ(store::HistogramMedian(h, 9), 40u);
  EXPECT_EQ(store::HistogramMedian({}, 0), 0u);
}

TEST(Dictionary, InspectAndAnalyse) {
  Fixture f;
  f.dict.Add(B("short"));
  f.dict.Add(B("a term longer than fifteen bytes"));
  std::string out;
  EXPECT_EQ(f.dict.inspect(2, out), 0);
  // The term is exactly 32 bytes and the first to need a blob, hence offset 0, with no suffix in
  // the slot.
  EXPECT_EQ(out, "entry #2 size: 32 type: blobbed blob_offset: 0 blob_suffix_len: 0 meat: {a term longer than fifteen bytes}#32\n");
  out.clear();
  EXPECT_EQ(f.dict.inspect(3, out), E_FAIL);
  // A bad id gives both the failure code and a line of text.
  EXPECT_EQ(out, "entry #3 is not accessible\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.dict.analyseBlobSize(), 0);
  std::string a = testing::internal::GetCapturedStderr();
  EXPECT_NE(a.find("Number of inplace slots 1"), std::string::npos) << a;
  EXPECT_NE(a.find("Number of blobbed slots 1"), std::string::npos) << a;
}

// Random keys of every shape against std::map: ids in order of arrival,
// Locate, Extract and Nearest agree, the trie checks clean, and a second
// binding on the same spaces (a reopen) sees the same.
std::vector<std::string> randomKeys(std::mt19937& rng, size_t n) {
  // A pool of 300 namespaces, so that many IRIs share long beginnings.
  std::vector<std::string> ns;
  for (int i = 0; i < 300; ++i) {
    std::string s = "http://ns" + std::to_string(rng() % 100000) + ".example.org/";
    for (int j = rng() % 40; j > 0; --j) s += static_cast<char>('a' + rng() % 26);
    ns.push_back(s + "/");
  }
  std::vector<std::string> keys;
  // Puts the empty key into the run and gives the cases that reuse an earlier key something to
  // pick from.
  keys.push_back("");
  while (keys.size() < n) {
    std::string k;
    switch (rng() % 9) {
      case 0:  // short, small alphabet: dense shared prefixes
        for (int j = rng() % 6; j > 0; --j) k += static_cast<char>('a' + rng() % 3);
        break;
      case 1:  // around the inline/blob boundary
        // Lengths 14 to 17, on both sides of the 15 bytes that still fit in a slot.
        k = std::string(14 + rng() % 4, 'x');
        for (auto& c : k) c = static_cast<char>('k' + rng() % 4);
        break;
      case 2:
      case 3:
      case 4: {  // IRIs of 20 to 300 bytes in shared namespaces
        k = ns[rng() % ns.size()];
        // A namespace can be up to 67 bytes, longer than the target; the key is then the namespace
        // itself and may occur again.
        size_t target = 20 + rng() % 281;
        while (k.size() < target) k += static_cast<char>("abcdefghij0123456789_"[rng() % 21]);
        if (k.size() > 300) k.resize(300);
        break;
      }
      case 5: {  // literals
        k = "\"lit " + std::to_string(rng() % 1000000) + "\"";
        break;
      }
      case 6: {  // numbers in packed binary forms (with zero bytes)
        uint64_t v = rng() % 5000;
        v = (v << 32) | (rng() & 0xFF);
        // The length of 8 is given explicitly because the number contains zero bytes that would
        // otherwise end the string.
        k.assign(reinterpret_cast<const char*>(&v), 8);
        break;
      }
      case 7: {  // a previous key extended by a few bytes (blob sharing)
        if (keys.empty()) break;
        k = keys[rng() % keys.size()];
        for (int j = 1 + rng() % 8; j > 0; --j) k += static_cast<char>('A' + rng() % 4);
        break;
      }
      case 8: {  // a previous long key differing near its end
        k = keys[rng() % keys.size()];
        // Flips the case bit of one of the last two bytes, so 'a' becomes 'A' and the keys part
        // almost at their end. Keys of one or two bytes stay as they are and come out as
        // duplicates.
        if (k.size() > 2) k[k.size() - 1 - rng() % 2] ^= 0x20;
        break;
      }
    }
    keys.push_back(k);
  }
  return keys;
}

TEST(Dictionary, DifferentialAgainstMap) {
  std::mt19937 rng(20261226);
  Fixture f;
  std::map<std::string, uint32_t> model;
  // The filler at index 0 lets an id serve directly as the index, and makes byId.size() the id
  // that the next new term must get.
  std::vector<std::string> byId{""};
  std::vector<std::string> keys = randomKeys(rng, 200000);
  for (const std::string& k : keys) {
    bool added = false;
    uint32_t id = f.dict.Add(B(k), added);
    auto it = model.find(k);
    if (it == model.end()) {
      ASSERT_TRUE(added) << k;
      ASSERT_EQ(id, byId.size()) << k;
      model[k] = id;
      byId.push_back(k);
    } else {
      ASSERT_FALSE(added);
      ASSERT_EQ(id, it->second) << k;
    }
  }
  ASSERT_EQ(f.dict.MaxId(), model.size());
  testing::internal::CaptureStderr();
  ASSERT_EQ(f.dict.body()->trie().check(), 0);
  testing::internal::GetCapturedStderr();

  // Run on both handles. The ASSERT macros return from the lambda alone, so it must return nothing
  // and a failure does not end the test around it.
  auto verify = [&](store::Dictionary& d) {
    for (const auto& [k, id] : model) {
      ASSERT_EQ(d.Locate(B(k)), id) << k;
      Blob b;
      ASSERT_EQ(d.Extract(id, b), 0);
      ASSERT_EQ(S(b), k);
    }
    // Absent keys: mutations of present ones.
    std::mt19937 r2(5);
    for (int i = 0; i < 20000; ++i) {
      std::string k = byId[1 + r2() % (byId.size() - 1)];
      // The empty key can be drawn too. It has no byte to change, and the modulo by its size would
      // divide by zero, so it is extended instead.
      if (r2() % 2 || k.empty())
        k += static_cast<char>(r2() % 256);
      else
        k[r2() % k.size()] ^= static_cast<char>(1 + r2() % 255);
      auto it = model.find(k);
      ASSERT_EQ(d.Locate(B(k)), it == model.end() ? 0u : it->second);
      // Nearest: a term that agrees with k on its first `matched` bytes
      // (or on all of its own, when it is shorter).
      unsigned matched = 0;
      uint32_t n = d.Nearest(B(k), matched);
      ASSERT_LE(matched, k.size());
      // With no nearest term there is nothing to compare.
      if (n) {
        const std::string& t = byId[n];
        size_t common = 0;
        while (common < t.size() && common < k.size() && t[common] == k[common]) ++common;
        ASSERT_GE(common, std::min<size_t>(matched, t.size())) << "nearest " << t << " of " << k;
      }
    }
  };
  verify(f.dict);
  store::Dictionary reopened;
  // Binds to the same master while the first handle is still open; it must find the terms through
  // the spaces alone.
  ASSERT_EQ(reopened.Bind(f.master), 0);
  ASSERT_EQ(reopened.MaxId(), model.size());
  verify(reopened);
  // Adding through the reopened handle continues the ids.
  EXPECT_EQ(reopened.Add(B("after reopen, a new term")), model.size() + 1);
}

// Long keys that part from each other at every position around the trie's
// 6-byte leaves and the 24-byte threshold of hashed leaves, in both orders
// of arrival: the re-storing of hashed leaves at each offset.
TEST(Dictionary, LongKeysPartingAtEveryPosition) {
  for (int order = 0; order < 2; ++order) {
    Fixture f;
    std::map<std::string, uint32_t> model;
    // The base is 55 bytes, so all the keys are past the 24-byte threshold and part at positions
    // 55 to 124.
    std::string base = "http://example.org/a/rather/long/common/prefix/of/iris/";
    std::vector<std::string> keys;
    for (size_t cut = 0; cut < 70; ++cut) {
      std::string k = base + std::string(70, 'm');
      // For cut 1 the three keys end in "mZmmm...", "m" and "mZ!": one long key, a prefix that
      // stops before its 'Z', and a sibling that leaves it just after.
      if (cut < k.size()) k[base.size() + cut] = 'Z';
      keys.push_back(k);
      keys.push_back(k.substr(0, base.size() + cut));          // a prefix of it
      keys.push_back(k.substr(0, base.size() + cut + 1) + "!");  // and a sibling
    }
    // Reversed, the keys that part deepest come first, so leaves are split in the opposite order.
    if (order) std::reverse(keys.begin(), keys.end());
    for (const std::string& k : keys) {
      uint32_t id = f.dict.Add(B(k));
      auto [it, fresh] = model.emplace(k, id);
      ASSERT_EQ(it->second, id) << k;
      if (fresh) {
        ASSERT_EQ(id, model.size());
      }
    }
    for (const auto& [k, id] : model) {
      ASSERT_EQ(f.dict.Locate(B(k)), id) << k;
      ASSERT_EQ(f.extract(id), k);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.dict.body()->trie().check(), 0);
    ::testing::internal::GetCapturedStderr();
  }
}

// Long keys over two letters: divergences at every depth, inside hashed
// leaves and inside the leaves that re-storing made.
TEST(Dictionary, DenseLongKeysOverTwoLetters) {
  std::mt19937 rng(8);
  Fixture f;
  std::map<std::string, uint32_t> model;
  for (int i = 0; i < 20000; ++i) {
    std::string k(20 + rng() % 41, 'a');
    // Four letters in five are 'a', which gives long common runs. Lengths of 20 to 60 fall on both
    // sides of the 24-byte threshold.
    for (char& c : k) c = rng() % 5 ? 'a' : 'b';
    uint32_t id = f.dict.Add(B(k));
    auto [it, fresh] = model.emplace(k, id);
    ASSERT_EQ(it->second, id);
  }
  for (const auto& [k, id] : model) ASSERT_EQ(f.dict.Locate(B(k)), id) << k;
  for (int i = 0; i < 5000; ++i) {
    std::string k(20 + rng() % 41, 'a');
    for (char& c : k) c = rng() % 5 ? 'a' : 'b';
    // A fresh random key may have been added before, so the model decides whether 0 or an id is
    // right.
    auto it = model.find(k);
    ASSERT_EQ(f.dict.Locate(B(k)), it == model.end() ? 0u : it->second);
  }
  // A range left at its defaults covers the whole dictionary, and its order must be that of the
  // map.
  store::Range r;
  std::vector<uint32_t> got, want;
  SR<store::Iterator> it = f.dict.Slice(r);
  while (uint32_t id = it->Next()) got.push_back(id);
  for (const auto& kv : model) want.push_back(kv.second);
  EXPECT_EQ(got, want);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.dict.body()->trie().check(), 0);
  ::testing::internal::GetCapturedStderr();
}

// A trie space that cannot grow refuses the term: no stop half-way through
// an add, the refused term is absent, the others stay whole. Long keys that
// share long prefixes make the adds that take the most nodes.
TEST(Dictionary, TrieThatCannotGrowRefusesTheTerm) {
  std::mt19937 rng(21);
  std::string common;
  for (int i = 0; i < 4000; ++i) common += static_cast<char>('a' + rng() % 2);
  // Different amounts of spare room make the refusal fall at different stages of the trie's
  // growth.
  for (uint64_t pages : {0, 1, 2, 9, 14, 23, 40}) {
    Fixture f;
    // The cast is needed to reach SetLimit; the pointer owns nothing and relies on the fixture to
    // keep the space alive.
    auto* trie = static_cast<store::MemorySpace*>(f.dict.body()->trie().space().get());
    trie->SetLimit(trie->AllocationSize() + pages * 4096);
    std::map<std::string, uint32_t> model;
    std::string refused;
    for (int i = 0; i < 20000 && refused.empty(); ++i) {
      std::string k = rng() % 3 ? common.substr(0, rng() % common.size()) : "http://example.org/" + std::to_string(rng());
      // At least one letter is added, so no key is empty and an empty refused can mean that no
      // refusal has happened yet.
      for (int j = 1 + rng() % 40; j > 0; --j) k += static_cast<char>('a' + rng() % 2);
      uint32_t before = f.dict.MaxId();
      ::testing::internal::CaptureStderr();
      uint32_t id = f.dict.Add(B(k));
      std::string err = ::testing::internal::GetCapturedStderr();
      if (id == 0) {
        EXPECT_NE(err.find("trie cannot grow: term refused"), std::string::npos) << err;
        // The count is unchanged, so the refused term left no slot behind.
        EXPECT_EQ(f.dict.MaxId(), before);
        refused = k;
        break;
      }
      model.emplace(k, id);
    }
    // Without a refusal the checks below would prove nothing about one.
    ASSERT_FALSE(refused.empty()) << "pages " << pages;
    EXPECT_EQ(f.dict.Locate(B(refused)), 0u);
    for (const auto& [k, id] : model) ASSERT_EQ(f.dict.Locate(B(k)), id);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.dict.body()->trie().check(), 0);
    ::testing::internal::GetCapturedStderr();
    trie->SetLimit(~uint64_t{0});
    uint32_t id = f.dict.Add(B(refused));
    // The retry gives the highest id, which shows that the term was added now and not found half
    // stored.
    EXPECT_EQ(id, f.dict.MaxId());
    EXPECT_EQ(f.dict.Locate(B(refused)), id);
  }
}

TEST(Dictionary, TwoThreadsAddingGiveNoDuplicateIds) {
  Fixture f;
  std::mt19937 rng(3);
  std::vector<std::string> keys = randomKeys(rng, 40000);
  // One list for each thread, so recording the ids needs no lock.
  std::vector<uint32_t> ids[2];
  auto run = [&](int t) {
    for (size_t i = 0; i < keys.size(); ++i) {
      // The step is 7919 for thread 0, which shares no factor with 40000 and so visits all keys
      // once. Thread 1 steps by 15838, which is even, and visits the keys at even positions twice.
      // Both therefore add many of the same terms in different orders.
      const std::string& k = keys[(i * 7919 * (t + 1)) % keys.size()];
      ids[t].push_back(f.dict.Add(B(k)));
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::set<std::string> distinct(keys.begin(), keys.end());
  // Thread 0 alone covers the whole list, so the count must equal the distinct keys; a term stored
  // twice would push it higher.
  EXPECT_EQ(f.dict.MaxId(), distinct.size());
  std::map<uint32_t, std::string> seen;
  for (int t = 0; t < 2; ++t)
    for (size_t i = 0; i < keys.size(); ++i) {
      // Repeats the index formula of the threads to find which key each recorded id was given for.
      const std::string& k = keys[(i * 7919 * (t + 1)) % keys.size()];
      uint32_t id = ids[t][i];
      ASSERT_NE(id, 0u);
      auto [it, fresh] = seen.emplace(id, k);
      ASSERT_EQ(it->second, k) << "id " << id << " given to two terms";
    }
  for (const std::string& k : distinct) ASSERT_NE(f.dict.Locate(B(k)), 0u);
}

}  // namespace
