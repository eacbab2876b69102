// alloc::Buddy: one 4,096-byte page divided in place into blocks of 16 to
// 2,048 bytes (powers of two). The page is its own bookkeeping: slot 0 is the
// header, free blocks carry their list links. Freed blocks are never merged.
//
// Stored format (little-endian), slot 0:
//   u16 magic (202), u8 free_list, u8 free_size, u16 usage, 2 kept bytes,
//   u32 id, 4 reserved bytes.
// Free block: u8 193, u8 order, u8 next slot, 4 zero bytes, and in the head
// block only bytes 7..15: first free slot of every smaller order.
//
// No lock: the page's owner serialises every use of it.
#pragma once

#include <cstdint>


namespace tvr::alloc {

enum : uint32_t {
  PAGE_SIZE = 4096,
  LOG2_PAGE_SIZE = 12,
  LOG2_MIN_ALLOC = 4,
};

class Buddy {
 public:
  enum : uint16_t { MAGIC = 202 };
  enum : uint8_t { FREE_MARK = 193 };

  Buddy() = default;
  Buddy(const Buddy& other);
  Buddy& operator=(const Buddy& other);
  Buddy& operator=(Buddy&& other) noexcept;

  void Format();
  // A zero-filled block of size bytes, or null when no block that large is free.
  void* Alloc(uint32_t size);
  void Free(void* block, uint32_t size);
  // Largest free block in 16-byte slots (1 when nothing is free).
  uint32_t Available() const { return 1u << m_slots[0][3]; }
  uint32_t Usage() const;
  uint32_t GetId() const;
  void SetId(uint32_t id);
  bool IsValid() const;
  Buddy& base() { return *this; }

  uint8_t free_list() const { return m_slots[0][2]; }
  uint8_t free_size() const { return m_slots[0][3]; }

 private:
  uint8_t* slot(uint32_t s) { return m_slots[s]; }
  void setUsage(uint32_t u);

  alignas(16) uint8_t m_slots[PAGE_SIZE / 16][16];
};
static_assert(sizeof(Buddy) == PAGE_SIZE, "a buddy page is one 4 KiB page");

// Slot index of a block inside a page.
inline uint32_t offset(const Buddy& page, const void* block) {
  return static_cast<uint32_t>((static_cast<const uint8_t*>(block) -
                                reinterpret_cast<const uint8_t*>(&page)) >> LOG2_MIN_ALLOC);
}

}  // namespace tvr::alloc
