/*
 * Carves one page into power-of-two blocks of 16 to 2,048 bytes and keeps all its bookkeeping
 * inside that page. Slot 0 is the header; its bytes 2 and 3 hold the slot and order of the head, a
 * free block of the largest free order. Free blocks of one order chain through byte 2, and the
 * head also carries, from byte 7, the first slot of each smaller order's list. Format must run on
 * a new page before Alloc and Free, which does not merge neighbours.
 */
#include "store/dictionary/buddy.h"

#include <cstring>

#include "base/le.h"
#include "tvr/crash.h"

namespace tvr::alloc {

namespace {

enum : uint32_t { HEAD_LISTS = 7, SLOTS = PAGE_SIZE / 16 };

// Order of a block size (0 for 16 bytes .. 7 for 2,048), with the size checks.
uint32_t orderOf(uint32_t iSize) {
  // This is the position of the highest set bit: 64 gives len 6 and order 2. For 24 it is 4, and 1
  // << 4 is not 24, so the size crashes; 0 fails the same test.
  uint32_t len = iSize ? 31u - static_cast<uint32_t>(__builtin_clz(iSize)) : 0;
  if (iSize != (1U << len)) crash(__FILE__, __LINE__, "iSize == (1U << len)");
  if (!(len >= LOG2_MIN_ALLOC && len < LOG2_PAGE_SIZE))
    crash(__FILE__, __LINE__, "len >= LOG2_MIN_ALLOC && len < LOG2_PAGE_SIZE");
  return len - LOG2_MIN_ALLOC;
}

}  // namespace

// Links in the page are slot numbers, not addresses, so a plain byte copy keeps them valid.
Buddy::Buddy(const Buddy& other) { std::memcpy(m_slots, other.m_slots, PAGE_SIZE); }

Buddy& Buddy::operator=(const Buddy& other) {
  if (this != &other) std::memcpy(m_slots, other.m_slots, PAGE_SIZE);
  return *this;
}

Buddy& Buddy::operator=(Buddy&& other) noexcept {
  if (this != &other) std::memcpy(m_slots, other.m_slots, PAGE_SIZE);
  return *this;
}

uint32_t Buddy::Usage() const {
  return le::Load16(&m_slots[0][4]);
}

void Buddy::setUsage(uint32_t u) {
  le::Store16(&m_slots[0][4], static_cast<uint16_t>(u));
}

uint32_t Buddy::GetId() const {
  return le::Load32(&m_slots[0][8]);
}

void Buddy::SetId(uint32_t id) { le::Store32(&m_slots[0][8], id); }

bool Buddy::IsValid() const {
  return le::Load16(&m_slots[0][0]) == MAGIC;
}

void Buddy::Format() {
  le::Store16(&m_slots[0][0], MAGIC);
  m_slots[0][2] = 0;
  m_slots[0][3] = 0;
  setUsage(PAGE_SIZE);
  std::memset(&m_slots[0][12], 0, 4);
  // The largest goes first: 2,048 bytes at slot 128 become the head, then 1,024 at slot 64, down
  // to 16 at slot 1. Together that frees 4,080 bytes and leaves the header's 16 in use.
  for (uint32_t s = SLOTS / 2, size = PAGE_SIZE / 2; s >= 1; s >>= 1, size >>= 1)
    Free(m_slots[s], size);
  if (Usage() != 16) crash(__FILE__, __LINE__, "usage == 16");
}

void Buddy::Free(void* iSlot, uint32_t size) {
  uint32_t len = orderOf(size);
  if (iSlot == nullptr) crash(__FILE__, __LINE__, "NULL != iSlot");
  intptr_t diff = static_cast<uint8_t*>(iSlot) - &m_slots[0][0];
  if (!(diff > 0 && diff < static_cast<intptr_t>(PAGE_SIZE)))
    crash(__FILE__, __LINE__, "0 < t_ofs && t_ofs < PAGE_SIZE/sizeof(FreeBlock)");
  uint32_t t_ofs = static_cast<uint32_t>(diff) >> LOG2_MIN_ALLOC;
  if (t_ofs == 0) crash(__FILE__, __LINE__, "0 < t_ofs && t_ofs < PAGE_SIZE/sizeof(FreeBlock)");
  if ((t_ofs & ((1u << len) - 1)) != 0) crash(__FILE__, __LINE__, "(t_ofs & ((1<<len) -1)) == 0");
  uint8_t* hdr = m_slots[0];
  if (t_ofs == hdr[2]) crash(__FILE__, __LINE__, "ofs != free_list");

  uint8_t* b = m_slots[t_ofs];
  std::memset(b, 0, 16);
  b[0] = FREE_MARK;
  b[1] = static_cast<uint8_t>(len);
  if (hdr[2] == 0) {
    hdr[2] = static_cast<uint8_t>(t_ofs);
    hdr[3] = static_cast<uint8_t>(len);
  } else {
    uint8_t* h = m_slots[hdr[2]];
    uint32_t ho = hdr[3];
    if (ho == len) {
      b[2] = h[2];
      h[2] = static_cast<uint8_t>(t_ofs);
    } else if (ho > len) {
      b[2] = h[HEAD_LISTS + len];
      h[HEAD_LISTS + len] = static_cast<uint8_t>(t_ofs);
    } else {
      // A larger block takes over as head and inherits the lists. The old head, its own chain
      // still in byte 2, becomes the first entry for its order.
      std::memcpy(b + HEAD_LISTS, h + HEAD_LISTS, 16 - HEAD_LISTS);
      std::memset(h + HEAD_LISTS, 0, 16 - HEAD_LISTS);
      b[HEAD_LISTS + ho] = hdr[2];
      hdr[2] = static_cast<uint8_t>(t_ofs);
      hdr[3] = static_cast<uint8_t>(len);
    }
  }
  setUsage(Usage() - size);
}

void* Buddy::Alloc(uint32_t size) {
  uint32_t len = orderOf(size);
  uint8_t* hdr = m_slots[0];
  if (hdr[2] == 0 || len > hdr[3]) return nullptr;
  uint8_t* h = m_slots[hdr[2]];
  uint32_t ho = hdr[3];
  if (ho > len) {
    uint32_t slot = h[HEAD_LISTS + len];
    if (slot != 0) {
      uint8_t* b = m_slots[slot];
      h[HEAD_LISTS + len] = b[2];
      if ((slot & ((1u << len) - 1)) != 0) crash(__FILE__, __LINE__, "(slot & ((1<<len) -1)) == 0");
      setUsage(Usage() + size);
      std::memset(b, 0, size);
      return b;
    }
    // With no free block of this order, take one twice the size and free its upper half. Once slot
    // 1 of a fresh page is taken, the next 16-byte request splits the block at slot 2 and frees
    // slot 3.
    uint8_t* tmp = static_cast<uint8_t*>(Alloc(size * 2));
    if (tmp == nullptr) crash(__FILE__, __LINE__, "NULL != tmp");
    if ((offset(*this, tmp) & ((1u << len) - 1)) != 0)
      crash(__FILE__, __LINE__, "(offset(tmp) & ((1<<len) -1)) == 0");
    Free(tmp + size, size);
    std::memset(tmp, 0, size);
    return tmp;
  }
  // The head has exactly this order.
  uint32_t next = h[2];
  if (next != 0) {
    uint8_t* b = m_slots[next];
    h[2] = b[2];
    setUsage(Usage() + size);
    std::memset(b, 0, size);
    return b;
  }
  uint32_t free_list = hdr[2];
  if ((free_list & ((1u << len) - 1)) != 0) crash(__FILE__, __LINE__, "(free_list & ((1<<len) -1)) == 0");
  hdr[2] = 0;
  hdr[3] = 0;
  for (int o = static_cast<int>(len) - 1; o >= 0; --o) {
    uint32_t slot = h[HEAD_LISTS + o];
    if (slot == 0) continue;
    uint8_t* n = m_slots[slot];
    // The new head comes from the highest non-empty lower order, so it inherits only the lists
    // below o.
    std::memset(n + HEAD_LISTS + o, 0, 16 - HEAD_LISTS - o);
    std::memcpy(n + HEAD_LISTS, h + HEAD_LISTS, o);
    if (n[1] != static_cast<uint32_t>(o)) crash(__FILE__, __LINE__, "slot == cur.free_size");
    hdr[2] = static_cast<uint8_t>(slot);
    hdr[3] = static_cast<uint8_t>(o);
    break;
  }
  setUsage(Usage() + size);
  std::memset(h, 0, size);
  return h;
}

}  // namespace tvr::alloc
