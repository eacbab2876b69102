// The stored layout of "root__dictionary" (a file format, little-endian).
//
//   head, 64 bytes at offset 0:
//     0  u32  version: 3 when written; 2 and 3 are read
//     4  28   reserved, zero
//     32 16   uuid of the type dictionary's master (datatype IRI -> t_map)
//     48 16   uuid of the predicate dictionary's master
//   records from offset 64, back to back, each 32 bytes, appended 8-byte
//   aligned; u16 kind, u16 record size first:
//     kind 2 (first word 0x00200002), a typed dictionary exists:
//       4 u32 t_map, 8 reserved (8), 16 uuid of its dictionary's master
//     kind 0x101 (first word 0x00200101), a local block is mapped:
//       4 u32 count_first (0), 8 u32 t_map, 12 u32 local block,
//       16 u32 global block, 20 reserved (12)
//     kind 1, an older block record (read only, taken as 32 bytes):
//       4 u32 count_first, 8 u32 t_map, 12 u16 local block, 14 u16 global
// Any other kind, a t_map outside 1..65536, a block outside 0..65535 or a
// record cut short is a damaged store.
#pragma once

#include <cstdint>
#include <cstring>

namespace tvr::dictionaries::root {

enum : uint32_t {
  VERSION = 3,
  OLD_VERSION = 2,
  HEAD_SIZE = 64,
  RECORD_SIZE = 32,
  KIND_ENTRY = 2,
  KIND_BLOCK = 0x101,
  KIND_OLD_BLOCK = 1,
};

struct Head {
  uint32_t version;
  uint8_t reserved[28];
  uint8_t type[16];
  uint8_t predicate[16];
};
static_assert(sizeof(Head) == HEAD_SIZE);

struct EntryRecord {
  uint16_t kind;
  uint16_t size;
  uint32_t t_map;
  uint8_t reserved[8];
  uint8_t id[16];
};
static_assert(sizeof(EntryRecord) == RECORD_SIZE);

struct BlockRecord {
  uint16_t kind;
  uint16_t size;
  uint32_t count_first;
  uint32_t t_map;
  uint32_t local_block;
  uint32_t global_block;
  uint8_t reserved[12];
};
static_assert(sizeof(BlockRecord) == RECORD_SIZE);

struct OldBlockRecord {
  uint16_t kind;
  uint16_t size;
  uint32_t count_first;
  uint32_t t_map;
  uint16_t local_block;
  uint16_t global_block;
  uint8_t reserved[16];
};
static_assert(sizeof(OldBlockRecord) == RECORD_SIZE);

}  // namespace tvr::dictionaries::root
