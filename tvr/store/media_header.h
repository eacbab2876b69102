// MediaHeader: the first 4 KiB of every store file (a stored format,
// little-endian), and the free-chunk bitmap with its group usage counters
// and the chunk allocator.
//
// Bitmap and counter operations act on an open Media and its private header
// copy; they run under the Media's bitmap lock (exclusive), except
// IsAllocated and GroupUsage, which take no lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tvr/export.h"

namespace tvr::store {

class Media;

static_assert(std::endian::native == std::endian::little, "store formats are little-endian");

// The sizes of a store's files: the main file and its extensions, 128 at
// most, 2 GiB each.
struct MediaLimits {
  static constexpr uint32_t MEDIA_COUNT = 128;
  static constexpr uint32_t EXTENSION_COUNT = 128;
  static constexpr uint64_t MAX_SIZE = 0x80000000ull;  // 2 GiB per file
  static constexpr uint64_t TINY_MIN_SIZE = 0x40000;   // 256 KiB
  static constexpr uint64_t VOLATILE_SIZE = 0x800000;  // 8 MiB
  static constexpr uint64_t DEFAULT_SIZE = 0x2000000;  // 32 MiB
  static constexpr uint32_t MAX_LOG2_CHUNK = 18;       // 64 pages per chunk
};

struct TVR_API ExtensionEntry {
  uint32_t extension_base;
  uint32_t extension_size;
};

struct MediaHeader {
  static constexpr uint32_t MAGIC = 0x19651110;
  static constexpr uint32_t SICK_MAGIC = 0xDEADBEEF;
  static constexpr uint8_t VERSION = 2;
  static constexpr uint8_t GROUP_USAGE_IN_MAP = 1;
  static constexpr uint32_t GROUP_CHUNKS = 32768;  // chunks per bitmap page
  static constexpr uint32_t EXTENSION_COUNT = 128;
  static constexpr uint32_t HEADER_SIZE = 4096;

  uint32_t magic;
  uint8_t version;
  uint8_t log2_chunk;
  uint8_t flags;
  uint8_t reserved0;
  uint32_t chunk_size;
  uint32_t max_chunk;
  uint32_t max_block;
  uint32_t total_chunks;
  uint32_t allocated_chunks;
  uint32_t free_map_extension;
  uint8_t id[16];
  // Inode 0 (the root directory, a B-tree inode) and the inode table's inode,
  // 64 bytes each; their layout belongs to the data-space layer.
  uint8_t root_directory[64];
  uint8_t root_inode_table[64];
  uint16_t group_usage[64];
  uint32_t extension_count;
  ExtensionEntry extension[EXTENSION_COUNT];
  uint32_t reserved1;
  uint32_t bitmap_pages;
  uint32_t journal_sequence;
  uint8_t reserved2[HEADER_SIZE - 1344];

  // Magic, version, chunk size and log2_chunk agree.
  TVR_API bool Check() const;
  // Number of bitmap pages (0 is read as 64).
  uint32_t BitmapPages() const { return bitmap_pages == 0 ? 64 : bitmap_pages; }
  // Full consistency of the geometry (extension table, bitmap layout); a
  // reason text on failure. Does not look at the bitmap itself.
  TVR_API bool Validate(std::string* why) const;

  // The calls that take a Media work on an open store's engine, which is the
  // library's own: they are not exported.

  // Formats the header copy of a new store and builds its chunk table.
  static void Init(Media& m, uint64_t size, uint8_t log2_chunk, uint64_t max_store_size);

  static bool IsAllocated(Media& m, uint32_t chunk);
  static void SetChunk(Media& m, uint32_t chunk);
  static void FreeChunk(Media& m, uint32_t chunk);
  static void AllocateChunks(Media& m, uint32_t* handles, uint32_t capacity, uint32_t& remaining);
  static uint16_t GroupUsage(Media& m, uint32_t group);
  static uint16_t* GroupCounter(Media& m, uint32_t group);
  static uint8_t* BitmapByte(Media& m, uint32_t byte_index);
  static uint64_t* BitmapWord(Media& m, uint32_t word_index);
  // Read access to bitmap bytes and words, without copying a bitmap chunk.
  static const uint8_t* BitmapByteR(Media& m, uint32_t byte_index);
  static const uint64_t* BitmapWordR(Media& m, uint32_t word_index);

  // The dump texts. Report is any stream with operator<<(const char*).
  TVR_API static std::string DumpText(const MediaHeader& hd);
  static std::string DumpChunkText(const char* label, uint32_t index, Media& m, uint32_t chunk, bool full);
  TVR_API static std::string DumpLineText(uint32_t chunk, uint32_t offset, const uint8_t* bytes16);
  template <class Report>
  static void Dump(Report& r, const MediaHeader& hd) {
    r << DumpText(hd).c_str();
  }
  template <class Report>
  static void DumpChunk(Report& r, const char* label, uint32_t index, Media& m, uint32_t chunk, bool full) {
    r << DumpChunkText(label, index, m, chunk, full).c_str();
  }
  template <class Report>
  static void DumpLine(Report& r, uint32_t chunk, uint32_t offset, const uint8_t* bytes16) {
    r << DumpLineText(chunk, offset, bytes16).c_str();
  }
};

static_assert(sizeof(MediaHeader) == 4096);
static_assert(offsetof(MediaHeader, chunk_size) == 8);
static_assert(offsetof(MediaHeader, free_map_extension) == 28);
static_assert(offsetof(MediaHeader, id) == 32);
static_assert(offsetof(MediaHeader, root_directory) == 48);
static_assert(offsetof(MediaHeader, root_inode_table) == 112);
static_assert(offsetof(MediaHeader, group_usage) == 176);
static_assert(offsetof(MediaHeader, extension_count) == 304);
static_assert(offsetof(MediaHeader, extension) == 308);
static_assert(offsetof(MediaHeader, bitmap_pages) == 1336);
static_assert(offsetof(MediaHeader, journal_sequence) == 1340);

// Prints a byte count with a unit prefix ("1.5KiB" for 1536 with "iB").
TVR_API std::string HumanReadableSize(double value, const char* unit);

}  // namespace tvr::store
