/*
 * Lays out, checks and prints the header in chunk 0 of a Media, and hands out and takes back
 * chunks through the free map that starts behind it. The map holds one bit per chunk, runs on
 * through chunk free_map_extension, and is split into groups of 32768 chunks, each with a count of
 * its used chunks. Init fixes this geometry and Validate tests the same relations on an existing
 * header. Allocating and freeing must keep the bit, the group count and the scan hints in the
 * Media in step. Nothing here takes a lock, so callers must serialize changes to the map.
 */
#include "tvr/store/media_header.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "base/platform/platform.h"
#include "store/media/log2.h"
#include "store/media/media.h"
#include "tvr/report.h"

namespace tvr::store {

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // Text beyond 255 characters is cut off, so callers format one short line or message at a time
  // and join the pieces as strings.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

std::string HumanReadableSize(double value, const char* unit) {
  StringBuilder sb;
  sb << _HumanReadableSize(value, unit);
  return sb.str();
}

bool MediaHeader::Check() const {
  // The range test on log2_chunk has to stand before the shift: a shift of 32 or more on a
  // uint32_t is undefined. The lower bound of 12 also keeps every later log2_chunk - 12 from
  // wrapping below zero.
  return magic == MAGIC && log2_chunk >= 12 && log2_chunk < 32 && chunk_size == (uint32_t{1} << log2_chunk) &&
         version == VERSION;
}

// Stops at the first broken rule and puts its text in why, which may be null. The order matters,
// since later tests shift and multiply by fields that earlier ones have bounded.
bool MediaHeader::Validate(std::string* why) const {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!Check()) return fail("bad magic, version or chunk size");
  if (log2_chunk > Media::MAX_LOG2_CHUNK) return fail(Format("log2_chunk %u is above %u", log2_chunk, Media::MAX_LOG2_CHUNK));
  if (flags & ~GROUP_USAGE_IN_MAP) return fail(Format("unknown flags 0x%x", flags));
  if (extension_count < 1 || extension_count > EXTENSION_COUNT)
    return fail(Format("extension_count %u out of range", extension_count));
  uint64_t sum = 0;
  // Extensions must follow each other without gaps from chunk 0: sizes 100 and 50 need bases 0 and
  // 100, and then max_chunk must be 150. Entries past the count must be zero.
  for (uint32_t i = 0; i < EXTENSION_COUNT; ++i) {
    const ExtensionEntry& e = extension[i];
    if (i >= extension_count) {
      if (e.extension_base || e.extension_size) return fail(Format("extension %u is set beyond the count", i));
      continue;
    }
    if (e.extension_base != sum) return fail(Format("extension %u starts at %u, expected %" PRIu64, i, e.extension_base, sum));
    // The product is taken in 64 bits, because a chunk count times the chunk size can pass 4 GiB.
    if (e.extension_size == 0 || uint64_t{e.extension_size} * chunk_size > Media::MAX_SIZE)
      return fail(Format("extension %u has size %u", i, e.extension_size));
    sum += e.extension_size;
  }
  if (sum != max_chunk) return fail(Format("extensions hold %" PRIu64 " chunks, max_chunk is %u", sum, max_chunk));
  if (total_chunks != max_chunk) return fail("total_chunks differs from max_chunk");
  uint32_t pages = BitmapPages();
  // A counter takes 2 bytes, so the single 4096-byte counter page in the map has room for 2048 of
  // them. Without the flag the counters sit in the header, where CounterPlace accepts groups 0 to
  // 63 only.
  if (flags & GROUP_USAGE_IN_MAP) {
    if (pages > 2047) return fail("too many bitmap pages");
  } else if (pages > 64) {
    return fail("too many bitmap pages for counters in the header");
  }
  if (uint64_t{max_block} != uint64_t{pages} * GROUP_CHUNKS) return fail("max_block does not match the bitmap pages");
  if (max_chunk > max_block) return fail("max_chunk above max_block");
  // k is the log2 of the number of 4096-byte pages in a chunk: 0 for 4 KiB chunks, 4 for 64 KiB
  // chunks.
  uint32_t k = log2_chunk - 12;
  // Widened to 64 bits so that f + 1 cannot wrap to 0 and slip through the comparison.
  uint64_t f = free_map_extension;
  if (f + 1 > max_chunk) return fail("free map extension beyond the store");
  if (flags & GROUP_USAGE_IN_MAP) {
    // Page 0 is the header and pages 1 to `pages` are bitmap, so the counter page has number pages
    // + 1. With 64 KiB chunks and 2047 bitmap pages that is page 2048, and 2048 >> 4 puts it in
    // chunk 128.
    if (((uint64_t{pages} + 1) >> k) != f) return fail("counter page is not in the last free map chunk");
  } else if (uint64_t{pages} + 1 > ((f + 1) << k)) {
    return fail("bitmap pages beyond the free map chunks");
  }
  // The free map's own chunks, 0 to f, count as allocated, so the count can never be lower than f
  // + 1.
  if (allocated_chunks < f + 1 || allocated_chunks > max_chunk) return fail("allocated_chunks out of range");
  return true;
}

