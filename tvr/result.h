// Status codes, 32-bit values in the manner of HRESULT: 0 is success, a code
// with the top bit set (negative as int32_t) is a failure. Some calls also
// answer small non-negative values (1 "started" or "none left"); each call's
// contract says which. A call declared to return `long` answers the same code
// sign-extended, so `rc < 0` tells a failure at either width.
#pragma once

#include <cstdint>

namespace tvr {

inline constexpr int32_t S_OK = 0;
// Not implemented (Pack, Checkpoint, the plax service stubs).
inline constexpr int32_t E_NOTIMPL = static_cast<int32_t>(0x80004001u);
// The object has no such interface (QueryInterface).
inline constexpr int32_t E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
// A pointer or handle that is null where an object is needed (a Graph handle
// holding no graph).
inline constexpr int32_t E_POINTER = static_cast<int32_t>(0x80004003u);
// The operation failed: an empty handle, a store that refused, damaged data.
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
// An operation in a state that does not allow it, or an unknown operation.
inline constexpr int32_t E_UNEXPECTED = static_cast<int32_t>(0x8000FFFFu);
// A write refused: the structure was opened read-only.
inline constexpr int32_t E_ACCESSDENIED = static_cast<int32_t>(0x80070005u);
// An argument out of range (an offset or length past a data space's end).
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
// The store has no room for the update, which was refused whole.
inline constexpr int32_t E_DISK_FULL = static_cast<int32_t>(0x80070070u);
// Nothing matched (FindFirst, FindUnique).
inline constexpr int32_t E_NOT_FOUND = static_cast<int32_t>(0x8004CE75u);
// More than one row matched where one was asked for (FindUnique).
inline constexpr int32_t E_MORE_THAN_ONE = static_cast<int32_t>(0x8004CE76u);

}  // namespace tvr
