/*
 * Rewrites Blobs between the text of a term and a stored form, and compresses blocks.
 * GetCodecFromURI finds a codec by comparing an IRI with a static table; the codec's encode and
 * decode then change the caller's Blob in place. The codec objects are shared statics, so callers
 * must not delete them. The lz4 and snappy functions stand apart from the table: they fill a
 * separate destination Blob and return whether compression paid off or decompression succeeded.
 */
#include "tvr/codecs.h"

#include <lz4.h>
#include <snappy.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "tvr/crash.h"
#include "tvr/numbers.h"

namespace tvr {

// Text that the numeric pack functions refuse becomes the empty Blob; the original text is not
// kept.
void PackCodec::encode(Blob& b) { b.Move(m_pack(b)); }

void PackCodec::decode(Blob& b) {
  // Stored bytes are outside input: a form that does not decode leaves the
  // empty Blob, which callers test (a decoded number is never empty).
  Blob tmp = m_unpack(b);
  tmp.type = 0;
  b.Move(tmp);
}

void PrefixCodec::encode(Blob& b) {
  // A value equal to the bare prefix stays as it is, so an encoded value has at least one byte
  // after the code. With a 28-byte prefix, a 32-byte IRI becomes 1 + 4 = 5 bytes.
  if (b.size <= m_length || std::memcmp(b.data, m_prefix, m_length) != 0) return;
  const uint32_t rest = b.size - m_length;
  Blob out;
  out.Reserve(rest + 1);
  out.data[0] = m_code;
  std::memcpy(out.data + 1, b.data + m_length, rest);
  b.Move(out);
}

void PrefixCodec::decode(Blob& b) {
  // The first byte alone tells encoded values from those encode left unchanged. The code used
  // below, 0x80, is a UTF-8 continuation byte and cannot begin well-formed text.
  if (b.size == 0 || b.data[0] != m_code) return;
  const uint32_t rest = b.size - 1;
  Blob out;
  out.Reserve(m_length + rest);
  std::memcpy(out.data, m_prefix, m_length);
  if (rest) std::memcpy(out.data + m_length, b.data + 1, rest);
  b.Move(out);
}

void StripLanguageCodec::encode(Blob& b) {
  // n includes the zero byte before the tag: "cat", a zero byte and "en" make 6 bytes, n is 3 and
  // "cat" remains. The size test comes first because b.size - n is unsigned and would wrap.
  const uint32_t n = m_length + 1;
  if (b.size < n || b.data[b.size - n] != 0) return;
  if (std::memcmp(b.data + b.size - m_length, m_tag, m_length) != 0) return;
  b.size -= n;
}

namespace {

// constinit rules out run-time initialisation, so static constructors in other translation units
// can already use these objects.
constinit PackCodec g_double(pack<double>, unpack<double>);
constinit PackCodec g_float(pack<float>, unpack<float>);
constinit PackCodec g_int64(pack<long long>, unpack<long long>);
constinit PackCodec g_uint64(pack<unsigned long long>, unpack<unsigned long long>);
constinit PackCodec g_int32(pack<int>, unpack<int>);
constinit PackCodec g_uint32(pack<unsigned>, unpack<unsigned>);
constinit BigNumberCodec g_big_number(pack_number, unpack_number);
constinit IdentityCodec g_identity;
// Namespaces of two public data sets whose IRIs make up most of their terms.
constinit PrefixCodec g_fb_hack("http://rdf.freebase.com/ns/", 0x80);
// Shares its code byte with the codec above, so a stored value must be decoded by the codec that
// encoded it.
constinit PrefixCodec g_db_hack("http://dbpedia.org/resource/", 0x80);
constinit StripLanguageCodec g_strip_en("en");

struct CodecEntry {
  const char* iri;
  Codec* codec;
  // Filled by the first lookup that reaches the row; racing lookups store
  // the same value.
  std::atomic<uint32_t> length;
};

CodecEntry g_codecs[] = {
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "double", &g_double, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "float", &g_float, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "int64", &g_int64, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "uint64", &g_uint64, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "int32", &g_int32, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "uint32", &g_uint32, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "big_number", &g_big_number, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "identity", &g_identity, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "fb_hack", &g_fb_hack, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "db_hack", &g_db_hack, 0},
    {TVR_VOCABULARY_BASE TVR_CODEC_PATH "strip_en_hack", &g_strip_en, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

Codec* GetCodecFromURI(const Blob& iri) {
  if (iri.type != 1) return nullptr;
  for (CodecEntry* e = g_codecs; e->iri; ++e) {
    // Zero means not measured yet. Relaxed order is enough because the length comes from constant
    // text and publishes no other data.
    uint32_t len = e->length.load(std::memory_order_relaxed);
    if (len == 0) {
      len = static_cast<uint32_t>(std::strlen(e->iri));
      e->length.store(len, std::memory_order_relaxed);
    }
    if (iri.size == len && std::memcmp(iri.data, e->iri, len) == 0) return e->codec;
  }
  return nullptr;
}

Codec* GetIdentityCodec() { return &g_identity; }

// ---------------------------------------------------------------------------

bool lz4::compress(Blob& dst, const Blob& src) {
  // The size is tested before the cast to int; a source that is too large gets bound 0 and takes
  // the failure path below.
  const int bound = src.size <= static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE)
                        ? LZ4_compressBound(static_cast<int>(src.size))
                        : 0;
  dst.Reserve(static_cast<uint32_t>(bound));
  const int n = bound > 0 ? LZ4_compress_default(reinterpret_cast<const char*>(src.data),
                                                 reinterpret_cast<char*>(dst.data),
                                                 static_cast<int>(src.size), bound)
                          : 0;
  // Compression must save more than 4 bytes: a 100-byte source has to shrink to 95 or less. The
  // signed 64-bit subtraction keeps sources under 4 bytes from wrapping to a huge limit.
  if (n > 0 && static_cast<int64_t>(n) < static_cast<int64_t>(src.size) - 4) {
    dst.size = static_cast<uint32_t>(n);
    return true;
  }
  dst.Reserve(0);
  dst.size = 0;
  return false;
}

// dst.size is an input here: the caller sets it to the expected length and provides that much
// room.
bool lz4::decompress(Blob& dst, const Blob& src) {
  // The input comes back from files: decode with the bounded decoder and
  // accept only a block that fills the destination exactly.
  if (!dst.data || !src.data || src.size > INT_MAX || dst.size > INT_MAX) return false;
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data),
                                    reinterpret_cast<char*>(dst.data), static_cast<int>(src.size),
                                    static_cast<int>(dst.size));
  return n >= 0 && static_cast<uint32_t>(n) == dst.size;
}