// Builds the header in place at m.hd, which must already point to a whole writable chunk, then
// clears the free map and marks its own chunks used. The caller must pass 0 for max_store_size.
void MediaHeader::Init(Media& m, uint64_t size, uint8_t log2_chunk, uint64_t max_store_size) {
  if (max_store_size != 0) m.Crash(__FILE__, __LINE__, "iMaxStoreSize == 0");
  MediaHeader* h = m.hd;
  std::memset(h, 0, m.m_chunk_size);
  h->magic = MAGIC;
  h->log2_chunk = log2_chunk;
  h->chunk_size = uint32_t{1} << log2_chunk;
  h->flags = 0;
  h->version = VERSION;
  uint64_t t = size >> log2_chunk;
  // Chunk numbers are 32 bits wide, so a larger count must be stopped before the cast below
  // truncates it.
  if (t > 0xFFFFFFFFull) m.Crash(__FILE__, __LINE__, "max_chunk <= max_block");
  h->total_chunks = static_cast<uint32_t>(t);
  uint32_t k = log2_chunk - 12;
  // Number of chunks that the bits left in chunk 0 behind the header page can describe: 65536 * 8
  // - 32768 = 491520 for 64 KiB chunks, and 0 for 4 KiB chunks.
  uint64_t hbits = uint64_t{h->chunk_size} * 8 - GROUP_CHUNKS;
  // Aims at one free-map chunk per 64 chunks, rounded down to a power of two. For 1 GiB in 64 KiB
  // chunks, e = 30 - 16 - 6 = 8, so f starts as 256.
  int64_t e = static_cast<int64_t>(FloorLog2(size)) - log2_chunk - 6;
  if (log2_chunk == 12 && e <= 2) e = 2;
  bool tiny = (m.m_options & Media::OPT_TINY) != 0;
  uint64_t f, p, max_block;
  if (!tiny || e > 0) {
    if (e < 0) e = 0;  // below 64 chunks: the smallest free map still fits
    f = uint64_t{1} << e;
    // The t > 512 condition keeps the raised value well inside the store, as f + 1 must not exceed
    // t.
    if (f < 256 && t > 512) f = 256;
    p = f << k;
    if (p > 64) {
      // One counter page caps the map at 2048 pages including itself. In the 1 GiB example p = 256
      // << 4 = 4096 is cut to 2048 and f to 128.
      if (p >= 2048) {
        p = 2048;
        f = 2048 >> k;
      }
      // Gives up the last bitmap page for the counters. As p was f << k, the counter page p + 1
      // now falls on the first page of chunk f, which is the place CounterPlace demands.
      p -= 1;
      h->flags |= GROUP_USAGE_IN_MAP;
    }
    max_block = p * GROUP_CHUNKS;
    if (max_block <= hbits) m.Crash(__FILE__, __LINE__, "max_block < num_blocks");
    if (m.HasLog()) m.Log("** bitmap number of page is limited to %u chunks\n", static_cast<uint32_t>(max_block));
  } else {
    // Tiny layout: the whole map fits in chunk 0 behind the header page. With 4 KiB chunks e was
    // raised to 2 above, so this branch is not reached with k = 0.
    f = 0;
    p = (uint64_t{1} << k) - 1;
    if (p == 0) m.Crash(__FILE__, __LINE__, "0 < number_of_page");
    max_block = hbits;
  }
  if (t > max_block) m.Crash(__FILE__, __LINE__, "max_chunk <= max_block");
  if (f + 1 > t) m.Crash(__FILE__, __LINE__, "free_map_extension < max_chunk");
  h->max_block = static_cast<uint32_t>(max_block);
  std::memset(h->group_usage, 0, sizeof h->group_usage);
  std::memset(h->extension, 0, sizeof h->extension);
  h->extension_count = 1;
  h->extension[0].extension_base = 0;
  h->extension[0].extension_size = static_cast<uint32_t>(t);
  platform::RandomBytes(h->id, sizeof h->id);
  // Counted here in one go, since SetChunk below updates bits and group counters but not this
  // field.
  h->allocated_chunks = static_cast<uint32_t>(f + 1);
  h->free_map_extension = static_cast<uint32_t>(f);
  h->max_chunk = static_cast<uint32_t>(t);
  h->bitmap_pages = static_cast<uint32_t>(p);
  if (!m.BuildChunkTable()) m.Crash(__FILE__, __LINE__, "BuildChunkTable()");
  // A creation cut short leaves its free-map pages in a file whose header
  // still reads as new (the header goes last): a new store's map starts
  // empty whatever the file holds.
  for (uint32_t c = 0; c <= f; ++c) {
    const uint64_t from = c == 0 ? HEADER_SIZE : 0;
    if (from >= m.m_chunk_size) continue;
    const uint8_t* r = c == 0 ? reinterpret_cast<const uint8_t*>(h) : m.ChunkR(c);
    if (!r) m.Crash(__FILE__, __LINE__, "free map chunk is mapped");
    bool clean = true;
    // Each chunk is read first and goes through DirtifyPage only when a non-zero byte turns up, so
    // a map that is already empty is not written.
    for (uint64_t i = from; i < m.m_chunk_size && clean; ++i) clean = r[i] == 0;
    if (clean) continue;
    uint8_t* w = c == 0 ? reinterpret_cast<uint8_t*>(h) : m.DirtifyPage(c);
    if (!w) m.Crash(__FILE__, __LINE__, "free map chunk is writable");
    std::memset(w + from, 0, m.m_chunk_size - from);
  }
  // Has to follow the clearing: SetChunk crashes on a bit that is already set.
  for (uint32_t c = 0; c <= f; ++c) SetChunk(m, c);
  // The inode table: an empty file inode with this chunk size.
  std::memset(h->root_inode_table, 0, 64);
  h->root_inode_table[60] = log2_chunk;
  h->root_inode_table[61] = 64;
  // log2 of how many 32-bit values fit in a chunk: 14 for 64 KiB chunks, as 65536 / 4 = 16384.
  h->root_inode_table[62] = static_cast<uint8_t>(log2_chunk - 2);
  if (h->root_inode_table[61] != 64) m.Crash(__FILE__, __LINE__, "sizeof(Inode) == hd->root_inode_table.md_size");
}

