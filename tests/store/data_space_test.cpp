// Data spaces on a real store: growth, chunk trees, inode allocation, drop,
// copy-on-write visibility, transactions, commits and reopening.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <set>
#include <thread>
#include <vector>

#include "store/space/descriptor.h"
#include "store/media/media_io.h"
#include "support/store_fixture.h"
#include "support/store_mem_io.h"
#include "tvr/result.h"
#include "tvr/store/btree.h"
#include "tvr/store/data_space.h"
#include "tvr/store/media_header.h"
#include "tvr/report.h"
#include "tvr/store/store.h"

using namespace tvr;
using namespace tvr::store;
using tvr::testing::IdOf;

namespace {

// Each test opens its own store through the fixture's OpenStore, works on it through DataSpace
// handles, and reads results back through the same handles, the media header or a reopened store.
// The helper recounts allocated chunks bit by bit, so a test can hold the header's running counter
// against the bitmap.
class DataSpaceTest : public tvr::testing::StoreDir {
 protected:
  // Chunks whose bitmap bit is set.
  static uint32_t BitmapCount(Media& m) {
    uint32_t n = 0;
    for (uint32_t c = 0; c < m.hd->max_chunk; ++c) n += MediaHeader::IsAllocated(m, c) ? 1 : 0;
    return n;
  }
};

// The last argument of Append is a power of two exponent: with 4, the second append moves from
// offset 10 up to 16, and with 0 it starts right at the size.
TEST_F(DataSpaceTest, AppendAlignsAndGrowsByChunks) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  ASSERT_FALSE(ds.IsNull());
  EXPECT_EQ(ds.Size(), 0u);
  EXPECT_EQ(ds.Append(10, 0, 4), 0u);
  EXPECT_EQ(ds.Size(), 10u);
  EXPECT_EQ(ds.AllocationSize(), 4096u);
  EXPECT_EQ(ds.Append(10, 0, 4), 16u);
  EXPECT_EQ(ds.Size(), 26u);
  // Beyond 1 MiB the unit is 64 chunks.
  EXPECT_EQ(ds.Append(0x100000, 0, 0), 26u);
  // The size is now 26 + 1048576 bytes. Four units of 64 chunks (262144 bytes each) hold exactly 1
  // MiB and fall 26 bytes short, so a fifth is needed.
  EXPECT_EQ(ds.AllocationSize(), 64u * 4096 * 5);
  EXPECT_EQ(ds.Append(100, 3, 0), 26u + 0x100000);
}

// Up to 7 chunks are reached straight from the inode at depth 0, and the eighth forces a level of
// chunk tables. With 2^10 entries per table, depth 1 ends at 8 * 1024 - 1 chunks.
TEST_F(DataSpaceTest, TreeDepthFollowsTheChunkCount) {
  Store s = OpenStore();
  DataSpace a = s.OpenOrCreate(IdOf(1), 0);
  ASSERT_EQ(a.Expand(7 * 4096), 0);
  EXPECT_EQ(a.inode()->tree_depth, 0);
  DataSpace b = s.OpenOrCreate(IdOf(2), 8 * 4096);
  EXPECT_EQ(b.AllocationSize(), 8u * 4096);
  EXPECT_EQ(b.inode()->tree_depth, 1);
  ASSERT_EQ(b.Expand(9 * 4096), 0);
  EXPECT_EQ(b.inode()->tree_depth, 1);
  EXPECT_EQ(b.Expand(9 * 4096), E_FAIL);  // does not grow
  EXPECT_EQ(TreeDepthFor(8, 10), 1u);
  EXPECT_EQ(TreeDepthFor(7, 10), 0u);
  EXPECT_EQ(TreeDepthFor(8 * 1024, 10), 2u);
  EXPECT_EQ(TreeDepthFor(8 * 1024 - 1, 10), 1u);
}

// The allocated_chunks counter must agree with the bitmap after every step, including the steps
// that add tree levels and so take chunks for tables as well as data.
TEST_F(DataSpaceTest, GrowthReservesExactlyWhatItAllocates) {
  Store s = OpenStore(0, 64ull << 20);
  Media& m = *s.media();
  ASSERT_EQ(m.hd->allocated_chunks, BitmapCount(m));
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  // Small steps across depths 0, 1 and 2 (8 * 1024 chunks reach depth 2).
  const uint64_t steps[] = {4096, 3 * 4096, 8 * 4096, 9 * 4096, 1000 * 4096, 8191ull * 4096, 8200ull * 4096};
  // The steps must rise strictly, since Expand refuses a size that does not grow. 8191 chunks is
  // the last count at depth 1, so 8200 crosses into depth 2.
  for (uint64_t bytes : steps) {
    ASSERT_EQ(ds.Expand(bytes), 0) << bytes;
    ASSERT_EQ(m.hd->allocated_chunks, BitmapCount(m)) << bytes;
    ASSERT_EQ(ds.AllocationSize(), bytes);
  }
  EXPECT_EQ(ds.inode()->tree_depth, 2);
  // Every chunk of the allocation resolves, and the data is addressable.
  ASSERT_EQ(ds.SetSize(ds.AllocationSize()), 0);
  // One byte is stamped in every 37th chunk with the low byte of its chunk number. The 222 probes
  // over 8200 chunks all get different stamps, as 37 is odd and 222 is below 256, so two offsets
  // resolving to the same memory would show up in the read loop.
  for (uint64_t off = 0; off < ds.Size(); off += 4096 * 37) {
    uint8_t* p = ds.GetW(off);
    ASSERT_NE(p, nullptr) << off;
    *p = static_cast<uint8_t>(off >> 12);
  }
  for (uint64_t off = 0; off < ds.Size(); off += 4096 * 37) ASSERT_EQ(*ds.GetR(off), static_cast<uint8_t>(off >> 12));
  const uint32_t before = m.hd->allocated_chunks;
  ASSERT_EQ(ds.Drop(), 0);
  EXPECT_TRUE(ds.IsNull());
  // Strictly less than before - 8200 means more than the 8200 data chunks came back: chunks of the
  // tree must be released too.
  EXPECT_LT(m.hd->allocated_chunks, before - 8200);
  EXPECT_EQ(m.hd->allocated_chunks, BitmapCount(m));
  EXPECT_TRUE(s.Open(IdOf(1)).IsNull());
}