bool snappy::compress(Blob& dst, const Blob& src) {
  const size_t bound = ::snappy::MaxCompressedLength(src.size);
  if (bound > UINT32_MAX) return false;
  dst.Reserve(static_cast<uint32_t>(bound));
  size_t n = 0;
  ::snappy::RawCompress(reinterpret_cast<const char*>(src.data ? src.data : dst.data), src.size,
                        reinterpret_cast<char*>(dst.data), &n);
  dst.size = static_cast<uint32_t>(n);
  // Unlike lz4::compress, a false result here leaves the compressed bytes and their size in dst.
  return static_cast<int64_t>(n) < static_cast<int64_t>(src.size) - 4;
}

bool snappy::decompress(Blob& dst, const Blob& src) {
  if (!src.data || !dst.data) return false;
  const char* in = reinterpret_cast<const char*>(src.data);
  size_t length = 0;
  if (!::snappy::GetUncompressedLength(in, src.size, &length)) return false;
  // The block carries its own length, which may be less than dst.size; dst.size is not updated to
  // it.
  if (length > dst.size) return false;
  // Walks the whole block first, so a damaged one is refused before dst is written.
  if (!::snappy::IsValidCompressedBuffer(in, src.size)) return false;
  return ::snappy::RawUncompress(in, src.size, reinterpret_cast<char*>(dst.data));
}

}  // namespace tvr
