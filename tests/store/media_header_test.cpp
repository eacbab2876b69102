// Header layout, formatting of new stores (worked values), the three-pass
// allocator and the dump texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "store/media/media.h"
#include "tvr/store/media_header.h"

using tvr::store::Media;
using tvr::store::MediaHeader;

namespace {

// Opens volatile stores and checks the header that formatting leaves, then allocates and frees
// chunks and compares the header's counts with the bitmap. A test makes an Opened, which holds a
// reference to a Media and releases it at scope end, and passes it to OpenVolatile, after which hd
// can be read. Direct calls to AllocateChunks and FreeChunk are made with m_bitmap_lock held
// exclusively, while AllocChunk and FreePage are called without it. Stores are not shared between
// tests, so exact chunk numbers can be expected.
struct Opened {
  Media* m = new Media;
  ~Opened() { m->Release(); }
};

// Options are parsed before Open, which acts on them. A size of 0 takes the default: 64 chunks for
// a tiny store and 2048 for an ordinary volatile one, at 4 KiB each. A failed ASSERT returns from
// this helper only, and the calling test goes on.
void OpenVolatile(Media& m, uint64_t size, uint8_t log2, bool tiny = false) {
  ASSERT_EQ(0, m.ParseOption("volatile"));
  if (tiny) {
    ASSERT_EQ(0, m.ParseOption("tiny-store"));
  }
  ASSERT_EQ(0, m.Open("vol", size, log2, 0));
}

}  // namespace

TEST(MediaHeader, LayoutIsTheStoredFormat) {
  MediaHeader h;
  std::memset(&h, 0, sizeof h);
  h.magic = MediaHeader::MAGIC;
  h.version = 2;
  h.log2_chunk = 12;
  h.chunk_size = 4096;
  h.extension[1].extension_size = 0x01020304;
  h.journal_sequence = 0xA1B2C3D4;
  // Reading the struct as raw bytes pins field offsets and byte order. The magic 0x19651110 is
  // stored low byte first, as 10 11 65 19.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
  EXPECT_EQ(0x10, b[0]);
  EXPECT_EQ(0x11, b[1]);
  EXPECT_EQ(0x65, b[2]);
  EXPECT_EQ(0x19, b[3]);
  EXPECT_EQ(2, b[4]);
  EXPECT_EQ(12, b[5]);
  EXPECT_EQ(0x00, b[8]);
  EXPECT_EQ(0x10, b[9]);
  EXPECT_EQ(0x04, b[308 + 8 + 4]);  // extension[1].extension_size, low byte first
  EXPECT_EQ(0xD4, b[1340]);
  EXPECT_TRUE(h.Check());
  h.version = 3;
  EXPECT_FALSE(h.Check());
  h.version = 2;
  // The chunk size has to agree with log2_chunk: 1 << 12 is 4096, so 8192 fails although the
  // version is good again.
  h.chunk_size = 8192;
  EXPECT_FALSE(h.Check());
}

TEST(MediaHeader, WorkedValues32MiB) {
  Opened o;
  OpenVolatile(*o.m, 32ull << 20, 12);
  const MediaHeader& h = *o.m->hd;
  EXPECT_EQ(MediaHeader::MAGIC, h.magic);
  EXPECT_EQ(4096u, h.chunk_size);
  EXPECT_EQ(8192u, h.max_chunk);
  EXPECT_EQ(8192u, h.total_chunks);
  // The free map takes 256 chunks of one 4 KiB page each. One page holds the group counters, which
  // leaves 255 for the bitmap. A page has 32768 bits, so max_block is 255 * 32768 = 8355840.
  EXPECT_EQ(256u, h.free_map_extension);
  EXPECT_EQ(255u, h.bitmap_pages);
  EXPECT_EQ(1, h.flags & MediaHeader::GROUP_USAGE_IN_MAP);
  EXPECT_EQ(8355840u, h.max_block);
  // The header chunk and the 256 free-map chunks count as allocated from the start.
  EXPECT_EQ(257u, h.allocated_chunks);
  EXPECT_EQ(1u, h.extension_count);
  EXPECT_EQ(8192u, h.extension[0].extension_size);
  EXPECT_EQ(64, h.root_inode_table[61]);
  EXPECT_EQ(12, h.root_inode_table[60]);
  EXPECT_EQ(10, h.root_inode_table[62]);
  for (uint32_t c = 0; c <= 256; ++c) ASSERT_TRUE(MediaHeader::IsAllocated(*o.m, c)) << c;
  EXPECT_FALSE(MediaHeader::IsAllocated(*o.m, 257));
  EXPECT_EQ(257, MediaHeader::GroupUsage(*o.m, 0));
  EXPECT_TRUE(h.Validate(nullptr));
}

