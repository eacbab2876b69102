// Inode chunks and their free lists, the inode table, and the chunk trees of
// INODE_FILE inodes.
#include <cstring>
#include <vector>

#include "store/space/inode_layout.h"
#include "store/media/media_io.h"
#include "tvr/crash.h"
#include "tvr/result.h"
#include "tvr/store/media_header.h"

namespace tvr::store {
namespace {

InodeChunkHeader& HeaderOf(uint8_t* chunk) { return *reinterpret_cast<InodeChunkHeader*>(chunk); }
FreeNode& NodeAt(uint8_t* chunk, uint32_t slot) { return *reinterpret_cast<FreeNode*>(chunk + uint64_t{slot} * 64); }

void Check(bool ok, const char* text) {
  if (!ok) crash(__FILE__, __LINE__, text);
}

}  // namespace

// Returns slot s to the chunk's free list. The list is a chain of free slots, each holding a next
// link and up to 14 further free slot numbers, so it takes no space beyond the free slots
// themselves. The wipe comes first because a slot that becomes a node must start with next and
// count at 0.
void FreeInodeSlot(uint8_t* chunk, uint32_t s) {
  InodeChunkHeader& h = HeaderOf(chunk);
  Check(0 < s, "0 < offset");
  Check(s < h.inode_count, "offset < h.inode_count");
  std::memset(chunk + uint64_t{s} * 64, 0, 64);
  // Slot 0 is the chunk header, so 0 can stand for "no free slot" here and for the end of the
  // chain in next.
  if (h.free_inode == 0) {
    h.free_inode = s;
  } else {
    Check(h.free_inode < h.inode_count, "h.free_inode < h.inode_count");
    FreeNode& first = NodeAt(chunk, h.free_inode);
    // A full head node is left as it is and s becomes the new head in front of it. In a chunk of
    // 64 slots freed in order, slot 1 heads the list and holds 2 to 15, then 16 becomes head with
    // next = 1.
    if (first.count >= INODE_FREE_ENTRIES) {
      NodeAt(chunk, s).next = h.free_inode;
      h.free_inode = s;
    } else {
      first.entries[first.count++] = s;
    }
  }
  h.free_inode_count += 1;
}

void FormatInodeChunk(uint8_t* chunk, uint8_t log2_chunk) {
  const uint32_t per = (uint32_t{1} << log2_chunk) / 64;
  std::memset(chunk, 0, uint64_t{1} << log2_chunk);
  InodeChunkHeader& h = HeaderOf(chunk);
  h.log2_chunk = log2_chunk;
  h.inode_count = per;
  // Starts at 1 to keep the header out of the list. The count must be set before this loop, since
  // FreeInodeSlot checks each slot against it.
  for (uint32_t s = 1; s < per; ++s) FreeInodeSlot(chunk, s);
  Check(h.free_inode_count == h.inode_count - 1, "h.free_inode_count == h.inode_count -1");
}

// Takes the last number stored in the head node, and the head slot itself once its entries are
// used up. Returns 0 when the chunk is full.
uint32_t AllocateInodeSlot(uint8_t* chunk) {
  InodeChunkHeader& h = HeaderOf(chunk);
  if (h.free_inode == 0 || h.free_inode_count == 0) return 0;
  Check(h.free_inode < h.inode_count, "h.free_inode < h.inode_count");
  h.free_inode_count -= 1;
  FreeNode& first = NodeAt(chunk, h.free_inode);
  uint32_t s;
  if (first.count > 0) {
    Check(first.count <= INODE_FREE_ENTRIES, "g && g < h.inode_count");
    s = first.entries[first.count - 1];
    first.entries[first.count - 1] = 0;
    first.count -= 1;
    Check(s && s < h.inode_count, "g && g < h.inode_count");
  } else {
    s = h.free_inode;
    // The link has to be read before Init below overwrites the slot. A next of 0 leaves the list
    // empty.
    h.free_inode = first.next;
    Check(h.free_inode < h.inode_count, "top && top < h.inode_count");
  }
  reinterpret_cast<Inode*>(chunk + uint64_t{s} * 64)->Init(static_cast<uint8_t>(h.log2_chunk));
  return s;
}

// Smallest tree depth at which the top digit of c fits the 8 root slots, with b bits per index
// level. With b = 10, c = 7 gives 0, c = 8 gives 1, c = 8191 still gives 1 and c = 8192 gives 2.
uint32_t TreeDepthFor(uint64_t c, uint32_t b) {
  uint32_t d = 0;
  for (uint32_t k = 1; k <= 3; ++k)
    if ((c >> (k * b)) != 0) d = k;
  const uint64_t digit = (c >> (d * b)) & ((uint64_t{1} << b) - 1);
  if (digit >= INODE_ROOT_SLOTS) ++d;
  return d;
}

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Allocates the missing handles of slots[] that cover data chunks
// [c0, c1), level by level; `level` is the level of what the slots name
// (0: data chunks). The chunks were reserved beforehand.
bool Fill(MediaIo& io, uint32_t* slots, uint64_t nslots, uint32_t level, uint64_t base, uint64_t c0,
          uint64_t c1, uint32_t b, uint64_t& budget) {
  Media& m = io.m_media;
  // Data chunks covered by one slot at this level. With b = 10, growing from 1000 to 1030 chunks
  // at level 1 visits slots 0 and 1; the first child then fills entries 1000 to 1023 and the
  // second 0 to 5.
  const uint64_t span = uint64_t{1} << (level * b);
  const uint64_t lo = (c0 > base ? c0 - base : 0) / span;
  uint64_t hi = (c1 - 1 - base) / span;
  if (hi >= nslots) hi = nslots - 1;
  std::vector<uint32_t> missing;
  // Slots already set keep their chunks; a partly filled index chunk is only completed.
  for (uint64_t e = lo; e <= hi; ++e)
    if (slots[e] == 0) missing.push_back(static_cast<uint32_t>(e));
  if (!missing.empty()) {
    if (missing.size() > budget) return false;
    std::vector<uint32_t> got(missing.size(), 0);
    uint32_t remaining = static_cast<uint32_t>(got.size());
    platform::ExclusiveGuard bitmap(m.m_bitmap_lock);
    MediaHeader::AllocateChunks(m, got.data(), remaining, remaining);
    bitmap.Unlock();
    if (remaining != 0) return false;
    budget -= got.size();
    for (size_t i = 0; i < missing.size(); ++i) slots[missing[i]] = got[i];
  }
  if (level == 0) return true;
  for (uint64_t e = lo; e <= hi; ++e) {
    uint32_t* child = reinterpret_cast<uint32_t*>(io.Write(slots[e], false));
    if (!child) return false;
    if (!Fill(io, child, uint64_t{1} << b, level - 1, base + e * span, c0, c1, b, budget)) return false;
  }
  return true;
}

}  // namespace

