// Blob: the byte string of the whole library, with a 32-bit type tag (a term
// kind or datatype identifier; 0 for plain bytes). A Blob either owns its
// bytes (from BlobAlloc, freed by BlobFree) or is
// a view over bytes owned elsewhere; `owned` says which.
//
// Layout is fixed: data, type, size, owned. Not thread-safe; a Blob is a value.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "tvr/export.h"

namespace tvr {

// MurmurHash2, 32-bit, the library's general hash of byte strings.
TVR_API uint32_t MurmurHash2(const void* key, int len, uint32_t seed);

// floor(a * 100 / b); b must not be 0.
TVR_API uint64_t percent(uint64_t a, uint64_t b);

struct TVR_API Blob {
  uint8_t* data = nullptr;
  uint32_t type = 0;
  uint32_t size = 0;
  bool owned = false;

  Blob() = default;
  // A view over a NUL-terminated string. NOTE: with a char pointer the second
  // argument is the TYPE, not a length: Blob(chars, n) is strlen-sized. For
  // (pointer, length) with char data pass three arguments or a void pointer.
  Blob(const char* text, uint32_t type_ = 0)
      : data(reinterpret_cast<uint8_t*>(const_cast<char*>(text))),
        type(type_),
        size(text ? static_cast<uint32_t>(std::strlen(text)) : 0) {}
  // A view over (pointer, length).
  Blob(const void* p, uint32_t n, uint32_t type_ = 0)
      : data(static_cast<uint8_t*>(const_cast<void*>(p))), type(type_), size(n) {}
  Blob(const Blob& other) { Copy(other); }
  Blob(Blob&& other) noexcept { Move(other); }
  Blob& operator=(const Blob& other) {
    Copy(other);
    return *this;
  }
  Blob& operator=(Blob&& other) noexcept {
    Move(other);
    return *this;
  }
  ~Blob() { Release(); }

  // A view of the same bytes and type (owned false).
  static Blob View(const Blob& b) { return Blob(b.data, b.size, b.type); }

  // Gives the Blob a new owned buffer of n bytes (at least one byte is
  // allocated). Keeps the old bytes when growing an owned buffer; zero-fills
  // from the old size up to n. Returns data.
  uint8_t* Reserve(uint32_t n);
  // Makes this Blob an owned copy of source's bytes and type. Safe when
  // source is this Blob or a view into its own buffer.
  void Copy(const Blob& source);
  // Takes source's buffer over; source is left empty (keeping its type).
  // Safe when source is this Blob or a view into its own buffer.
  void Move(Blob& source) noexcept;
  void Move(Blob&& source) noexcept { Move(source); }
  // Makes a view own its bytes; returns data.
  uint8_t* Freeze();
  // Frees an owned buffer (data becomes null; type, size, owned untouched).
  void Release() noexcept;

  // Total order: type (unsigned), then bytes, then length. -1, 0 or 1.
  int cmp(const Blob& other) const;
  // MurmurHash2 of the bytes, seed 0; the type is not hashed.
  uint32_t hash() const { return MurmurHash2(data, static_cast<int>(size), 0); }

  bool empty() const { return size == 0; }
  std::string_view str() const {
    return std::string_view(reinterpret_cast<const char*>(data), data ? size : 0);
  }

  bool operator==(const Blob& o) const { return cmp(o) == 0; }
  bool operator<(const Blob& o) const { return cmp(o) < 0; }
};

// Owned buffers are allocated and freed by this one pair throughout.
TVR_API uint8_t* BlobAlloc(uint32_t n);
TVR_API void BlobFree(uint8_t* p) noexcept;

}  // namespace tvr