TEST(MediaHeader, WorkedValuesTiny) {
  Opened o;
  OpenVolatile(*o.m, 0, 12, true);
  const MediaHeader& h = *o.m->hd;
  EXPECT_EQ(64u, h.max_chunk);
  EXPECT_EQ(4u, h.free_map_extension);
  // A tiny store keeps its counters in the header's group_usage, so all 4 map pages hold bits: 4 *
  // 32768 = 131072 chunks at most.
  EXPECT_EQ(4u, h.bitmap_pages);
  EXPECT_EQ(0, h.flags);
  EXPECT_EQ(131072u, h.max_block);
  EXPECT_EQ(5u, h.allocated_chunks);
  EXPECT_EQ(5, h.group_usage[0]);
  EXPECT_TRUE(h.Validate(nullptr));
}

TEST(MediaHeader, GeometryTable) {
  // For a free map outside chunk 0, p is f chunks counted in 4 KiB pages, less one for the
  // counters when flags is 1. With 64 KiB chunks, f = 8 gives 128 pages and p = 127. In the tiny
  // row, a 16 KiB header chunk has 4 pages, of which 3 hold the bitmap.
  struct Case {
    uint64_t size;
    uint8_t log2;
    bool tiny;
    uint32_t f, p, max_block;
    uint8_t flags;
  };
  const Case cases[] = {
      {32ull << 20, 16, false, 8, 127, 127 * 32768, 1},   // 512 chunks of 64 KiB
      {32ull << 20, 18, false, 2, 127, 127 * 32768, 1},   // 128 chunks of 256 KiB
      {1ull << 30, 12, false, 2048, 2047, 2047 * 32768, 1},
      {256ull << 10, 14, true, 0, 3, 3 * 32768, 0},       // tiny, e <= 0: bitmap in chunk 0
      {8ull << 20, 12, false, 256, 255, 255 * 32768, 1},
  };
  for (const Case& c : cases) {
    Opened o;
    OpenVolatile(*o.m, c.size, c.log2, c.tiny);
    const MediaHeader& h = *o.m->hd;
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.log2));
    EXPECT_EQ(c.f, h.free_map_extension);
    EXPECT_EQ(c.p, h.bitmap_pages);
    EXPECT_EQ(c.max_block, h.max_block);
    EXPECT_EQ(c.flags, h.flags);
    // The header chunk is the extra one, so the count is 1 even when f is 0.
    EXPECT_EQ(c.f + 1, h.allocated_chunks);
    std::string why;
    EXPECT_TRUE(h.Validate(&why)) << why;
  }
}

TEST(MediaHeader, AllocatorTakesWordsThenBits) {
  Opened o;
  OpenVolatile(*o.m, 32ull << 20, 12);
  Media& m = *o.m;
  // Room is reserved before the lock is taken, and AllocateChunks then runs under the lock held by
  // its caller.
  ASSERT_EQ(0, m.ReserveChunks(70));
  std::vector<uint32_t> h(70, 0);
  uint32_t remaining = 70;
  m.m_bitmap_lock.LockExclusive();
  MediaHeader::AllocateChunks(m, h.data(), 70, remaining);
  m.m_bitmap_lock.UnlockExclusive();
  EXPECT_EQ(0u, remaining);
  // Chunks 0 to 256 are in use, so the 64-bit word for 256 to 319 is partly taken and the first
  // wholly free word starts at 320.
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(320 + i, h[i]);
  // The last 6 are too few for a whole byte and come from the lowest free single bits, 257 to 262.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(257 + i, h[64 + i]);
  EXPECT_EQ(257 + 70, MediaHeader::GroupUsage(m, 0));
  EXPECT_EQ(327u, m.hd->allocated_chunks);

  // Capacity limits a request; remaining keeps the rest.
  std::vector<uint32_t> more(8, 0);
  remaining = 20;
  ASSERT_EQ(0, m.ReserveChunks(8));
  m.m_bitmap_lock.LockExclusive();
  MediaHeader::AllocateChunks(m, more.data(), 8, remaining);
  m.m_bitmap_lock.UnlockExclusive();
  EXPECT_EQ(12u, remaining);
  // Chunk 263 is still free but is passed over, because its byte is partly used and a whole free
  // byte is preferred for 8 chunks.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(264 + i, more[i]);  // byte 33 is all free
}

