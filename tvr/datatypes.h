// The datatype registry: gives every Blob `type` its meaning. 0..7 are the
// kinds of term, 8..18 fixed datatypes (XML Schema and a benchmark currency);
// every other datatype IRI met gets the next number, for the life of the
// process. The numbers are never stored: stores and files keep the IRIs and
// map them back with GetOrCreateRDFDataTypeFromURI when they load.
//
// Thread safety: every operation may be called from any thread. Lookups run in
// parallel; adding is serialised. References returned by as_blob and
// to_string stay valid for the life of the process.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/blob.h"
#include "tvr/export.h"

namespace tvr {

// Term kinds: the `type` of a term's Blob below 8.
enum TermKind : uint32_t {
  TYPE_SIMPLE = 0,   // simple literal / no datatype
  TYPE_URI = 1,
  TYPE_BLANK = 2,
  TYPE_VARIABLE = 3,
  TYPE_LANG = 4,     // value, NUL, language tag
  TYPE_TYPED = 5,
  TYPE_RAW = 6,
  TYPE_WILDCARD = 7,
};

// Ids of the fixed datatypes.
enum FixedDatatype : uint32_t {
  XSD_FLOAT = 8,
  XSD_STRING = 9,
  XSD_DECIMAL = 10,
  XSD_DATE = 11,
  XSD_INTEGER = 12,
  XSD_GYEAR = 13,
  XSD_GMONTHDAY = 14,
  XSD_DATETIME = 15,
  BSBM_USD = 16,
  XSD_BOOLEAN = 17,
  XSD_DOUBLE = 18,
  FIXED_DATATYPES = 19,  // the count of fixed rows
};

#define TVR_XSD "http://www.w3.org/2001/XMLSchema#"
#define TVR_BSBM_USD "http://www4.wiwiss.fu-berlin.de/bizer/bsbm/v01/vocabulary/USD"

// Datatype ids stay below 2^16 (a term's type is kept in 16 bits by the
// dictionaries); a new IRI past the bound is refused with DATATYPE_REFUSED.
inline constexpr uint32_t MAX_DATATYPES = 0x10000;
inline constexpr uint32_t DATATYPE_REFUSED = 0xFFFFFFFFu;

class TVR_API LiteralServices {
 public:
  struct Entry {
    Blob iri;          // owned copy of the key, with the key's type
    std::string name;  // the key's bytes as text
  };
  struct Hardcode {
    const char* Text;
    uint32_t Type;
  };
  // Rows 0..16, each checked to get its id when the registry is created.
  static const Hardcode hardcodes[17];

  // The process-wide registry, created on first use.
  static LiteralServices& Get();

  // The id of the entry whose key equals `iri` (bytes, size and type); a new
  // key gets the next id, or DATATYPE_REFUSED (with a message on standard
  // error) once MAX_DATATYPES ids are taken. Look IRIs up as type-0 Blobs.
  uint32_t GetOrCreate(const Blob& iri);
  // The number of entries: the id the next new IRI will get.
  uint32_t Count() const;
  // The entry of `id`, or the invalid entry ("tvr://InvalidType") when out of
  // range.
  const Entry& At(uint32_t id) const;

  LiteralServices(const LiteralServices&) = delete;
  LiteralServices& operator=(const LiteralServices&) = delete;
  ~LiteralServices();

 private:
  LiteralServices();
  uint32_t _Add(const Blob& iri);
  struct Impl;
  Impl* m_impl;
};

// Free forms of the registry's operations.
TVR_API uint32_t GetOrCreateRDFDataTypeFromURI(const Blob& iri);
TVR_API uint32_t GetMaxRDFDataType();
// The key Blob of `id` (type 0, the IRI or the kind's label).
TVR_API const Blob& as_blob(uint32_t id);
// The name of `id`: the IRI, or a label such as "--URI--".
TVR_API const char* to_string(uint32_t id);

// Prints as "<" + to_string(id) + ">".
struct TVR_API MajorType {
  uint32_t id;
  explicit MajorType(uint32_t v) : id(v) {}
};

}  // namespace tvr
