// Little-endian loads and stores of 16, 32 and 64-bit integers at any byte
// address: how every stored format reads and writes its fields. The store's
// formats are little-endian and so is every host we build for, so at run
// time these are plain unaligned moves (memcpy folds to one instruction);
// in constant evaluation they take the bytes one by one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tvr::le {

static_assert(std::endian::native == std::endian::little, "stored formats are read as little-endian");

template <class T>
constexpr T Load(const uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  if (std::is_constant_evaluated()) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(T{p[i]} << (8 * i)));
    return v;
  }
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
constexpr void Store(uint8_t* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  if (std::is_constant_evaluated()) {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    return;
  }
  std::memcpy(p, &v, sizeof v);
}

constexpr uint16_t Load16(const uint8_t* p) { return Load<uint16_t>(p); }
constexpr uint32_t Load32(const uint8_t* p) { return Load<uint32_t>(p); }
constexpr uint64_t Load64(const uint8_t* p) { return Load<uint64_t>(p); }

constexpr void Store16(uint8_t* p, uint16_t v) { Store<uint16_t>(p, v); }
constexpr void Store32(uint8_t* p, uint32_t v) { Store<uint32_t>(p, v); }
constexpr void Store64(uint8_t* p, uint64_t v) { Store<uint64_t>(p, v); }

}  // namespace tvr::le