TEST(MediaHeader, AllocatorNeverPassesMaxChunk) {
  Opened o;
  OpenVolatile(*o.m, 0, 12, true);  // 64 chunks, 5 used
  Media& m = *o.m;
  std::set<uint32_t> seen;
  for (int i = 0; i < 59; ++i) {
    uint32_t c = m.AllocChunk();
    // Chunk 0 is the header, so AllocChunk can use 0 to report failure.
    ASSERT_NE(0u, c);
    ASSERT_LT(c, 64u) << "first file only until it is full";
    ASSERT_TRUE(seen.insert(c).second);
  }
  EXPECT_EQ(1u, m.hd->extension_count);
  // The next one needs an extension file; it comes from that file.
  uint32_t c = m.AllocChunk();
  // All 64 chunks are taken, so AllocChunk itself had to grow the store to answer.
  EXPECT_GE(c, 64u);
  EXPECT_EQ(2u, m.hd->extension_count);
  EXPECT_LT(c, m.hd->max_chunk);
  EXPECT_TRUE(m.hd->Validate(nullptr));
}

TEST(MediaHeader, FreeChunkIgnoresTheFreeMapAndReusesTheLowest) {
  Opened o;
  OpenVolatile(*o.m, 0, 12, true);
  Media& m = *o.m;
  uint32_t a = m.AllocChunk(), b = m.AllocChunk();
  EXPECT_EQ(5u, a);
  EXPECT_EQ(6u, b);
  uint32_t before = m.hd->allocated_chunks;
  m.m_bitmap_lock.LockExclusive();
  // Chunk 0 holds the header and chunk 3 is part of the free map, which covers chunks 1 to 4 here.
  // Freeing either would let the allocator hand out the store's own bookkeeping.
  MediaHeader::FreeChunk(m, 0);
  MediaHeader::FreeChunk(m, 3);
  m.m_bitmap_lock.UnlockExclusive();
  EXPECT_EQ(before, m.hd->allocated_chunks);
  EXPECT_TRUE(MediaHeader::IsAllocated(m, 3));
  EXPECT_EQ(0, m.FreePage(a));
  EXPECT_FALSE(MediaHeader::IsAllocated(m, a));
  EXPECT_EQ(before - 1, m.hd->allocated_chunks);
  // Chunk 5 comes back before the untouched chunk 7, since the lowest free bit wins.
  EXPECT_EQ(a, m.AllocChunk());
  EXPECT_NE(0, m.FreePage(0));
}

TEST(MediaHeader, FreePageLeavesTheFreeMapChunksAlone) {
  // A default store keeps its bitmap in chunks 1..256 and its counters in
  // chunk 256; freeing one of them (a damaged tree may name it) changes
  // nothing.
  Opened o;
  OpenVolatile(*o.m, 0, 12, false);
  Media& m = *o.m;
  ASSERT_EQ(256u, m.hd->free_map_extension);
  uint32_t a = m.AllocChunk();
  uint32_t before = m.hd->allocated_chunks;
  for (uint32_t c : {1u, 100u, 256u}) {
    // The contents are copied first because a wrong free could change the bitmap or the counters
    // inside the chunk itself, which the allocated bit alone would not show.
    std::vector<uint8_t> bytes(m.ChunkR(c), m.ChunkR(c) + m.m_chunk_size);
    EXPECT_NE(0, m.FreePage(c)) << c;
    EXPECT_TRUE(MediaHeader::IsAllocated(m, c));
    EXPECT_EQ(bytes, std::vector<uint8_t>(m.ChunkR(c), m.ChunkR(c) + m.m_chunk_size)) << c;
  }
  EXPECT_EQ(before, m.hd->allocated_chunks);
  EXPECT_EQ(258u, MediaHeader::GroupUsage(m, 0));  // chunks 0..256 and a
  EXPECT_TRUE(MediaHeader::IsAllocated(m, a));
  EXPECT_EQ(a + 1, m.AllocChunk());
}