// A handle left open on a dropped space fails cleanly; the new space that
// reuses the inode is its own (size, bytes, uuid).
TEST_F(DataSpaceTest, HandleOnADroppedSpaceNeverAliasesItsSuccessor) {
  Store s = OpenStore();
  DataSpace a = s.OpenOrCreate(IdOf(1), 0);
  ASSERT_EQ(a.Append(100, 0, 0), 0u);
  *a.GetW(5) = 9;
  // A second handle on the same space shares its descriptor, so dropping through one handle has to
  // be noticed by the other.
  DataSpace stale = s.Open(IdOf(1));
  ASSERT_EQ(stale.descriptor(), a.descriptor());
  const uint32_t inode = a.GetInode();
  ASSERT_EQ(a.Drop(), 0);
  DataSpace b = s.OpenOrCreate(IdOf(2), 0);
  // The freed inode is handed out again at once. This is the case under test: the inode number
  // alone cannot tell the old space from the new one.
  ASSERT_EQ(b.GetInode(), inode);
  ASSERT_EQ(b.Append(7000, 0, 0), 0u);
  EXPECT_NE(b.descriptor(), stale.descriptor());
  EXPECT_EQ(b.GetId(), IdOf(2));
  EXPECT_EQ(b.Size(), 7000u);
  // The dropped space held 9 at this offset, so a zero here shows that old bytes do not leak into
  // the new space.
  EXPECT_EQ(*b.GetR(5), 0);
  EXPECT_EQ(stale.Size(), 0u);
  EXPECT_EQ(stale.GetR(5), nullptr);
  EXPECT_EQ(stale.GetW(5), nullptr);
  EXPECT_EQ(stale.Append(10, 0, 0), ~uint64_t{0});
  EXPECT_NE(stale.SetSize(0), 0);
  // Checked again after the stale Append and SetSize(0), which must be refused without touching
  // the space that now owns the inode.
  EXPECT_EQ(b.Size(), 7000u);
}

TEST_F(DataSpaceTest, ReadsStopAtTheSizeOnEveryCall) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 3 * 4096);
  EXPECT_EQ(ds.GetR(0), nullptr);  // size 0
  ASSERT_EQ(ds.SetSize(5000), 0);
  EXPECT_NE(ds.GetR(4999), nullptr);
  // Offset 5000 lies in the second chunk, which is allocated and readable at 4999. The limit is
  // the size, not the allocation.
  EXPECT_EQ(ds.GetR(5000), nullptr);
  ASSERT_NE(ds.GetR(4096), nullptr);  // cached now
  ASSERT_EQ(ds.SetSize(100), 0);
  EXPECT_EQ(ds.GetR(4096), nullptr);  // the cached chunk is beyond the size
  EXPECT_EQ(ds.GetW(4096), nullptr);
  // SetSize moves the size only within the allocation, here 3 chunks. One byte more is refused,
  // since growing is left to Expand or Append.
  EXPECT_EQ(ds.SetSize(3 * 4096 + 1), E_FAIL);
  DataSpace empty;
  EXPECT_EQ(empty.GetR(0), nullptr);
  EXPECT_EQ(empty.Append(1, 0, 0), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(DataSpaceTest, CopyAndCompareAcrossChunks) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  std::string text(10000, 'x');
  // The pattern repeats every 23 bytes, which does not divide 4096, so bytes taken from the wrong
  // chunk would not match.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  const uint64_t at = ds.Append(static_cast<uint32_t>(text.size() + 50), 0, 0);
  ASSERT_EQ(at, 0u);
  Blob in(static_cast<const void*>(text.data()), static_cast<uint32_t>(text.size()));
  // The text fills offsets 50 to 10049 and crosses the chunk ends at 4096 and 8192.
  ASSERT_EQ(ds.CopyFrom(50, in), 0);
  std::string back(text.size(), '\0');
  Blob out(static_cast<const void*>(back.data()), static_cast<uint32_t>(back.size()));
  ASSERT_EQ(ds.CopyTo(50, out), 0);
  EXPECT_EQ(back, text);
  // CompareSlice matches blob byte i with space byte 50 + i and returns the blob index where it
  // stopped: the end of the range when all is equal, otherwise the first difference, as with 4003
  // below.
  EXPECT_EQ(ds.CompareSlice(50, in, 0, 10000), 10000u);
  EXPECT_EQ(ds.CompareSlice(50, in, 4000, 9000), 9000u);
  std::string other = text;
  other[4003] = '!';
  Blob diff(static_cast<const void*>(other.data()), static_cast<uint32_t>(other.size()));
  EXPECT_EQ(ds.CompareSlice(50, diff, 4000, 9000), 4003u);
  EXPECT_EQ(ds.CompareSlice(50, diff, 0, 10001), 0u);  // to passes the blob
  EXPECT_EQ(ds.CompareSlice(100, diff, 0, 10000), 0u);  // passes the size
  Blob too_long(static_cast<const void*>(text.data()), 10001);
  // 50 + 10001 is one past the size of 10050, so the whole copy is refused. An empty copy exactly
  // at the size is still valid.
  EXPECT_EQ(ds.CopyTo(50, too_long), E_INVALIDARG);
  Blob nothing(static_cast<const void*>(text.data()), 0);
  EXPECT_EQ(ds.CopyTo(ds.Size(), nothing), 0);
}

