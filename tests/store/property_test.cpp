/*
 * Checks a property table that maps a pair of terms to a tagged value. Blob calls go through the
 * dictionary that turns terms into ids, while Entry calls pass ids directly, so the tests cover
 * both routes. Each test builds its own Fixture, whose constructor opens the table before any
 * other call.
 */
#include "tvr/store/property.h"

#include <gtest/gtest.h>

#include <string>

#include "support/dict_support.h"
#include "tvr/result.h"

using namespace tvr;

namespace {


Blob B(const char* s, uint32_t type = 0) { return Blob(static_cast<const void*>(s), static_cast<uint32_t>(std::strlen(s)), type); }
std::string S(const Blob& b) { return std::string(reinterpret_cast<const char*>(b.data), b.size); }

struct Fixture {
  tvr::testing::DictCatalog c;
  // Distinct ids, zero-filled after the third byte; ReopenKeepsRows passes the same pair again to
  // find its rows.
  uint8_t tree[16] = {1, 2, 3}, dict[16] = {4, 5, 6};
  store::Property p;
  Fixture() { EXPECT_EQ(p.Open(c.cat, tree, dict), 0); }
};

TEST(Property, SetGetReplaceReset) {
  Fixture f;
  EXPECT_EQ(f.p.Set(B("a"), B("b"), B("v", 5)), 0);
  Blob v = f.p.Get(B("a"), B("b"));
  EXPECT_EQ(S(v), "v");
  EXPECT_EQ(v.type, 5u);
  EXPECT_EQ(f.p.Size(), 1u);
  EXPECT_EQ(f.p.Set(B("a"), B("b"), B("w")), 0);
  v = f.p.Get(B("a"), B("b"));
  EXPECT_EQ(S(v), "w");
  EXPECT_EQ(v.type, 1u);  // no tag: type 1
  EXPECT_EQ(f.p.Size(), 1u);
  // A lookup must not add unknown terms to the dictionary, so its highest id has to stay put.
  uint32_t before = f.p.dictionary().MaxId();
  EXPECT_TRUE(f.p.Get(B("never"), B("seen")).empty());
  EXPECT_EQ(f.p.dictionary().MaxId(), before);
  EXPECT_EQ(f.p.Reset(B("a"), B("b")), 0);
  EXPECT_EQ(f.p.Reset(B("a"), B("b")), E_FAIL);
  EXPECT_EQ(f.p.Size(), 0u);
  // Reset removes the row only: the key term and the value term both keep their dictionary ids.
  EXPECT_NE(f.p.Locate(B("a")), 0u);
  EXPECT_NE(f.p.Locate(B("w")), 0u);
}

TEST(Property, KeyFormsAndExtract) {
  Fixture f;
  uint32_t t = f.p.Add(B("term", 9));
  Blob e = f.p.Extract(t);
  EXPECT_EQ(S(e), "term");
  // The type 9 given to Add does not come back; Extract reports 1.
  EXPECT_EQ(e.type, 1u);
  EXPECT_TRUE(f.p.Extract(999).empty());
  // Filled with 7s so that the failed Get is seen to zero both fields.
  store::Property::Entry::Value v{7, 7};
  EXPECT_EQ(f.p.Get(store::Property::Entry::Key{3, 4}, v), E_FAIL);
  EXPECT_EQ(v.tag, 0u);
  EXPECT_EQ(v.value, 0u);
  EXPECT_EQ(f.p.Set(store::Property::Entry{{3, 4}, {5, t}}), 0);
  EXPECT_EQ(f.p.Get(store::Property::Entry::Key{3, 4}, v), 0);
  EXPECT_EQ(v.tag, 5u);
  EXPECT_EQ(v.value, t);
  EXPECT_EQ(f.p.Reset(store::Property::Entry::Key{3, 4}), 0);
  EXPECT_EQ(f.p.Reset(store::Property::Entry::Key{3, 4}), E_FAIL);
  EXPECT_TRUE(store::Property::is_builtin(0x80000001));
  EXPECT_FALSE(store::Property::is_builtin(0x7FFFFFFF));
}

TEST(Property, ReopenKeepsRows) {
  Fixture f;
  ASSERT_EQ(f.p.Set(B("graph"), B("codec"), B("http://x/codec#int", 5)), 0);
  // Opened while the fixture's table is still open, so this proves a second handle sees the rows,
  // not that they survive a restart.
  store::Property again;
  ASSERT_EQ(again.Open(f.c.cat, f.tree, f.dict), 0);
  Blob v = again.Get(B("graph"), B("codec"));
  EXPECT_EQ(S(v), "http://x/codec#int");
  EXPECT_EQ(v.type, 5u);
  EXPECT_EQ(again.Size(), 1u);
}

}  // namespace