// Treats chunks 0 to free_map_extension as one linear range, with map byte 0 at HEADER_SIZE. Chunk
// 0 is reached through m.hd and the others through ChunkR. The pointer is good for bytes up to the
// end of that chunk only.
const uint8_t* MediaHeader::BitmapByteR(Media& m, uint32_t byte_index) {
  uint64_t lin = uint64_t{HEADER_SIZE} + byte_index;
  uint64_t chunk = lin >> m.m_log2_chunk;
  uint64_t off = lin & (m.m_chunk_size - 1);
  if (chunk == 0) return reinterpret_cast<const uint8_t*>(m.hd) + off;
  if (chunk > m.hd->free_map_extension) m.Crash(__FILE__, __LINE__, "bitmap byte within the free map");
  const uint8_t* base = m.ChunkR(static_cast<uint32_t>(chunk));
  if (!base) m.Crash(__FILE__, __LINE__, "bitmap chunk is mapped");
  return base + off;
}

// Same address arithmetic as BitmapByteR, but the chunk comes from DirtifyPage. Use it only when a
// write follows.
uint8_t* MediaHeader::BitmapByte(Media& m, uint32_t byte_index) {
  uint64_t lin = uint64_t{HEADER_SIZE} + byte_index;
  uint64_t chunk = lin >> m.m_log2_chunk;
  uint64_t off = lin & (m.m_chunk_size - 1);
  if (chunk == 0) return reinterpret_cast<uint8_t*>(m.hd) + off;
  if (chunk > m.hd->free_map_extension) m.Crash(__FILE__, __LINE__, "bitmap byte within the free map");
  uint8_t* base = m.DirtifyPage(static_cast<uint32_t>(chunk));
  if (!base) m.Crash(__FILE__, __LINE__, "bitmap chunk is writable");
  return base + off;
}

