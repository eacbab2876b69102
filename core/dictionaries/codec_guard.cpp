/*
 * Tells whether a stored form may be handed to the decoder of a number codec. The seven number
 * codecs are looked up by IRI once, on first use, and afterwards recognised by comparing pointers.
 * Fixed-width forms are judged by their length, big numbers by their flag byte and length, and
 * other codecs are let through.
 */
#include "core/dictionaries/codec_guard.h"

#include <string>

#include "tvr/numbers.h"

namespace tvr::dictionaries {

namespace {

struct NumberCodec {
  const Codec* codec;
  uint32_t width;  // bytes of a fixed-width form; 0 for the big-number form
};

struct NumberCodecs {
  NumberCodec rows[7];
  NumberCodecs() {
    static const struct {
      const char* name;
      uint32_t width;
    } names[7] = {{"double", 8}, {"float", 4},  {"int64", 8},     {"uint64", 8},
                  {"int32", 4},  {"uint32", 4}, {"big_number", 0}};
    for (int i = 0; i < 7; ++i) {
      const std::string iri = CodecIri(names[i].name);
      rows[i] = {GetCodecFromURI(Blob(iri.data(), static_cast<uint32_t>(iri.size()), 1)), names[i].width};
    }
  }
  // The null test matters because a row itself may hold null if its codec was not found.
  const NumberCodec* find(const Codec* c) const {
    for (const NumberCodec& r : rows)
      if (r.codec == c && c != nullptr) return &r;
    return nullptr;
  }
};

const NumberCodecs& numberCodecs() {
  static const NumberCodecs table;
  return table;
}

// The checks unpack_number makes before it trusts a form.
bool bigNumberForm(const Blob& form) {
  if (form.size == 0 || form.data == nullptr) return false;
  const uint8_t flags = form.data[0];
  if (form.size == 1) return (flags & ZERO_BIT) != 0;
  // Beyond the one-byte zero, only the two sign bits may be set and at least five bytes are
  // needed.
  return form.size >= 5 && (flags & ~(SIGN_BIT | ESIGN_BIT)) == 0;
}

}  // namespace

bool IsNumberCodec(const Codec* codec) { return numberCodecs().find(codec) != nullptr; }

bool CanDecode(const Codec* codec, const Blob& form) {
  const NumberCodec* n = numberCodecs().find(codec);
  if (n == nullptr) return true;
  if (n->width == 0) return bigNumberForm(form);
  // A longer form passes too: int32 needs 4 bytes or more.
  return form.data != nullptr && form.size >= n->width;
}

}  // namespace tvr::dictionaries
