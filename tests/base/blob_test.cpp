/*
 * Covers the byte block under the terms: a pointer, a size and a type, with a flag telling whether
 * the buffer is owned or merely viewed. The tests follow bytes as they are compared, hashed,
 * copied, moved and frozen, with most care for sources that point into the destination's own
 * buffer.
 */
#include "tvr/blob.h"

#include <gtest/gtest.h>

namespace tvr {
namespace {

// The second constructor argument is the type, so zz of type 0 sorts before a of type 1 although
// its bytes are greater.
TEST(Blob, OrderIsTypeThenBytesThenLength) {
  EXPECT_EQ(Blob("zz", 0).cmp(Blob("a", 1)), -1);
  EXPECT_EQ(Blob("ab").cmp(Blob("abc")), -1);
  EXPECT_EQ(Blob("abc").cmp(Blob("ab")), 1);
  EXPECT_EQ(Blob("", 3).cmp(Blob("", 3)), 0);
  EXPECT_EQ(Blob("\xff").cmp(Blob("\x01")), 1);  // bytes compare unsigned
}

TEST(Blob, HashIgnoresTypeAndEmptyIsZero) {
  EXPECT_EQ(Blob("abc", 1).hash(), Blob("abc", 7).hash());
  EXPECT_EQ(Blob().hash(), 0u);
}

// Stored tries keep these hashes: the function must be MurmurHash2 exactly.
// The usual check hashes the keys {}, {0}, {0,1}, ... {0..254} with the seeds
// 256 - length, then hashes the 256 results (little-endian) with seed 0.
TEST(Blob, HashIsTheReferenceMurmurHash2) {
  uint8_t key[256];
  uint8_t hashes[256 * 4];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    // Round i hashes the i bytes before key[i]; at i = 3 that is {0, 1, 2} with seed 253.
    const uint32_t h = MurmurHash2(key, i, static_cast<uint32_t>(256 - i));
    // Storing the low byte first by shifts keeps the final value the same on any byte order.
    for (int b = 0; b < 4; ++b) hashes[4 * i + b] = static_cast<uint8_t>(h >> (8 * b));
  }
  EXPECT_EQ(MurmurHash2(hashes, sizeof hashes, 0), 0x27864C1Eu);
  EXPECT_EQ(Blob(key + 1, 3).hash(), MurmurHash2(key + 1, 3, 0));
}

TEST(Blob, CopyKeepsLargerBufferOnShrink) {
  Blob big;
  big.Reserve(10);
  // Ten bytes are reserved and three copied: the buffer stays and only the size shrinks.
  uint8_t* before = big.data;
  big.Copy(Blob("xyz", 4));
  EXPECT_EQ(big.data, before);
  EXPECT_EQ(big.size, 3u);
  EXPECT_EQ(big.type, 4u);
  EXPECT_EQ(big.str(), "xyz");

  Blob same;
  same.Reserve(3);
  same.Copy(Blob("abc"));
  EXPECT_TRUE(same.owned);
  EXPECT_EQ(same.str(), "abc");
}

TEST(Blob, CopyFromSelfOrOwnViewIsSafe) {
  Blob b;
  b.Copy(Blob("hello world"));
  b.Copy(b);
  EXPECT_EQ(b.str(), "hello world");
  // The source lies inside the buffer being written, so releasing that buffer before the copy
  // would lose the bytes.
  b.Copy(Blob(b.data + 6, 5));  // a view into its own buffer
  EXPECT_EQ(b.str(), "world");
  Blob c;
  c.Copy(Blob("abc"));
  c.Copy(Blob(c.data, 3, 2));  // equal size: reallocates, must copy first
  EXPECT_EQ(c.str(), "abc");
  EXPECT_EQ(c.type, 2u);
}

TEST(Blob, MoveLeavesSourceEmptyButTyped) {
  Blob src;
  src.Copy(Blob("abc", 5));
  Blob dst;
  dst.Move(src);
  EXPECT_EQ(src.data, nullptr);
  EXPECT_EQ(src.size, 0u);
  EXPECT_FALSE(src.owned);
  EXPECT_EQ(src.type, 5u);
  EXPECT_EQ(dst.str(), "abc");
  // A move onto itself must not run the step that empties the source.
  dst.Move(dst);
  EXPECT_EQ(dst.str(), "abc");
}

TEST(Blob, MoveFromAViewIntoItsOwnBufferKeepsTheBytes) {
  Blob b;
  b.Copy(Blob("hello world"));
  Blob tail(b.data + 6, 5, 3);
  // The view borrows from b, so dropping b's buffer first would leave it dangling. The result must
  // also own its bytes, not remain a view.
  b.Move(tail);
  EXPECT_EQ(b.str(), "world");
  EXPECT_TRUE(b.owned);
  EXPECT_EQ(b.type, 3u);
  EXPECT_EQ(tail.data, nullptr);
  EXPECT_EQ(tail.size, 0u);
  // This view starts at the very address of the buffer, and goes through move assignment instead
  // of Move().
  Blob whole(b.data, b.size);
  b = std::move(whole);
  EXPECT_EQ(b.str(), "world");
  EXPECT_TRUE(b.owned);
}

TEST(Blob, FreezeAndReserve) {
  char text[] = "view";
  Blob v(text, 4);
  v.Freeze();
  text[0] = 'X';
  EXPECT_EQ(v.str(), "view");
  uint8_t* p = v.data;
  // A second Freeze() finds the bytes already owned and returns the same buffer.
  EXPECT_EQ(v.Freeze(), p);

  Blob z;
  z.Reserve(0);
  // Even a reservation of zero bytes gives an owned, non-null pointer.
  EXPECT_NE(z.data, nullptr);
  EXPECT_EQ(z.size, 0u);
  EXPECT_TRUE(z.owned);
}

TEST(Blob, Percent) {
  EXPECT_EQ(percent(1, 3), 33u);
  // The result is cut, not rounded: 200 / 3 gives 66.
  EXPECT_EQ(percent(2, 3), 66u);
  EXPECT_EQ(percent(5, 5), 100u);
}

}  // namespace
}  // namespace tvr