// Callers compare whole words with all zeros or all ones, so the byte order within a word does not
// matter.
const uint64_t* MediaHeader::BitmapWordR(Media& m, uint32_t word_index) {
  return reinterpret_cast<const uint64_t*>(BitmapByteR(m, word_index * 8));
}

uint64_t* MediaHeader::BitmapWord(Media& m, uint32_t word_index) {
  return reinterpret_cast<uint64_t*>(BitmapByte(m, word_index * 8));
}

namespace {

// Chunk and offset of counter g, or chunk 0 for the header.
void CounterPlace(Media& m, uint32_t group, uint64_t& chunk, uint64_t& off) {
  MediaHeader* h = m.hd;
  if (!(h->flags & MediaHeader::GROUP_USAGE_IN_MAP)) {
    if (group >= 64) m.Crash(__FILE__, __LINE__, "group < 64");
    chunk = 0;
    off = offsetof(MediaHeader, group_usage) + 2 * group;
    return;
  }
  // With 64 KiB chunks and 2047 bitmap pages, page is 2048, chunk is 128 and the page starts at
  // offset 0, so the counter of group 3 is at offset 6.
  uint64_t page = uint64_t{h->BitmapPages()} + 1;
  uint32_t k = m.m_log2_chunk - 12;
  chunk = page >> k;
  if (chunk != h->free_map_extension) m.Crash(__FILE__, __LINE__, "page == hd->free_map_extension");
  off = (page & ((uint64_t{1} << k) - 1)) * 4096 + 2 * (group % 2048);
}

}  // namespace

uint16_t MediaHeader::GroupUsage(Media& m, uint32_t group) {
  uint64_t chunk, off;
  CounterPlace(m, group, chunk, off);
  const uint8_t* base = chunk == 0 ? reinterpret_cast<const uint8_t*>(m.hd) : m.ChunkR(static_cast<uint32_t>(chunk));
  if (!base) m.Crash(__FILE__, __LINE__, "counter chunk is mapped");
  return le::Load16(base + off);
}

uint16_t* MediaHeader::GroupCounter(Media& m, uint32_t group) {
  uint64_t chunk, off;
  CounterPlace(m, group, chunk, off);
  uint8_t* base = chunk == 0 ? reinterpret_cast<uint8_t*>(m.hd) : m.DirtifyPage(static_cast<uint32_t>(chunk));
  if (!base) m.Crash(__FILE__, __LINE__, "counter chunk is writable");
  return reinterpret_cast<uint16_t*>(base + off);
}