// Extends the chunk tree to back at least `bytes` bytes, rounded up to whole chunks. Fails when
// nothing would be added, and leaves size to the caller.
int32_t GrowInode(MediaIo& io, Inode* w, uint64_t bytes) {
  if (!w || w->type != INODE_FILE || bytes <= w->allocation) return E_FAIL;
  Media& m = io.m_media;
  if (w->log2_chunk != m.m_log2_chunk) return E_FAIL;  // a damaged inode
  const uint32_t log2 = m.m_log2_chunk;
  const uint64_t cs = uint64_t{1} << log2;
  const uint32_t b = log2 - 2;
  uint64_t k = CeilDiv(bytes - w->allocation, cs);
  if (k == 0) k = 1;
  const uint64_t c0 = w->allocation / cs;
  const uint64_t c1 = c0 + k;
  const uint32_t d0 = w->tree_depth;
  uint32_t d1 = TreeDepthFor(c1, b);
  if (d1 < d0) d1 = d0;
  // ResolveChunk refuses a depth of 4 or more, so a tree that deep could not be read back.
  if (d1 >= INODE_FILE_TREE_DEPTH || c1 > m.m_chunk_count + uint64_t{0xFFFFFFFF}) return E_FAIL;
  // Exactly the chunks that will be allocated: new top levels, the index
  // chunks each level lacks, and the data chunks.
  uint64_t need = k + (d1 - d0);
  for (uint32_t level = 1; level <= d1; ++level) {
    const uint64_t span = uint64_t{1} << (level * b);
    const uint64_t want = CeilDiv(c1, span);
    // Levels above d0 have their first index chunk counted in d1 - d0 already, hence 1. Going from
    // 7 to 9 chunks with b = 10 needs 2 data chunks and 1 new top, 3 in all.
    const uint64_t have = level <= d0 ? CeilDiv(c0, span) : 1;
    need += want - have;
  }
  // Everything is reserved before the inode is touched, so a lack of room returns with the tree
  // unchanged. A failure after this point stops the store.
  if (need > 0xFFFFFFFFu || m.ReserveChunks(static_cast<uint32_t>(need)) != 0) return E_FAIL;
  uint64_t budget = need;
  bool ok = true;
  while (ok && w->tree_depth < d1) {
    uint32_t h = 0, remaining = 1;
    platform::ExclusiveGuard bitmap(m.m_bitmap_lock);
    MediaHeader::AllocateChunks(m, &h, 1, remaining);
    bitmap.Unlock();
    uint32_t* p = h ? reinterpret_cast<uint32_t*>(io.Write(h, false)) : nullptr;
    if (!p) {
      ok = false;
      break;
    }
    --budget;
    // The old root slots become the first entries of the new index chunk, so existing indices
    // still resolve: chunk 5 was payload[5] and is now entry 5 under payload[0].
    std::memcpy(p, w->payload, sizeof w->payload);
    std::memset(w->payload, 0, sizeof w->payload);
    w->payload[0] = h;
    w->tree_depth += 1;
  }
  if (ok) ok = Fill(io, w->payload, INODE_ROOT_SLOTS, w->tree_depth, 0, c0, c1, b, budget);
  if (!ok) m.Crash(__FILE__, __LINE__, "todo == 0");
  if (budget != 0) {
    // Never more reserved than allocated: give the rest back.
    platform::ExclusiveGuard bitmap(m.m_bitmap_lock);
    m.hd->allocated_chunks -= static_cast<uint32_t>(budget);
  }
  w->allocation = c1 * cs;
  return 0;
}

