#include "store/space/descriptor.h"

#include <cstdio>
#include <new>

#include "base/le.h"
#include "tvr/crash.h"

namespace tvr::store {

namespace {

constexpr uint32_t kCacheHead = 2;  // slot count, older array

std::atomic<uint64_t>* NewCache(uint32_t slots, std::atomic<uint64_t>* older) {
  auto* c = new (std::nothrow) std::atomic<uint64_t>[kCacheHead + slots];
  if (!c) return nullptr;
  c[0].store(slots, std::memory_order_relaxed);
  c[1].store(reinterpret_cast<uintptr_t>(older), std::memory_order_relaxed);
  for (uint32_t i = 0; i < slots; ++i) c[kCacheHead + i].store(0, std::memory_order_relaxed);
  return c;
}

}  // namespace

DataSpaceDescriptor::DataSpaceDescriptor(ChunkIo* io, Media* media, uint32_t inode,
                                         const uint8_t id[16])
    : m_inode(inode), m_media(media), m_io(io), m_table(io->m_table) {
  if (id) std::memcpy(m_id, id, 16);
  const Inode* in = io->InodeR(inode);
  // An inode that names another chunk size than its store's is damaged:
  // the store's own size is the one that keeps offsets inside chunks.
  m_log2_chunk = io->Log2Chunk();
  m_offset_mask = static_cast<uint32_t>((uint64_t{1} << m_log2_chunk) - 1);
  if (inode == 0) {
    m_weak = 1;
    Inode* w = io->InodeW(0);
    if (w) w->type = INODE_BTREE;
    return;
  }
  if (in && in->type == INODE_FILE) {
    // Sized for the space as it is; it grows with it.
    const uint64_t chunks = in->allocation >> m_log2_chunk;
    uint32_t slots = DESCRIPTOR_CACHE_FIRST_SLOTS;
    while (slots < chunks && slots < DESCRIPTOR_CACHE_SLOTS) slots *= 2;
    m_cache.store(NewCache(slots, nullptr), std::memory_order_release);
  }
}

DataSpaceDescriptor::~DataSpaceDescriptor() {
  for (std::atomic<uint64_t>* c = m_cache.load(); c;) {
    auto* older = reinterpret_cast<std::atomic<uint64_t>*>(c[1].load(std::memory_order_relaxed));
    delete[] c;
    c = older;
  }
}

void DataSpaceDescriptor::Release() {
  if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (m_weak) {
    // Inode 0's descriptor lives inside the Media and is never unlinked.
    crash(__FILE__, __LINE__, "!dsd.weak");
  }
  // Detach unlinks this descriptor and drops its reference on the store,
  // which may close it; nothing of the store is touched afterwards.
  m_io->Detach(this);
  delete this;
}

void DataSpaceDescriptor::ClearCache() {
  // Older arrays too: a reader that loaded one before a growth reads it.
  for (std::atomic<uint64_t>* c = m_cache.load(std::memory_order_acquire); c;
       c = reinterpret_cast<std::atomic<uint64_t>*>(c[1].load(std::memory_order_relaxed))) {
    const uint64_t slots = c[0].load(std::memory_order_relaxed);
    // Ordered against a reader that stores an entry and then looks at the
    // generation again (ResolveAt): one of the two sees the other.
    for (uint64_t i = 0; i < slots; ++i) c[kCacheHead + i].store(0, std::memory_order_seq_cst);
  }
}

std::atomic<uint64_t>* DataSpaceDescriptor::CacheFor(uint64_t i) {
  std::atomic<uint64_t>* c = m_cache.load(std::memory_order_acquire);
  if (!c) return nullptr;
  const uint64_t slots = c[0].load(std::memory_order_relaxed);
  if (i < slots || slots >= DESCRIPTOR_CACHE_SLOTS) return c;
  uint64_t want = slots * 4;
  while (want <= i && want < DESCRIPTOR_CACHE_SLOTS) want *= 2;
  if (want > DESCRIPTOR_CACHE_SLOTS) want = DESCRIPTOR_CACHE_SLOTS;
  std::atomic<uint64_t>* grown = NewCache(static_cast<uint32_t>(want), c);
  if (!grown) return c;
  if (m_cache.compare_exchange_strong(c, grown, std::memory_order_acq_rel, std::memory_order_acquire)) return grown;
  delete[] grown;  // another thread grew it first: c is now its array
  return c;
}

const Inode* DataSpaceDescriptor::inode() const { return InodeAt(Generation()); }

const Inode* DataSpaceDescriptor::InodeAt(uint32_t gen) const {
  if (m_weak) return m_io->InodeR(m_inode);
  if (m_dropped.load(std::memory_order_acquire)) return nullptr;
  // The memo's hit inline: this runs on every read.
  const uint64_t memo = m_inode_chunk.load(std::memory_order_acquire);
  const uint32_t e = memo && static_cast<uint32_t>(memo >> 32) == gen ? static_cast<uint32_t>(memo)
                                                                      : static_cast<uint32_t>(InodeChunk(gen));
  if (!e) return nullptr;
  const uint8_t* page = ReadChunk(static_cast<uint32_t>(e));
  return page ? reinterpret_cast<const Inode*>(page + ((uint64_t{m_inode} * sizeof(Inode)) & m_offset_mask)) : nullptr;
}

Inode* DataSpaceDescriptor::inode_rw() const {
  if (m_weak) return m_io->InodeW(m_inode);
  if (m_dropped.load(std::memory_order_acquire)) return nullptr;
  const uint64_t e = InodeChunk(Generation());
  if (!e) return nullptr;
  uint8_t* page = m_io->Write(static_cast<uint32_t>(e), false);
  return page ? reinterpret_cast<Inode*>(page + ((uint64_t{m_inode} * sizeof(Inode)) & m_offset_mask)) : nullptr;
}

uint64_t DataSpaceDescriptor::InodeChunk(uint32_t gen) const {
  // The chunk of an inode never moves while the store is open, except
  // through a rollback, which starts a new generation.
  uint64_t e = m_inode_chunk.load(std::memory_order_acquire);
  if (e && static_cast<uint32_t>(e >> 32) == gen) return static_cast<uint32_t>(e);
  const uint32_t h = m_io->InodeChunk(m_inode);
  if (h) {
    const uint64_t mine = (uint64_t{gen} << 32) | h;
    m_inode_chunk.store(mine, std::memory_order_seq_cst);
    // A rollback since the lookup: h may be stale, so it is not kept.
    uint64_t expected = mine;
    if (Generation() != gen) m_inode_chunk.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }
  return h;
}

uint32_t DataSpaceDescriptor::ResolveAt(uint64_t i, uint32_t gen, const Inode* in) {
  std::atomic<uint64_t>* cache = CacheFor(i);
  if (cache && m_cache_gen.load(std::memory_order_seq_cst) != gen) {
    ClearCache();
    m_cache_gen.store(gen, std::memory_order_seq_cst);
  }
  std::atomic<uint64_t>* slot = nullptr;
  if (cache && (i >> 32) == 0) {
    // Slot counts are powers of two.
    slot = &cache[kCacheHead + (i & (cache[0].load(std::memory_order_relaxed) - 1))];
    const uint64_t e = slot->load(std::memory_order_relaxed);
    if ((e >> 32) != 0 && static_cast<uint32_t>(e) == static_cast<uint32_t>(i)) {
      return static_cast<uint32_t>(e >> 32);
    }
  }
  if (!in) in = InodeAt(gen);
  if (!in || in->type != INODE_FILE) return 0;
  uint32_t h = ResolveChunk(*m_io, *in, i);
  if (slot && h) {
    const uint64_t e = (uint64_t{h} << 32) | static_cast<uint32_t>(i);
    slot->store(e, std::memory_order_seq_cst);
    // A rollback between the lookup and this store may have made h stale
    // after another reader cleared the cache for the new generation: take
    // the entry back rather than leave it for every later reader.
    if (Generation() != gen) {
      uint64_t mine = e;
      slot->compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
    }
  }
  return h;
}

uint32_t ResolveChunk(ChunkIo& io, const Inode& in, uint64_t i) {
  const uint32_t b = in.log2_chunk - 2u;
  const uint32_t depth = in.tree_depth;
  const uint32_t max_chunk = io.MaxChunk();
  // The digits must be those of the store's chunk size, or index reads
  // would leave their chunk.
  if (depth >= INODE_FILE_TREE_DEPTH || in.log2_chunk != io.Log2Chunk()) return 0;
  const uint64_t top = i >> (depth * b);
  if (top >= INODE_ROOT_SLOTS) return 0;
  uint32_t h = in.payload[top];
  auto corrupt = [&]() {
    std::fprintf(stderr, "inode %p is corrupted\n", static_cast<const void*>(&in));
    crash(__FILE__, __LINE__, "result < max_chunk");
  };
  if (h >= max_chunk) corrupt();
  for (uint32_t level = depth; level > 0 && h; --level) {
    const uint8_t* page = io.Read(h);
    if (!page) corrupt();
    const uint64_t digit = (i >> ((level - 1) * b)) & ((uint64_t{1} << b) - 1);
    h = le::Load32(page + digit * 4);
    if (h >= max_chunk) corrupt();
  }
  return h;
}

}  // namespace tvr::store