bool MediaHeader::IsAllocated(Media& m, uint32_t chunk) {
  // A number the map does not cover has no bit to read and is reported as free.
  if (chunk >= m.hd->max_block) return false;
  // Chunk 21 is bit 5 of byte 2. SetChunk and FreeChunk use the same mapping.
  return (*BitmapByteR(m, chunk / 8) >> (chunk % 8)) & 1;
}

void MediaHeader::SetChunk(Media& m, uint32_t chunk) {
  if (chunk >= m.hd->max_chunk) m.Crash(__FILE__, __LINE__, "block < hd->max_chunk");
  uint8_t bit = static_cast<uint8_t>(1u << (chunk % 8));
  if (*BitmapByteR(m, chunk / 8) & bit) m.Crash(__FILE__, __LINE__, "0 == (cur&bit)");
  *BitmapByte(m, chunk / 8) |= bit;
  *GroupCounter(m, chunk / GROUP_CHUNKS) += 1;
}

void MediaHeader::FreeChunk(Media& m, uint32_t chunk) {
  // The header and free-map chunks are never given back. This also makes freeing handle 0 do
  // nothing.
  if (chunk <= m.hd->free_map_extension) return;
  if (chunk >= m.hd->max_chunk) m.Crash(__FILE__, __LINE__, "block < hd->max_chunk");
  uint8_t bit = static_cast<uint8_t>(1u << (chunk % 8));
  // A second free of the same chunk stops here, before the group counter and allocated_chunks
  // could drop twice.
  if (!(*BitmapByteR(m, chunk / 8) & bit)) m.Crash(__FILE__, __LINE__, "0 != (cur&bit)");
  *BitmapByte(m, chunk / 8) &= static_cast<uint8_t>(~bit);
  *GroupCounter(m, chunk / GROUP_CHUNKS) -= 1;
  m.hd->allocated_chunks -= 1;
  // The hints may only move down here, so that the next scan starts no later than the freed chunk.
  // Freeing chunk 1000 lowers them to at most word 15 and byte 125.
  m.m_bitmap_hint_word = std::min(m.m_bitmap_hint_word, chunk / 64);
  m.m_bitmap_hint_run = std::min(m.m_bitmap_hint_run, chunk / 8);
  m.m_bitmap_hint_bit = std::min(m.m_bitmap_hint_bit, chunk / 8);
}