TEST(MediaHeader, BitmapPagesZeroReadsAs64) {
  MediaHeader h;
  std::memset(&h, 0, sizeof h);
  // A stored zero is read as 64 pages, so code that needs the count has to call BitmapPages and
  // not use the field.
  EXPECT_EQ(64u, h.BitmapPages());
  h.bitmap_pages = 7;
  EXPECT_EQ(7u, h.BitmapPages());
}

TEST(MediaHeader, DumpTexts) {
  Opened o;
  OpenVolatile(*o.m, 0, 12, true);
  Media& m = *o.m;
  // The 1 MiB file adds 256 chunks to the first 64. The total of 320 is 1.25 MiB, which the dump
  // prints with one decimal as 1.2MiB.
  ASSERT_EQ(0, m.ExpandMedia(1 << 20));
  std::string d = MediaHeader::DumpText(*m.hd);
  EXPECT_NE(std::string::npos, d.find("MediaHeader:\n  magic:426053904\n  version:2\n  log2_chunk:12\n"));
  EXPECT_NE(std::string::npos, d.find("  chunk_size:4096 4KiB\n"));
  EXPECT_NE(std::string::npos, d.find("  max_chunk:320 1.2MiB\n")) << d;
  EXPECT_NE(std::string::npos, d.find("  extension_count:2\n"));
  EXPECT_NE(std::string::npos, d.find("  ext[0] = 0,64 256KiB\n  ext[1] = 64,256 1024KiB\n")) << d;

  uint32_t c = m.AllocChunk();
  std::string z = MediaHeader::DumpChunkText("data", 0, m, c, true);
  // A 4096-byte chunk makes 256 rows of 16 bytes; one zero row is printed and the other 255 are
  // folded into the count.
  EXPECT_EQ("  data:5 allocated\n00000005-00000 00000000 00000000 00000000 00000000 : ????????????????\n"
            "repeated 255 times\n",
            z);
  uint8_t* p = m.DirtifyPage(c);
  ASSERT_NE(nullptr, p);
  // Offset 32 is the start of the third row, and the 13 characters and 3 control bytes fill it
  // exactly. The dump then has one zero row, one repeat, this row, another zero row and 252
  // repeats, again 256 in all.
  std::memcpy(p + 32, "Hello, chunk!\x01\x02\x7f", 16);
  z = MediaHeader::DumpChunkText("data", 2, m, c, true);
  EXPECT_EQ("  data.2:5 dirty allocated\n"
            "00000005-00000 00000000 00000000 00000000 00000000 : ????????????????\n"
            "1 times\n"
            "00000005-00020 48656c6c 6f2c2063 68756e6b 2101027f : Hello, chunk!??\x7f\n"
            "00000005-00030 00000000 00000000 00000000 00000000 : ????????????????\n"
            "repeated 252 times\n",
            z);
  EXPECT_EQ("  x:INVALID_HANDLE\n", MediaHeader::DumpChunkText("x", 0, m, 0, true));
  EXPECT_EQ("  x:63 free\n", MediaHeader::DumpChunkText("x", 0, m, 63, false));
}

TEST(MediaHeader, HumanReadableSizes) {
  using tvr::store::HumanReadableSize;
  // The unit picks the base: "iB" divides by 1024 and "B" by 1000, so 1536 is 1.5KiB.
  EXPECT_EQ("1.5KiB", HumanReadableSize(1536, "iB"));
  EXPECT_EQ("2MB", HumanReadableSize(2000000, "B"));
  EXPECT_EQ("123MB", HumanReadableSize(123456789, "B"));
  EXPECT_EQ("0.005s", HumanReadableSize(0.005, "s"));
  // Digits are cut off and not rounded, otherwise this would read 1000B.
  EXPECT_EQ("999B", HumanReadableSize(999.5, "B"));
  EXPECT_EQ("1000B", HumanReadableSize(1000, "B"));
  // Scaling starts above 1000, not at it, so 1000 stays in bytes and 1001 becomes 1kB.
  EXPECT_EQ("1kB", HumanReadableSize(1001, "B"));
}
