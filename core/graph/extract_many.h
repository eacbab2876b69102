// A graph's ExtractBlob for many identifiers in one call: the query
// executor fetches the terms of the rows it is about to deliver with the
// dictionaries' locks taken once per batch. Internal to the library, reached
// through QueryInterface(IID_IExtractMany); a graph without it (the tracing
// graph) is asked once per identifier through ExtractBlob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tvr/blob.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"

namespace tvr {

class IExtractMany {
 public:
  // take(context, i, ExtractBlob(position, ids[i])) once for every i below
  // n, in no fixed order; the term's bytes (in `scratch`, the caller's to
  // reuse) last only for the call.
  virtual void ExtractMany(uint8_t position, const uint64_t* ids, size_t n, std::vector<uint8_t>& scratch,
                           dictionaries::TermTaker take, void* context) const = 0;

 protected:
  ~IExtractMany() = default;
};
// {3F1B7C53-9A0E-4D6B-8E21-457874724D79}
inline constexpr GUID IID_IExtractMany = {0x3F1B7C53, 0x9A0E, 0x4D6B, {0x8E, 0x21, 0x45, 0x78, 0x74, 0x72, 0x4D, 0x79}};

}  // namespace tvr