// Fills the first min(remaining, capacity) handles, which must be 0 on entry, and lowers remaining
// by that number. The caller must know that enough chunks are free, because a shortfall crashes.
// Bits and group counters change here, allocated_chunks does not.
void MediaHeader::AllocateChunks(Media& m, uint32_t* handles, uint32_t capacity, uint32_t& remaining) {
  MediaHeader* h = m.hd;
  uint32_t n = remaining < capacity ? remaining : capacity;
  for (uint32_t i = 0; i < n; ++i)
    if (handles[i] != 0) m.Crash(__FILE__, __LINE__, "*handle == 0");
  uint32_t todo = n;
  uint32_t at = 0;
  const uint64_t max_chunk = h->max_chunk;
  uint32_t groups = h->BitmapPages();
  // Rounds up, so that a partly used last group is scanned too: 40000 chunks give 2 groups.
  uint32_t used_groups = static_cast<uint32_t>((max_chunk + GROUP_CHUNKS - 1) / GROUP_CHUNKS);
  if (used_groups < groups) groups = used_groups;

  // Runs of 64, then of 8, then single chunks, the lowest free ones first;
  // each scan starts where the last one found the map full up to.
  const uint32_t gen = m.m_generation.load(std::memory_order_acquire);
  // Hints found under another generation say nothing about the present map, so all three start
  // over at 0.
  if (m.m_bitmap_hint_gen != gen) {
    m.m_bitmap_hint_word = m.m_bitmap_hint_run = m.m_bitmap_hint_bit = 0;
    m.m_bitmap_hint_gen = gen;
  }
  // A request for 75 is served as 64 + 8 + 3 if wholly free words and bytes exist. What this pass
  // cannot place falls through to the next two.
  for (uint32_t g = m.m_bitmap_hint_word / 512; g < groups && todo >= 64; ++g) {
    if (GROUP_CHUNKS - GroupUsage(m, g) < 64) continue;
    // Only the first group visited starts partway in; later groups start at word 0.
    const uint32_t w0 = g == m.m_bitmap_hint_word / 512 ? m.m_bitmap_hint_word % 512 : 0;
    for (uint32_t w = w0; w < 512 && todo >= 64; ++w) {
      uint64_t base = uint64_t{g} * GROUP_CHUNKS + uint64_t{w} * 64;
      // A run that would cross max_chunk is left to the finer passes, which can still use its
      // front part.
      if (base + 64 > max_chunk) break;
      uint32_t wi = g * 512 + w;
      if (*BitmapWordR(m, wi) != 0) continue;
      uint64_t* word = BitmapWord(m, wi);
      *word = ~uint64_t{0};
      // Reads the word back through the read path, which must show what was just written through
      // the write path.
      if (*BitmapWordR(m, wi) != ~uint64_t{0}) m.Crash(__FILE__, __LINE__, "r_bitmap<stride_t>(bj) == set_value");
      for (uint32_t j = 0; j < 64; ++j) handles[at++] = static_cast<uint32_t>(base + j);
      *GroupCounter(m, g) += 64;
      todo -= 64;
      m.m_bitmap_hint_word = wi;
    }
  }
  for (uint32_t g = m.m_bitmap_hint_run / 4096; g < groups && todo >= 8; ++g) {
    if (GROUP_CHUNKS - GroupUsage(m, g) < 8) continue;
    const uint32_t b0 = g == m.m_bitmap_hint_run / 4096 ? m.m_bitmap_hint_run % 4096 : 0;
    for (uint32_t b = b0; b < 4096 && todo >= 8; ++b) {
      uint64_t base = uint64_t{g} * GROUP_CHUNKS + uint64_t{b} * 8;
      if (base + 8 > max_chunk) break;
      uint32_t bi = g * 4096 + b;
      if (*BitmapByteR(m, bi) != 0) continue;
      *BitmapByte(m, bi) = 0xFF;
      if (*BitmapByteR(m, bi) != 0xFF) m.Crash(__FILE__, __LINE__, "r_bitmap<stride_t>(bj) == set_value");
      for (uint32_t j = 0; j < 8; ++j) handles[at++] = static_cast<uint32_t>(base + j);
      *GroupCounter(m, g) += 8;
      todo -= 8;
      m.m_bitmap_hint_run = bi;
    }
  }
  for (uint32_t g = m.m_bitmap_hint_bit / 4096; g < groups && todo > 0; ++g) {
    if (GroupUsage(m, g) == GROUP_CHUNKS) continue;
    bool end = false;
    const uint32_t b0 = g == m.m_bitmap_hint_bit / 4096 ? m.m_bitmap_hint_bit % 4096 : 0;
    for (uint32_t b = b0; b < 4096 && todo > 0 && !end; ++b) {
      uint32_t bi = g * 4096 + b;
      uint8_t cur = *BitmapByteR(m, bi);
      if (cur == 0xFF) continue;
      // Set before the byte is filled. A later byte is reached only once this one is full, so
      // everything the scan has passed below the hint is full.
      m.m_bitmap_hint_bit = bi;
      for (uint32_t bit = 0; bit < 8 && todo > 0; ++bit) {
        uint64_t chunk = uint64_t{g} * GROUP_CHUNKS + uint64_t{b} * 8 + bit;
        // The last byte may have bits for chunks past the end of the store; these must not be
        // handed out.
        if (chunk >= max_chunk) {
          end = true;
          break;
        }
        if (cur & (1u << bit)) continue;
        cur = static_cast<uint8_t>(cur | (1u << bit));
        *BitmapByte(m, bi) = cur;
        handles[at++] = static_cast<uint32_t>(chunk);
        *GroupCounter(m, g) += 1;
        --todo;
      }
    }
  }
  if (todo != 0) m.Crash(__FILE__, __LINE__, "todo == 0");
  remaining -= n;
}

