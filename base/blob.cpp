/*
 * Manages byte buffers that are either owned heap memory or views of someone else's bytes, and
 * supplies the allocation and hashing they share. The owned flag decides whether a buffer is
 * freed, so each method that replaces data checks it first. Copy and Freeze end with owned bytes,
 * while Move hands over whatever the source had.
 */
#include "tvr/blob.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "base/le.h"

namespace tvr {

uint8_t* BlobAlloc(uint32_t n) {
  // malloc(0) may return null, so at least one byte is requested and null can only mean failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void BlobFree(uint8_t* p) noexcept { std::free(p); }

uint32_t MurmurHash2(const void* key, int len, uint32_t seed) {
  const uint32_t m = 0x5bd1e995;
  const int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const uint8_t* p = static_cast<const uint8_t*>(key);
  while (len >= 4) {
    uint32_t k = le::Load32(p);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  // The 1 to 3 bytes left over fall through from the highest: a 7-byte key takes one 4-byte round,
  // then case 3.
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1: h ^= static_cast<uint32_t>(p[0]); h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// Rounds down: 1 of 3 gives 33. Working in double keeps a * 100 from overflowing 64 bits.
uint64_t percent(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>(std::floor(static_cast<double>(a) * 100.0 / static_cast<double>(b)));
}

// An owned buffer that grows keeps its bytes and zeroes the rest: from 3 to 5, 3 are copied and 2
// cleared. When it shrinks nothing is copied, so the caller must fill it.
uint8_t* Blob::Reserve(uint32_t n) {
  uint8_t* fresh = BlobAlloc(n);
  if (owned) {
    if (data && size > 0 && size < n) std::memcpy(fresh, data, size);
    BlobFree(data);
  }
  if (size < n) std::memset(fresh + size, 0, n - size);
  data = fresh;
  size = n;
  owned = true;
  return data;
}

void Blob::Copy(const Blob& source) {
  if (&source == this) return;
  // Only a strictly smaller source reuses the buffer; an equal size takes a fresh one.
  if (owned && source.size < size) {
    // memmove: the source may be a view into our own buffer.
    if (source.size) std::memmove(data, source.data, source.size);
    size = source.size;
    type = source.type;
    return;
  }
  // The source may point into our buffer: copy from it before freeing ours.
  uint8_t* fresh = BlobAlloc(source.size);
  if (source.size) std::memcpy(fresh, source.data, source.size);
  if (owned) BlobFree(data);
  data = fresh;
  size = source.size;
  type = source.type;
  owned = true;
}

void Blob::Move(Blob& source) noexcept {
  if (&source == this) return;
  const auto at = reinterpret_cast<uintptr_t>(source.data);
  const auto mine = reinterpret_cast<uintptr_t>(data);
  if (owned && !source.owned && source.data && at >= mine && at < mine + size) {
    // A view into our own buffer: freeing ours would leave it dangling, so
    // its bytes move to the front of the buffer we keep.
    std::memmove(data, source.data, source.size);
    size = source.size;
    type = source.type;
    source.data = nullptr;
    source.size = 0;
    return;
  }
  if (owned) BlobFree(data);
  data = source.data;
  size = source.size;
  type = source.type;
  owned = source.owned;
  source.data = nullptr;
  source.size = 0;
  source.owned = false;
}

uint8_t* Blob::Freeze() {
  if (owned) return data;
  const uint8_t* old = data;
  uint32_t n = size;
  uint8_t* fresh = BlobAlloc(n);
  if (n) std::memcpy(fresh, old, n);
  data = fresh;
  owned = true;
  return data;
}

void Blob::Release() noexcept {
  if (owned) BlobFree(data);
  data = nullptr;
}

// Orders by type, then bytes, then length, so "ab" sorts before "abc" and type 1 before type 4
// whatever the bytes.
int Blob::cmp(const Blob& other) const {
  if (type != other.type) return type < other.type ? -1 : 1;
  uint32_t n = size < other.size ? size : other.size;
  if (n) {
    int c = std::memcmp(data, other.data, n);
    if (c) return c < 0 ? -1 : 1;
  }
  if (size != other.size) return size < other.size ? -1 : 1;
  return 0;
}

}  // namespace tvr