TEST_F(DataSpaceTest, FirstInodesComeFromTheFreeListInItsOrder) {
  Store s = OpenStore();
  std::vector<uint32_t> got;
  for (uint64_t i = 0; i < 20; ++i) got.push_back(s.OpenOrCreate(IdOf(i), 0).GetInode());
  std::vector<uint32_t> want{63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44};
  EXPECT_EQ(got, want);
  // The same uuid opens the same inode, through the one open descriptor.
  DataSpace a = s.OpenOrCreate(IdOf(3), 0);
  DataSpace b = s.Open(IdOf(3));
  // IdOf(3) was the fourth space made, and slots go out downwards from 63, so it holds 60.
  EXPECT_EQ(a.GetInode(), 60u);
  EXPECT_EQ(a.descriptor(), b.descriptor());
}

// A freed inode is handed out again before the table grows, from the lowest
// inode chunk that has one, also when allocations had already moved past
// that chunk, and after a rollback gives back slots taken since the commit.
TEST_F(DataSpaceTest, FreedInodesAreReusedLowestChunkFirst) {
  Store s = OpenStore();
  constexpr uint32_t kPer = 4096 / 64;
  std::map<uint32_t, uint64_t> key_of;  // inode -> key
  for (uint64_t i = 0; i < 4 * kPer; ++i) key_of[s.OpenOrCreate(IdOf(i), 0).GetInode()] = i;
  auto chunk_of = [&](uint32_t inode) { return inode / kPer; };
  auto drop_in = [&](uint32_t chunk) {
    auto it = key_of.lower_bound(chunk * kPer + 5);
    EXPECT_EQ(chunk_of(it->first), chunk);
    DataSpace victim = s.Open(IdOf(it->second));
    EXPECT_EQ(victim.Drop(), 0);
    const uint32_t inode = it->first;
    key_of.erase(it);
    return inode;
  };
  const uint32_t in2 = drop_in(2), in0 = drop_in(0);
  EXPECT_EQ(s.OpenOrCreate(IdOf(1000), 0).GetInode(), in0);
  EXPECT_EQ(s.OpenOrCreate(IdOf(1001), 0).GetInode(), in2);
  const uint32_t fresh = s.OpenOrCreate(IdOf(1002), 0).GetInode();
  EXPECT_GE(chunk_of(fresh), 3u);
  // Commit with a free slot in chunk 1; take it and go past it; the
  // rollback frees it again and the next space must get it.
  const uint32_t in1 = drop_in(1);
  ASSERT_NE(s.Commit(0).status, 0u);
  EXPECT_EQ(s.OpenOrCreate(IdOf(1003), 0).GetInode(), in1);
  EXPECT_GE(chunk_of(s.OpenOrCreate(IdOf(1004), 0).GetInode()), 3u);
  ASSERT_EQ(s.Rollback(), 0);
  EXPECT_EQ(s.OpenOrCreate(IdOf(1005), 0).GetInode(), in1);
}

// Chunks are handed out lowest free first: the hole a dropped space of
// single chunks, runs of 8 or runs of 64 leaves is filled before the store's
// unused end, and a chunk freed again by a rollback comes back after
// allocations had gone past it.
TEST_F(DataSpaceTest, FreedChunksAreReusedLowestFirst) {
  Store s = OpenStore();
  Media& m = *s.media();
  auto data_chunks = [](DataSpace& ds) {
    std::set<uint32_t> out;
    for (uint64_t i = 0; i < ds.AllocationSize() / 4096; ++i) out.insert(ds.descriptor()->Resolve(i));
    return out;
  };
  for (uint32_t chunks : {7u, 16u, 64u}) {
    SCOPED_TRACE(chunks);
    DataSpace a = s.OpenOrCreate(IdOf(100 + chunks), uint64_t{chunks} * 4096);
    DataSpace b = s.OpenOrCreate(IdOf(200 + chunks), uint64_t{chunks} * 4096);
    const uint32_t b_first = *data_chunks(b).begin();
    ASSERT_EQ(a.Drop(), 0);
    DataSpace c = s.OpenOrCreate(IdOf(300 + chunks), uint64_t{chunks} * 4096);
    EXPECT_LT(*data_chunks(c).rbegin(), b_first);
  }
  const uint32_t c1 = m.AllocChunk(), c2 = m.AllocChunk();
  ASSERT_EQ(m.FreePage(c1), 0);
  ASSERT_NE(s.Commit(0).status, 0u);
  EXPECT_EQ(m.AllocChunk(), c1);
  for (int i = 0; i < 40; ++i) EXPECT_GT(m.AllocChunk(), c2);
  ASSERT_EQ(s.Rollback(), 0);
  EXPECT_EQ(m.AllocChunk(), c1);
}