std::string MediaHeader::DumpText(const MediaHeader& hd) {
  std::string out = "MediaHeader:\n";
  out += Format("  magic:%u\n", hd.magic);
  out += Format("  version:%u\n", hd.version);
  out += Format("  log2_chunk:%u\n", hd.log2_chunk);
  // Held as a double so that count times chunk size cannot overflow 32 bits in the products below.
  double cs = hd.chunk_size;
  out += Format("  chunk_size:%u %s\n", hd.chunk_size,
                HumanReadableSize(hd.log2_chunk < 64 ? std::ldexp(1.0, hd.log2_chunk) : 0, "iB").c_str());
  auto counted = [&](const char* name, uint32_t v) {
    out += Format("  %s:%u %s\n", name, v, HumanReadableSize(v * cs, "iB").c_str());
  };
  counted("max_chunk", hd.max_chunk);
  counted("max_block", hd.max_block);
  counted("total_chunks", hd.total_chunks);
  counted("allocated_chunks", hd.allocated_chunks);
  counted("free_map_extension", hd.free_map_extension);
  out += "  id:";
  for (uint8_t b : hd.id) out += Format("%02x", b);
  out += "\n";
  out += Format("  extension_count:%u\n", hd.extension_count);
  // The count is clamped because this may print a header that fails Validate, and the array must
  // not be read past its end.
  uint32_t n = hd.extension_count <= EXTENSION_COUNT ? hd.extension_count : EXTENSION_COUNT;
  for (uint32_t i = 0; i < n; ++i) {
    out += Format("  ext[%u] = %u,%u %s\n", i, hd.extension[i].extension_base, hd.extension[i].extension_size,
                  HumanReadableSize(hd.extension[i].extension_size * cs, "iB").c_str());
  }
  return out;
}

// Reads exactly 16 bytes at b. Chunk 5 at offset 16 starts the line with "00000005-00010".
std::string MediaHeader::DumpLineText(uint32_t chunk, uint32_t offset, const uint8_t* b) {
  std::string out = Format("%08x-%05x", chunk, offset);
  for (int i = 0; i < 16; ++i) {
    if (i % 4 == 0) out += " ";
    out += Format("%02x", b[i]);
  }
  out += " : ";
  for (int i = 0; i < 16; ++i) out += (b[i] >= 0x20 && b[i] <= 0x7F) ? static_cast<char>(b[i]) : '?';
  out += "\n";
  return out;
}

std::string MediaHeader::DumpChunkText(const char* label, uint32_t index, Media& m, uint32_t chunk, bool full) {
  std::string out = "  ";
  out += label ? label : "";
  if (index != 0) out += Format(".%u", index);
  out += ":";
  if (chunk == 0) {
    out += "INVALID_HANDLE\n";
    return out;
  }
  out += Format("%u", chunk);
  if (m.IsDirty(chunk)) out += " dirty";
  out += IsAllocated(m, chunk) ? " allocated" : " free";
  out += "\n";
  const uint8_t* p = m.ChunkR(chunk);
  if (!full || !p) return out;
  uint32_t repeated = 0;
  const uint8_t* prev = nullptr;
  for (uint32_t off = 0; off < m.m_chunk_size; off += 16) {
    const uint8_t* line = p + off;
    // A line equal to the last printed one is only counted. prev stays on that printed line, and
    // the count is written out before the next different line or at the end.
    if (prev && std::memcmp(prev, line, 16) == 0) {
      ++repeated;
      continue;
    }
    if (repeated) {
      out += Format("%u times\n", repeated);
      repeated = 0;
    }
    out += DumpLineText(chunk, off, line);
    prev = line;
  }
  if (repeated) out += Format("repeated %u times\n", repeated);
  return out;
}

}  // namespace tvr::store