// Returns a new inode number, or 0 on failure. The number is chunk index times slots per chunk
// plus slot: with 64 slots, chunk 2 and slot 5 give 133.
uint32_t AllocateInode(Media& m) {
  Directory* dir = DirectoryOf(m);
  if (!dir || dir->m_io.ReadTransaction()) return 0;
  MediaIo& io = dir->m_io;
  platform::ExclusiveGuard inodes(m.m_inode_lock);
  Inode* t = io.TableInode();
  const uint32_t log2 = m.m_log2_chunk;
  const uint64_t cs = uint64_t{1} << log2;
  const uint32_t per = static_cast<uint32_t>(cs / 64);
  const uint64_t chunks = t->size / cs;
  uint32_t result = 0;
  const uint32_t gen = io.Generation();
  // A rollback can bring back free slots in chunks below the hint, so a new generation restarts
  // the search at 0.
  if (m.m_inode_hint_gen != gen || m.m_inode_hint > chunks) m.m_inode_hint = 0, m.m_inode_hint_gen = gen;
  uint64_t c = m.m_inode_hint;
  for (; c < chunks && !result; ++c) {
    uint32_t h = ResolveChunk(io, *t, c);
    const uint8_t* page = h ? io.Read(h) : nullptr;
    if (!page) continue;
    const auto* ih = reinterpret_cast<const InodeChunkHeader*>(page);
    // Slot numbers index this chunk: a header that claims more slots than
    // the chunk holds is damage, and nothing is written through it.
    if (ih->log2_chunk != log2 || ih->inode_count != per)
      m.Crash(__FILE__, __LINE__, "h.inode_count == chunk_size / 64");
    if (ih->free_inode_count == 0) continue;
    uint8_t* wp = io.Write(h, false);
    if (!wp) break;
    uint32_t s = AllocateInodeSlot(wp);
    if (s) result = static_cast<uint32_t>(c * per + s);
    if (s) break;  // c keeps its chunk: it may have more free slots
  }
  // The chunks walked past have no free slot (a refused write leaves the
  // hint where it was).
  if (result || c >= chunks) m.m_inode_hint = c;
  // The highest number in the added chunk must still fit 32 bits.
  if (!result && (chunks + 1) * per <= 0xFFFFFFFFull) {
    if (GrowInode(io, t, t->size + cs) == 0) {
      t = io.TableInode();
      t->size += cs;
      // `chunks` is the count before the growth, hence the index of the new chunk. It needs
      // formatting before a slot can be taken from it.
      uint32_t h = ResolveChunk(io, *t, chunks);
      uint8_t* wp = h ? io.Write(h, false) : nullptr;
      if (wp) {
        FormatInodeChunk(wp, static_cast<uint8_t>(log2));
        uint32_t s = AllocateInodeSlot(wp);
        if (s) result = static_cast<uint32_t>(chunks * per + s);
      }
    }
  }
  return result;
}

int32_t FreeInode(Media& m, uint32_t n) {
  Directory* dir = DirectoryOf(m);
  if (!dir) return E_FAIL;
  MediaIo& io = dir->m_io;
  const uint32_t per = m.m_chunk_size / 64;
  int32_t rc = E_FAIL;
  platform::ExclusiveGuard inodes(m.m_inode_lock);
  Inode* t = io.TableInode();
  // Numbers past the table's end, and those that fall on a chunk's header slot, are refused with
  // E_FAIL.
  if (uint64_t{n} * 64 < t->size && n % per != 0) {
    uint32_t h = ResolveChunk(io, *t, (uint64_t{n} * 64) >> m.m_log2_chunk);
    uint8_t* wp = h ? io.Write(h, false) : nullptr;
    if (wp && reinterpret_cast<const InodeChunkHeader*>(wp)->inode_count != per)
      m.Crash(__FILE__, __LINE__, "h.inode_count == chunk_size / 64");
    if (wp) {
      // This wipes the record, so DropSpace copies the inode beforehand and frees the chunk tree
      // from its copy.
      FreeInodeSlot(wp, n % per);
      rc = 0;
      const uint64_t c = (uint64_t{n} * 64) >> m.m_log2_chunk;
      // AllocateInode starts at the hint, so it must move down for this slot to be found again.
      if (c < m.m_inode_hint) m.m_inode_hint = c;
    }
  }
  return rc;
}

}  // namespace tvr::store