TEST(InodeChunk, FreeListLayoutAtFourKiB) {
  std::vector<uint8_t> chunk(4096);
  FormatInodeChunk(chunk.data(), 12);
  auto u32 = [&](uint32_t off) {
    uint32_t v;
    std::memcpy(&v, chunk.data() + off, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 12u);
  // 4096 bytes make 64 slots of 64 bytes. Slot 0 holds this header, which leaves 63 to hand out.
  EXPECT_EQ(u32(4), 64u);
  EXPECT_EQ(u32(8), 63u);
  EXPECT_EQ(u32(12), 61u);
  // List nodes live in free slots themselves. A full node covers 15 slots, itself and 14 entries,
  // so nodes sit at 61, 46, 31, 16 and 1, and the first covers only 61 to 63. A node's own slot is
  // handed out once its entries are gone.
  EXPECT_EQ(u32(61 * 64), 46u);      // next node
  EXPECT_EQ(u32(61 * 64 + 4), 2u);   // entries 62, 63
  EXPECT_EQ(u32(46 * 64 + 4), 14u);  // entries 47..60
  EXPECT_EQ(u32(1 * 64), 0u);        // the last node
  std::vector<uint32_t> order;
  // Slot 0 is never handed out, so 0 can mean that the chunk is full. The free below therefore has
  // to start a list again from nothing.
  for (uint32_t s; (s = AllocateInodeSlot(chunk.data())) != 0;) order.push_back(s);
  ASSERT_EQ(order.size(), 63u);
  for (uint32_t i = 0; i < 63; ++i) EXPECT_EQ(order[i], 63 - i);
  FreeInodeSlot(chunk.data(), 7);
  EXPECT_EQ(AllocateInodeSlot(chunk.data()), 7u);
}

TEST_F(DataSpaceTest, ApplicativeTypeIsSetOnce) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  EXPECT_TRUE(ds.SetApplicativeType(0x10001));
  EXPECT_TRUE(ds.SetApplicativeType(0x10001));
  EXPECT_FALSE(ds.SetApplicativeType(0x10000));
  EXPECT_EQ(ds.inode()->applicative_type, 0x10001u);
}

TEST_F(DataSpaceTest, CommittedDataSurvivesReopenAndUncommittedDoesNot) {
  {
    Store s = OpenStore();
    DataSpace ds = s.OpenOrCreate(IdOf(9), 0);
    ASSERT_EQ(ds.Append(20000, 0, 0), 0u);
    // The stamps run from 1 to 20 and are never zero, so a chunk that came back blank would fail
    // the check after reopening.
    for (uint64_t off = 0; off < 20000; off += 1000) *ds.GetW(off) = static_cast<uint8_t>(off / 1000 + 1);
    EXPECT_EQ(s.Commit(0).status, 1u);
    *ds.GetW(0) = 0xEE;  // never committed
    DataSpace gone = s.OpenOrCreate(IdOf(10), 4096);
    ASSERT_FALSE(gone.IsNull());
  }
  Store s = OpenStore();
  DataSpace ds = s.Open(IdOf(9));
  ASSERT_FALSE(ds.IsNull());
  EXPECT_EQ(ds.Size(), 20000u);
  for (uint64_t off = 0; off < 20000; off += 1000) EXPECT_EQ(*ds.GetR(off), off / 1000 + 1);
  EXPECT_TRUE(s.Open(IdOf(10)).IsNull());
}

TEST_F(DataSpaceTest, RollbackRestoresBytesAndSizes) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  ASSERT_EQ(ds.Append(5000, 0, 0), 0u);
  *ds.GetW(4500) = 7;
  ASSERT_EQ(s.Commit(0).status, 1u);
  const uint8_t* before = ds.GetR(4500);
  *ds.GetW(4500) = 8;
  EXPECT_EQ(*ds.GetR(4500), 8);  // readers follow the private copy at once
  (void)before;                  // stale now: never read through it
  // This takes the size to 95000 and adds chunks. The rollback must undo the growth as well as the
  // changed byte, and the handle stays usable across it.
  ASSERT_EQ(ds.Append(90000, 0, 0), 5000u);
  DataSpace extra = s.OpenOrCreate(IdOf(2), 3 * 4096);
  ASSERT_EQ(s.Rollback(), 0);
  EXPECT_EQ(ds.Size(), 5000u);
  EXPECT_EQ(*ds.GetR(4500), 7);
  EXPECT_EQ(ds.GetR(5000), nullptr);
  EXPECT_TRUE(s.Open(IdOf(2)).IsNull());
}

TEST_F(DataSpaceTest, RollbackBeforeTheFirstCommitKeepsTheNewStoreUsable) {
  {
    Store s = OpenStore();
    DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
    ASSERT_EQ(ds.Append(5000, 0, 0), 0u);
    ds.Close();
    // No commit exists yet to return to, so this must lead back to a freshly made store that still
    // accepts new spaces and a first commit.
    ASSERT_EQ(s.Rollback(), 0);
    EXPECT_TRUE(s.Open(IdOf(1)).IsNull());
    DataSpace again = s.OpenOrCreate(IdOf(2), 0);
    ASSERT_FALSE(again.IsNull());
    ASSERT_EQ(again.Append(100, 0, 0), 0u);
    *again.GetW(99) = 42;
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  Store s = OpenStore();
  DataSpace ds = s.Open(IdOf(2));
  ASSERT_FALSE(ds.IsNull());
  EXPECT_EQ(*ds.GetR(99), 42);
}

TEST_F(DataSpaceTest, NothingIsWritableInsideAReadTransaction) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 4096);
  ASSERT_EQ(ds.SetSize(100), 0);
  {
    Transaction t(s, ReadMode);
    EXPECT_EQ(ds.GetW(0), nullptr);
    EXPECT_NE(ds.GetR(0), nullptr);
    EXPECT_EQ(ds.SetSize(50), E_FAIL);
    // The space does not exist yet, and making it would write, so the caller gets a null handle.
    EXPECT_TRUE(s.OpenOrCreate(IdOf(2), 0).IsNull());
  }
  EXPECT_NE(ds.GetW(0), nullptr);
}

}  // namespace

