// Value codecs: the form in which a typed dictionary stores its terms, found
// by IRI, plus the lz4 and snappy block compressors over Blobs.
//
// Codec IRIs are persisted in stores (a graph records the codec of each typed
// dictionary by IRI), so the vocabulary base below must never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tvr/blob.h"
#include "tvr/export.h"

// Scheme and host of every vocabulary IRI the library writes: codec IRIs,
// property IRIs ("quendrel#codec-type", "amtree#sp_index", ...) and the import
// vocabulary. A literal so that it can be pasted into other literals.
#define TVR_VOCABULARY_BASE "http://tavrel.org/"
// Path of the codec vocabulary after the base.
#define TVR_CODEC_PATH "quendrel/codecs#"

namespace tvr {

inline constexpr char kVocabularyBase[] = TVR_VOCABULARY_BASE;
inline constexpr char kCodecVocabulary[] = TVR_VOCABULARY_BASE TVR_CODEC_PATH;

// kVocabularyBase + "quendrel/codecs#" + name.
inline std::string CodecIri(std::string_view name) {
  return std::string(kCodecVocabulary).append(name);
}

// A codec rewrites a Blob in place. Codecs are static objects, never freed.
class TVR_API Codec {
 public:
  virtual void encode(Blob& b) = 0;
  virtual void decode(Blob& b) = 0;

 protected:
  ~Codec() = default;
};

// The codec whose IRI equals iri (a Blob of type 1, URI); null when none does
// or when iri is not a URI.
TVR_API Codec* GetCodecFromURI(const Blob& iri);
// The identity codec, the default of a typed dictionary.
TVR_API Codec* GetIdentityCodec();

// One of the fixed-width or big-number forms of tvr/numbers.h.
class TVR_API PackCodec : public Codec {
 public:
  using Fn = Blob (*)(const Blob&);
  constexpr PackCodec(Fn pack, Fn unpack) : m_pack(pack), m_unpack(unpack) {}
  // Text that does not parse leaves the empty Blob; callers test the size.
  void encode(Blob& b) override;
  // A form that does not decode (damaged store contents) leaves the empty
  // Blob.
  void decode(Blob& b) override;

 private:
  Fn m_pack;
  Fn m_unpack;
};

class TVR_API BigNumberCodec : public PackCodec {
 public:
  using PackCodec::PackCodec;
};

class TVR_API IdentityCodec : public Codec {
 public:
  constexpr IdentityCodec() = default;
  void encode(Blob&) override {}
  void decode(Blob&) override {}
};

// Replaces a leading namespace by one code byte.
class TVR_API PrefixCodec : public Codec {
 public:
  constexpr PrefixCodec(const char* prefix, uint8_t code)
      : m_prefix(prefix),
        m_length(static_cast<uint32_t>(std::char_traits<char>::length(prefix))),
        m_code(code) {}
  void encode(Blob& b) override;
  void decode(Blob& b) override;

 private:
  const char* m_prefix;
  uint32_t m_length;
  uint8_t m_code;
};

// Drops the tag of a language-tagged literal (value NUL tag) with one tag;
// the tag is not restored on decode.
class TVR_API StripLanguageCodec : public Codec {
 public:
  explicit constexpr StripLanguageCodec(const char* tag)
      : m_tag(tag), m_length(static_cast<uint32_t>(std::char_traits<char>::length(tag))) {}
  void encode(Blob& b) override;
  void decode(Blob&) override {}

 private:
  const char* m_tag;
  uint32_t m_length;
};

// LZ4 blocks. compress reserves the worst case in dst and succeeds only when
// the result is shorter than src.size - 4 (dst is emptied otherwise).
// decompress needs dst sized to exactly the uncompressed length and succeeds
// only when src decodes to exactly that many bytes; src may be damaged.
class TVR_API lz4 {
 public:
  static bool compress(Blob& dst, const Blob& src);
  static bool decompress(Blob& dst, const Blob& src);
};

// Raw snappy. compress as for lz4, except that dst keeps its bytes on
// failure. decompress validates src and needs dst.size to be at least the
// uncompressed length; dst.size is not changed.
class TVR_API snappy {
 public:
  static bool compress(Blob& dst, const Blob& src);
  static bool decompress(Blob& dst, const Blob& src);
};

}  // namespace tvr