namespace {

TEST_F(DataSpaceTest, InodeDumpShowsTheChunkTree) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 9 * 4096);
  ASSERT_EQ(ds.inode()->tree_depth, 1);
  StringBuilder out;
  DumpInode(out, *s.media(), *ds.inode(), ds.GetInode());
  const std::string text = out.str();
  // The text must start with this string. It ends before the table chunk's number, which is left
  // unchecked, and 36864 is 9 * 4096 with nothing appended yet.
  EXPECT_EQ(text.find("Inode:#63\n  size:0\n  alloc_size:36864\n  type:INODE_FILE\n  tree_depth:1\n  meta#1.1:"), 0u)
      << text;
  EXPECT_NE(text.find(" dirty allocated\n  data.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("  data.9:"), std::string::npos);
  EXPECT_EQ(text.find("  data.10:"), std::string::npos);
  EXPECT_NE(text.find("  flags:0\n"), std::string::npos);
  StringBuilder tree;
  // The root directory's inode is kept in the media header rather than in an inode chunk, and is
  // read in place from there.
  DumpInode(tree, *s.media(), *reinterpret_cast<const Inode*>(s.media()->hd->root_directory), 0);
  EXPECT_EQ(tree.str(), "Inode:#0\n  size:24\n  alloc_size:4096\n  type:INODE_BTREE\n  flags:0\n");
}

}  // namespace

namespace {

// The chunk cache starts small and grows with the space: readers that race
// its growth all resolve every chunk as the chunk tree does, and a rollback
// leaves none of the forgotten chunks in any of its arrays.
TEST_F(DataSpaceTest, ChunkCacheGrowsUnderConcurrentReaders) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 4096);
  ASSERT_EQ(s.Commit(0).status, 1u);
  constexpr uint64_t kChunks = 1500;
  ASSERT_EQ(ds.Expand(kChunks * 4096), 0);
  ASSERT_EQ(ds.SetSize(kChunks * 4096), 0);
  DataSpaceDescriptor* d = ds.descriptor();
  std::vector<uint32_t> want(kChunks);
  for (uint64_t i = 0; i < kChunks; ++i) want[i] = ResolveChunk(*d->m_io, *ds.inode(), i);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t n = 0; n < 3 * kChunks; ++n) {
        const uint64_t i = (n * (2 * t + 1) * 7919) % kChunks;
        if (d->Resolve(i) != want[i]) wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(s.Rollback(), 0);
  EXPECT_EQ(ds.AllocationSize(), 4096u);
  for (uint64_t i = 1; i < kChunks; ++i) ASSERT_EQ(d->Resolve(i), 0u) << i;
}

// Threads that open the same uuids share one descriptor per inode and make
// one directory row each; their writes to distinct spaces all land.
TEST_F(DataSpaceTest, ConcurrentOpensShareDescriptors) {
  Store s = OpenStore();
  constexpr int kThreads = 6, kSpaces = 24;
  std::vector<std::vector<DataSpace>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSpaces; ++i) {
        // Thread t starts at space t, so the threads meet on the same 24 uuids at different
        // moments, some creating and others opening. Each fills only its own vector in held, which
        // needs no lock.
        DataSpace ds = s.OpenOrCreate(IdOf(1000 + (i + t) % kSpaces), 4096);
        held[t].push_back(ds);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<uint32_t, const DataSpaceDescriptor*> by_inode;
  for (auto& v : held)
    for (auto& ds : v) {
      ASSERT_FALSE(ds.IsNull());
      // emplace keeps the first descriptor seen for an inode, and each later handle must match it.
      // A uuid created twice would show as an extra inode in the count.
      auto [it, fresh] = by_inode.emplace(ds.GetInode(), ds.descriptor());
      EXPECT_EQ(it->second, ds.descriptor());
    }
  EXPECT_EQ(by_inode.size(), static_cast<size_t>(kSpaces));
  // Writers on distinct spaces at once.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DataSpace ds = s.OpenOrCreate(IdOf(2000 + t), 0);
      for (int i = 0; i < 200; ++i) {
        uint64_t at = ds.Append(100, 0, 0);
        ASSERT_NE(at, 0xFFFFFFFFFFFFFFFFull);
        // Records cross chunk ends: a GetW pointer reaches only to the end
        // of its chunk, CopyFrom goes chunk by chunk.
        std::string rec(100, static_cast<char>(t + 1));
        // Record 40, for example, covers 4000 to 4099 and crosses 4096. A failed ASSERT here
        // returns from the lambda only, so the other threads go on.
        ASSERT_EQ(ds.CopyFrom(at, Blob(static_cast<const void*>(rec.data()), 100)), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    DataSpace ds = s.Open(IdOf(2000 + t));
    ASSERT_EQ(ds.Size(), 20000u);
    // 200 records of 100 bytes give 20000. A step of 97 lands at shifting places within the
    // records, and t + 1 is never zero, so unwritten bytes fail.
    for (uint64_t off = 0; off < 20000; off += 97) ASSERT_EQ(*ds.GetR(off), t + 1);
  }
}

}  // namespace

namespace {

// Thousands of data spaces and B-trees, opened, closed, dropped, committed
// and rolled back at random, against a model of what the directory holds.
// Every open must find the one descriptor a held handle already has (and
// none of a dropped or rolled-back space), and the store's descriptor index
// must hold exactly the descriptors still referenced.
TEST_F(DataSpaceTest, DescriptorsFollowAModelOverThousandsOfSpaces) {
  // Commits need not reach the disk here: what is checked is in memory.
  Store s;
  s.Configure("no-async-commit");
  s.Configure("no-flush-buffer");
  ASSERT_EQ(s.Init(path_.c_str(), 0, 0, 0), 0);
  Media& m = *s.media();
  constexpr uint64_t kKeys = 4000;
  struct Space {
    bool btree = false;
    bool now = false, committed = false;   // in the directory
    uint32_t inode = 0, committed_inode = 0;
  };
  std::vector<Space> model(kKeys);
  std::map<uint64_t, DataSpace> files;             // held data-space handles
  std::map<uint64_t, btree::BaseBTree> trees;      // held B-tree handles
  uint64_t rng = 0x2545F4914F6CDD1Dull;
  auto next = [&](uint64_t bound) {
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
    return rng % bound;
  };
  auto tag = [](uint64_t k) { return static_cast<uint8_t>(k * 7 + 1); };
  auto held = [&](uint64_t k) -> const DataSpaceDescriptor* {
    if (auto it = files.find(k); it != files.end()) return it->second.descriptor();
    if (auto it = trees.find(k); it != trees.end()) return it->second.descriptor();
    return nullptr;
  };
  auto open = [&](uint64_t k, bool create) {
    Space& sp = model[k];
    const DataSpaceDescriptor* before = held(k);
    if (sp.btree) {
      DataSpaceDescriptor* d = (create || sp.now) ? s.OpenBtree(8, 8, IdOf(k)) : nullptr;
      btree::BaseBTree t;
      if (d) t._steal(d, 8, 8);
      ASSERT_EQ(t.IsNull(), !(create || sp.now)) << k;
      if (t.IsNull()) return;
      if (before) {
        ASSERT_EQ(t.descriptor(), before) << k;
      }
      if (sp.now) {
        ASSERT_EQ(t.GetInode(), sp.inode) << k;
      }
      sp.now = true, sp.inode = t.GetInode();
      trees[k] = t;
    } else {
      DataSpace ds = create ? s.OpenOrCreate(IdOf(k), 4096) : s.Open(IdOf(k));
      ASSERT_EQ(ds.IsNull(), !(create || sp.now)) << k;
      if (ds.IsNull()) return;
      ASSERT_EQ(ds.GetId(), IdOf(k));
      if (before) {
        ASSERT_EQ(ds.descriptor(), before) << k;
      }
      if (sp.now) {
        ASSERT_EQ(ds.GetInode(), sp.inode) << k;
        ASSERT_EQ(*ds.GetR(0), tag(k)) << k;
      } else {
        ASSERT_EQ(ds.Size(), 0u) << k;
        ASSERT_EQ(ds.SetSize(8), 0);
        ASSERT_EQ(*ds.GetR(0), 0) << k;  // a new space, never another's bytes
        *ds.GetW(0) = tag(k);
      }
      sp.now = true, sp.inode = ds.GetInode();
      files[k] = ds;
    }
  };
  auto live_descriptors = [&] {
    std::set<const DataSpaceDescriptor*> d;
    for (auto& [k, ds] : files) d.insert(ds.descriptor());
    for (auto& [k, t] : trees) d.insert(t.descriptor());
    return d.size();
  };
  for (uint64_t k = 0; k < kKeys; ++k) model[k].btree = k % 5 == 0;
  for (int step = 0; step < 30000; ++step) {
    const uint64_t k = next(kKeys);
    const uint64_t op = next(1000);
    if (op < 450) {
      open(k, true);
    } else if (op < 700) {
      open(k, false);
    } else if (op < 880) {
      files.erase(k), trees.erase(k);
    } else if (op < 994) {
      Space& sp = model[k];
      if (sp.btree) continue;  // B-trees are emptied, not dropped
      DataSpace victim = s.Open(IdOf(k));
      ASSERT_EQ(victim.Drop() == 0, sp.now) << k;
      sp.now = false;
      if (auto it = files.find(k); it != files.end()) {
        ASSERT_EQ(it->second.GetR(0), nullptr);  // the stale handle reads nothing
        files.erase(it);
      }
    } else if (op < 997) {
      CommitInfo info = s.Commit(0);
      ASSERT_NE(info.status, 0u);
      for (auto& sp : model) sp.committed = sp.now, sp.committed_inode = sp.inode;
    } else {
      // Handles on what the rollback takes back would name freed inodes.
      for (uint64_t i = 0; i < kKeys; ++i)
        if (model[i].now && (!model[i].committed || model[i].inode != model[i].committed_inode))
          files.erase(i), trees.erase(i);
      ASSERT_EQ(s.Rollback(), 0);
      for (auto& sp : model) sp.now = sp.committed, sp.inode = sp.committed_inode;
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(m.DescriptorCount(), live_descriptors()) << step;
    }
  }
  ASSERT_EQ(m.DescriptorCount(), live_descriptors());
  for (uint64_t k = 0; k < kKeys; ++k) open(k, false);
  files.clear(), trees.clear();
  EXPECT_EQ(m.DescriptorCount(), 0u);
}

}  // namespace

namespace {

// Fills chunk i of ds with words (i << 16 | version); version 0 is a zero chunk.
void FillChunk(DataSpace& ds, uint64_t i, uint32_t version) {
  uint8_t* p = ds.GetW(i * 4096);
  ASSERT_NE(p, nullptr) << i;
  const uint32_t w = version ? static_cast<uint32_t>(i << 16 | version) : 0;
  for (uint32_t k = 0; k < 4096; k += 4) std::memcpy(p + k, &w, 4);
}

// The version the chunk i at p holds, or -1 when its words disagree with each
// other or name another chunk (a stale or foreign page).
int64_t PageVersion(const uint8_t* p, uint64_t i) {
  uint32_t first;
  std::memcpy(&first, p, 4);
  for (uint32_t k = 4; k < 4096; k += 4)
    if (std::memcmp(p + k, &first, 4) != 0) return -1;
  if (first == 0) return 0;
  if ((first >> 16) != (i & 0xFFFF)) return -1;
  return first & 0xFFFF;
}

// The same through GetR, or -2 when chunk i cannot be read.
int64_t ChunkVersion(const DataSpace& ds, uint64_t i) {
  const uint8_t* p = ds.GetR(i * 4096);
  return p ? PageVersion(p, i) : -2;
}

// A model of several data spaces past the chunk cache's first sizes, under
// random steps: chunk writes, growth, commits, rollbacks with the handles
// kept open, drops with a stale copy of the handle kept, and re-creation.
// After every step some chunks, and every so often all of them, must read
// as the model says: a cached chunk handle that outlived a rollback or a
// drop would show another chunk's words or a chunk of zeros.
TEST_F(DataSpaceTest, ChunkReadsFollowAModelAcrossDirtyingCommitsRollbacksAndDrops) {
  Store s = OpenStore();
  struct Space {
    uint64_t id;
    DataSpace ds;
    std::vector<uint32_t> v;  // version per chunk
  };
  constexpr int kSpaces = 3;
  std::vector<Space> live(kSpaces), committed;
  uint64_t next_id = 1;
  for (auto& sp : live) {
    sp.id = next_id++;
    sp.ds = s.OpenOrCreate(IdOf(sp.id), 0);
  }
  std::vector<DataSpace> stale;
  auto grow = [&](Space& sp, uint64_t chunks) {
    const uint64_t n = sp.v.size() + chunks;
    ASSERT_EQ(sp.ds.Expand(n * 4096), 0);
    ASSERT_EQ(sp.ds.SetSize(n * 4096), 0);
    sp.v.resize(n, 0);
  };
  for (auto& sp : live) grow(sp, 40);
  ASSERT_EQ(s.Commit(0).status, 1u);
  committed = live;
  std::mt19937 rng(29);
  uint32_t version = 1;
  auto check = [&](Space& sp, uint64_t i) {
    ASSERT_EQ(ChunkVersion(sp.ds, i), int64_t{sp.v[i]}) << "space " << sp.id << " chunk " << i;
  };
  for (int step = 0; step < 4000; ++step) {
    Space& sp = live[rng() % kSpaces];
    const uint32_t op = rng() % 100;
    if (op < 70 && !sp.v.empty()) {
      const uint64_t i = rng() % sp.v.size();
      version = version % 0xFFFF + 1;
      FillChunk(sp.ds, i, version);
      sp.v[i] = version;
    } else if (op < 80) {
      if (sp.v.size() < 700) grow(sp, 1 + rng() % 64);
    } else if (op < 88) {
      ASSERT_EQ(s.Commit(0).status, 1u);
      committed = live;
    } else if (op < 95) {
      // Spaces made since the commit go away with it; the others keep their
      // open handles (and descriptors) across the rollback.
      for (int k = 0; k < kSpaces; ++k)
        if (live[k].id != committed[k].id) live[k].ds.Close();
      ASSERT_EQ(s.Rollback(), 0);
      for (int k = 0; k < kSpaces; ++k) {
        if (live[k].ds.IsNull()) committed[k].ds = s.Open(IdOf(committed[k].id));
        ASSERT_FALSE(committed[k].ds.IsNull());
        live[k] = committed[k];
      }
      for (auto& d : stale) d.Close();
      stale.clear();
    } else {
      stale.push_back(sp.ds);
      ASSERT_EQ(sp.ds.Drop(), 0);
      sp.id = next_id++;
      sp.ds = s.OpenOrCreate(IdOf(sp.id), 0);
      sp.v.clear();
      grow(sp, 1 + rng() % 600);
      for (auto& d : stale) ASSERT_EQ(d.GetR(0), nullptr);
    }
    for (auto& x : live)
      if (!x.v.empty()) check(x, rng() % x.v.size());
    if (step % 500 == 0)
      for (auto& x : live)
        for (uint64_t i = 0; i < x.v.size(); ++i) {
          check(x, i);
          // The cache agrees with the chunk tree: a stale handle can read
          // back its own writes and still miss the store.
          ASSERT_EQ(x.ds.descriptor()->Resolve(i), ResolveChunk(*x.ds.descriptor()->m_io, *x.ds.inode(), i));
        }
  }
  // What the handles wrote is what the store holds.
  ASSERT_EQ(s.Commit(0).status, 1u);
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> want;
  for (auto& x : live) want.emplace_back(x.id, x.v);
  live.clear();
  committed.clear();
  for (auto& d : stale) d.Close();
  ASSERT_EQ(s.Close(), 0);
  s = OpenStore();
  for (auto& [id, v] : want) {
    Space x{id, s.Open(IdOf(id)), v};
    ASSERT_EQ(x.ds.Size(), v.size() * 4096);
    for (uint64_t i = 0; i < v.size(); ++i) check(x, i);
  }
}

// Readers in read scopes on three threads read chunks while a writer dirties
// them, grows the space, commits (jobs on the pool) and rolls back. Every
// page a reader reaches holds one chunk's words: never another chunk's (a
// stale cached handle) nor a freed copy (the sanitizers see those).
TEST_F(DataSpaceTest, ConcurrentReadersBesideDirtyingCommitsAndRollbacks) {
  Store s;
  ASSERT_EQ(s.Init(path_.c_str(), 0, 0, 0), 0);
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  constexpr uint64_t kBase = 300;
  ASSERT_EQ(ds.Expand(kBase * 4096), 0);
  ASSERT_EQ(ds.SetSize(kBase * 4096), 0);
  for (uint64_t i = 0; i < kBase; ++i) FillChunk(ds, i, 1);
  ASSERT_EQ(s.Commit(0).status, 1u);
  s.Wait();
  // Writes exclude reads, as the graph's lock does; commits and rollbacks
  // run beside the readers.
  std::shared_mutex bytes;
  std::atomic<bool> stop{false}, writing{false};
  std::atomic<uint64_t> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load()) {
        // The mutex prefers readers: give way to a waiting writer.
        while (writing.load() && !stop.load()) std::this_thread::yield();
        std::shared_lock<std::shared_mutex> g(bytes);
        ReadScope scope(s);
        const uint64_t n = ds.Size() / 4096;
        // A page reached inside the scope stays readable, and the same,
        // however many commits and rollbacks pass meanwhile.
        std::vector<std::pair<uint64_t, const uint8_t*>> held;
        for (int k = 0; k < 16 && n; ++k) {
          const uint64_t i = rng() % n;
          const uint8_t* p = ds.GetR(i * 4096);
          if (!p) continue;
          if (PageVersion(p, i) == -1) bad.fetch_add(1);
          held.emplace_back(i, p);
          reads.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (auto [i, p] : held)
          if (PageVersion(p, i) == -1) bad.fetch_add(1);
      }
    });
  std::mt19937 rng(7);
  uint32_t version = 2;
  for (int round = 0; round < 300; ++round) {
    {
      writing.store(true);
      std::unique_lock<std::shared_mutex> g(bytes);
      writing.store(false);
      const uint64_t n = ds.Size() / 4096;
      for (int k = 0; k < 8; ++k) FillChunk(ds, rng() % n, version);
      if (round % 3 == 0) {
        const uint64_t grown = n + 1 + rng() % 40;
        const bool grew = ds.Expand(grown * 4096) == 0 && ds.SetSize(grown * 4096) == 0;
        EXPECT_TRUE(grew);
        if (!grew) break;
        for (uint64_t i = n; i < grown; ++i) FillChunk(ds, i, version);
      }
      version = version % 0xFFFF + 1;
    }
    // Failures stop the round rather than leave the readers running.
    if (round % 4 == 3) {
      EXPECT_EQ(s.Rollback(), 0);
    } else if (round % 2 == 0) {
      EXPECT_EQ(s.Commit(0).status, 1u);
    }
    if (::testing::Test::HasFailure()) break;
  }
  stop.store(true);
  for (auto& th : readers) th.join();
  s.Wait();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  // After the last rollback or commit every chunk still reads whole.
  for (uint64_t i = 0; i < ds.Size() / 4096; ++i) ASSERT_GE(ChunkVersion(ds, i), 1) << i;
}

}  // namespace

namespace {

// A source whose rollback lands in the middle of a cache miss: the reader
// has read the old index chunk, the tree then changes and the generation
// moves, and another reader clears the cache for the new generation before
// the first one stores what it found.
class RollbackDuringMissIo : public tvr::testing::MemChunkIo {
 public:
  RollbackDuringMissIo() : MemChunkIo(12, false) {}
  uint32_t Generation() const override { return gen; }
  const uint8_t* Read(uint32_t chunk) override {
    const uint8_t* p = MemChunkIo::Read(chunk);
    if (chunk != index || !armed) return p;
    armed = false;
    std::memcpy(old_bytes, p, sizeof old_bytes);
    uint8_t* w = Write(index, false);
    std::memcpy(w + 4 * 5, &moved_to, 4);  // chunk 5 now elsewhere
    ++gen;
    other->Resolve(6);  // the other reader, in the new generation
    return old_bytes;
  }
  uint32_t gen = 1, index = 0, moved_to = 0;
  bool armed = false;
  DataSpaceDescriptor* other = nullptr;
  uint8_t old_bytes[4096];
};

TEST(ChunkCache, AHandleFoundBeforeARollbackIsNotKeptAfterIt) {
  RollbackDuringMissIo io;
  DataSpaceDescriptor* tree = io.NewTree();
  const uint32_t number = tree->m_inode;
  tree->Release();
  io.index = io.Alloc();
  uint32_t data[8];
  for (uint32_t& h : data) h = io.Alloc();
  io.moved_to = io.Alloc();
  uint8_t* ix = io.Write(io.index, false);
  for (uint32_t i = 0; i < 8; ++i) std::memcpy(ix + 4 * i, &data[i], 4);
  Inode* in = io.InodeW(number);
  in->type = INODE_FILE;
  in->tree_depth = 1;
  in->payload[0] = io.index;
  in->allocation = in->size = 8 * 4096;
  DataSpaceDescriptor* d = new DataSpaceDescriptor(&io, nullptr, number, nullptr);
  io.other = d;
  io.armed = true;
  EXPECT_EQ(d->Resolve(5), data[5]);  // raced: the old tree's answer
  EXPECT_EQ(d->Resolve(5), io.moved_to);
  EXPECT_EQ(d->Resolve(6), data[6]);
  d->Release();
}

}  // namespace

// A fresh write zeroes the chunk without reading it, and is an ordinary
// copy-on-write change: committed it stays, rolled back the old bytes return.
TEST_F(DataSpaceTest, FreshWriteZeroesTheChunkAndRollsBack) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  ASSERT_EQ(ds.Expand(2 * 4096), 0);
  ASSERT_EQ(ds.SetSize(2 * 4096), 0);
  std::memset(ds.GetW(0), 0xAB, 4096);
  std::memset(ds.GetW(4096), 0xCD, 4096);
  ASSERT_NE(s.Commit(0).status, 0u);
  s.Wait();
  Media& m = *s.media();
  const uint32_t dirty = m.m_dirty_count.load();
  uint8_t* p = ds.GetFreshW(4096 + 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(m.m_dirty_count.load(), dirty + 1);  // a private copy, as GetW makes
  const uint8_t* chunk = ds.GetR(4096);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(chunk[i], 0) << i;
  EXPECT_EQ(p, chunk + 100);
  EXPECT_EQ(*ds.GetR(0), 0xAB);  // the other chunk is untouched
  EXPECT_EQ(ds.GetFreshW(2 * 4096), nullptr);  // past the size
  ASSERT_EQ(s.Rollback(), 0);
  EXPECT_EQ(*ds.GetR(4096), 0xCD);
  EXPECT_EQ(*ds.GetR(4096 + 4095), 0xCD);
}
