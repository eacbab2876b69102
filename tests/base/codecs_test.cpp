/*
 * Checks the value codecs and the block compressors, which both work on Blobs. A codec is looked
 * up by its IRI and then rewrites a Blob in place with encode and decode, so the tests follow one
 * Blob through both calls and watch its bytes, type and ownership. The compressors write from one
 * Blob into another; decompression needs a destination already reserved to the expected size, and
 * damaged input has to be reported or at least stay in bounds.
 */
#include "tvr/codecs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

using tvr::Blob;

namespace {

// Makes a view of type 1 into s, so the string must outlive the Blob; a temporary string is fine
// only within the same full expression, as in codec().
Blob uri(const std::string& s) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()), 1);
}

Blob owned(const std::string& s, uint32_t type = 0) {
  Blob b;
  b.Reserve(static_cast<uint32_t>(s.size()));
  // An empty string skips the copy because memcpy must not be given a null pointer, even for zero
  // bytes.
  if (!s.empty()) std::memcpy(b.data, s.data(), s.size());
  b.type = type;
  return b;
}

std::string bytes(const Blob& b) { return std::string(b.str()); }

// Gives null for a name without a codec, so tests that use the result directly rely on the name
// being known.
tvr::Codec* codec(const char* name) { return tvr::GetCodecFromURI(uri(tvr::CodecIri(name))); }

TEST(Codecs, LookupByIri) {
  const std::string iri = tvr::CodecIri("int32");
  EXPECT_EQ(iri, std::string(tvr::kVocabularyBase) + "quendrel/codecs#int32");
  EXPECT_NE(tvr::GetCodecFromURI(uri(iri)), nullptr);
  // Only URIs match, and only the whole IRI.
  EXPECT_EQ(tvr::GetCodecFromURI(Blob(static_cast<const void*>(iri.data()),
                                      static_cast<uint32_t>(iri.size()), 0)),
            nullptr);
  EXPECT_EQ(tvr::GetCodecFromURI(uri(iri + "x")), nullptr);
  // One character short: together with the longer IRI above, this rules out prefix matching in
  // either direction.
  EXPECT_EQ(tvr::GetCodecFromURI(uri(iri.substr(0, iri.size() - 1))), nullptr);
  EXPECT_EQ(tvr::GetCodecFromURI(Blob()), nullptr);
  EXPECT_EQ(codec("identity"), tvr::GetIdentityCodec());
  std::vector<tvr::Codec*> all;
  for (const char* n : {"double", "float", "int64", "uint64", "int32", "uint32", "big_number",
                        "identity", "fb_hack", "db_hack", "strip_en_hack"}) {
    tvr::Codec* c = codec(n);
    ASSERT_NE(c, nullptr) << n;
    // Compares with the codecs found so far, so two names that resolve to the same object fail
    // here.
    for (tvr::Codec* o : all) EXPECT_NE(o, c) << n;
    all.push_back(c);
  }
  EXPECT_EQ(codec("nosuch"), nullptr);
}

TEST(Codecs, ConcurrentFirstLookups) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Counts a thread only if both its lookups succeed; the counter is atomic because the
      // threads increment it at the same time.
      if (codec("strip_en_hack") && codec("double")) ++found;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), 8);
}

TEST(Codecs, NumberCodecsEncodeAndDecode) {
  struct Case {
    const char* codec;
    const char* text;
    std::string form;
    const char* back;
  };
  // Forms are big-endian and given with an explicit length because they contain zero bytes. In
  // both signed rows the stored value is v + 2^(bits-1) - 1: 5 becomes 0x80000004 and -1 becomes
  // 0x7ffffffffffffffe. For 1.5 the float bits 0x3fc00000 are stored with the sign bit flipped, as
  // 0xbfc00000.
  const Case cases[] = {
      {"int32", "5", std::string("\x80\x00\x00\x04", 4), "5"},
      {"uint32", "7", std::string("\x00\x00\x00\x07", 4), "7"},
      {"int64", "-1", std::string("\x7f\xff\xff\xff\xff\xff\xff\xfe", 8), "-1"},
      {"uint64", "1", std::string("\0\0\0\0\0\0\0\x01", 8), "1"},
      {"float", "1.5", std::string("\xbf\xc0\x00\x00", 4), "1.5"},
      {"double", "1.5", std::string("\xbf\xf8\0\0\0\0\0\0", 8), "1.5"},
      {"big_number", "123.45", std::string("\xa0\x00\x03\x12\x34\x50\x00", 7), "123.45"},
      {"big_number", "-0", std::string("\x40", 1), "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.text);
    // Starts with a nonzero type so that the checks below can see encode reset it to 0; decode
    // does not bring the 12 back.
    Blob b(c.text, 12);  // a typed literal's view
    codec(c.codec)->encode(b);
    EXPECT_EQ(bytes(b), c.form);
    EXPECT_EQ(b.type, 0u);
    codec(c.codec)->decode(b);
    EXPECT_EQ(bytes(b), c.back);
    EXPECT_EQ(b.type, 0u);
  }
  // Text that does not parse leaves the empty Blob.
  Blob bad = owned("12a", 9);
  // The whole text has to be a number: the leading 12 does not save it from the trailing letter.
  codec("int32")->encode(bad);
  EXPECT_EQ(bad.size, 0u);
}

// Stored bytes are outside input: a form too short to decode leaves the
// empty Blob instead of stopping the process.
TEST(Codecs, UndecodableNumberDecodesToNothing) {
  for (const char* name : {"int32", "uint32", "int64", "uint64", "float", "double", "big_number"}) {
    Blob b = owned("ab");
    codec(name)->decode(b);
    EXPECT_EQ(b.size, 0u) << name;
  }
}

TEST(Codecs, PrefixCodec) {
  const std::string ns = "http://dbpedia.org/resource/";
  // The codec swaps these 28 bytes for the single byte 0x80, so the 33 bytes of the Paris IRI
  // shrink to 6.
  ASSERT_EQ(ns.size(), 28u);
  tvr::Codec* db = codec("db_hack");
  const std::string paris = ns + "Paris";
  Blob b = uri(paris);
  db->encode(b);
  EXPECT_EQ(bytes(b), "\x80Paris");
  EXPECT_EQ(b.type, 0u);
  EXPECT_TRUE(b.owned);
  db->decode(b);
  EXPECT_EQ(bytes(b), ns + "Paris");
  // Exactly the prefix, or another namespace: unchanged.
  for (const std::string& s : {ns, std::string("http://example.org/x"), std::string()}) {
    Blob same = uri(s);
    // Something must follow the prefix for it to be replaced. An unchanged Blob also keeps its
    // type 1, whereas a replaced one gets type 0.
    db->encode(same);
    EXPECT_EQ(bytes(same), s);
    EXPECT_EQ(same.type, 1u);
  }
  Blob plain = owned("Paris");
  db->decode(plain);
  EXPECT_EQ(bytes(plain), "Paris");
  // encode does not produce the code byte alone, as shown above, but decode still expands it to
  // the bare prefix.
  Blob code_only = owned("\x80");
  db->decode(code_only);
  EXPECT_EQ(bytes(code_only), ns);

  tvr::Codec* fb = codec("fb_hack");
  const std::string fns = "http://rdf.freebase.com/ns/";
  ASSERT_EQ(fns.size(), 27u);
  const std::string mid = fns + "m.0abc";
  Blob m = uri(mid);
  fb->encode(m);
  EXPECT_EQ(bytes(m), "\x80m.0abc");
  fb->decode(m);
  EXPECT_EQ(bytes(m), fns + "m.0abc");
}

TEST(Codecs, StripLanguage) {
  tvr::Codec* strip = codec("strip_en_hack");
  // The seven bytes are the text, a zero byte and the language tag. Encoding cuts the last three
  // off the view without making an owned copy, and decode cannot restore them.
  Blob en(static_cast<const void*>("chat\0en"), 7, 4);
  strip->encode(en);
  EXPECT_EQ(bytes(en), "chat");
  EXPECT_EQ(en.type, 4u);
  EXPECT_FALSE(en.owned);
  strip->decode(en);
  EXPECT_EQ(bytes(en), "chat");
  // Another language, a missing zero byte and a text shorter than the three-byte suffix stay
  // whole; the suffix alone becomes empty.
  for (const std::string& s : {std::string("chat\0fr", 7), std::string("chaten"), std::string("en"),
                              std::string("\0en", 3)}) {
    Blob b = owned(s, 4);
    strip->encode(b);
    EXPECT_EQ(bytes(b), s == std::string("\0en", 3) ? std::string() : s);
  }
}

TEST(Codecs, Identity) {
  Blob b("x", 3);
  tvr::GetIdentityCodec()->encode(b);
  tvr::GetIdentityCodec()->decode(b);
  EXPECT_EQ(bytes(b), "x");
  EXPECT_EQ(b.type, 3u);
}

// ---------------------------------------------------------------------------

std::string random_text(std::mt19937& rng, size_t n) {
  std::string s;
  // Drawing from few words gives repetitive text that compresses well, and the same generator
  // state gives the same text again.
  const char* words[] = {"graph ", "triple ", "store ", "node ", "\x01\x02", "0123456789"};
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

TEST(Compression, Lz4RoundTrip) {
  Blob zeros;
  zeros.Reserve(4096);
  Blob packed;
  ASSERT_TRUE(tvr::lz4::compress(packed, zeros));
  EXPECT_LT(packed.size, 100u);
  Blob out;
  out.Reserve(4096);
  // Filled with another value first, so that the comparison can succeed only if decompress really
  // wrote the bytes.
  std::memset(out.data, 0xAA, 4096);
  ASSERT_TRUE(tvr::lz4::decompress(out, packed));
  EXPECT_EQ(out.cmp(zeros), 0);

  std::mt19937 rng(3);
  // 70000 bytes exceed the 64 KB distance that an LZ4 match can reach back.
  for (size_t n : {100u, 5000u, 70000u}) {
    Blob src = owned(random_text(rng, n));
    Blob c;
    ASSERT_TRUE(tvr::lz4::compress(c, src)) << n;
    Blob d;
    // The reserved size must equal the original length exactly; one byte less or more is refused,
    // as the damage test shows.
    d.Reserve(static_cast<uint32_t>(n));
    ASSERT_TRUE(tvr::lz4::decompress(d, c));
    EXPECT_EQ(d.cmp(src), 0);
  }
}

TEST(Compression, Lz4RefusesWhatDoesNotShrink) {
  Blob packed = owned("stale");
  EXPECT_FALSE(tvr::lz4::compress(packed, owned("abc")));
  // A refusal clears the destination, so the stale bytes cannot be taken for a compressed block.
  EXPECT_EQ(packed.size, 0u);
  std::mt19937 rng(5);
  std::string noise(1000, 0);
  for (auto& c : noise) c = static_cast<char>(rng());
  EXPECT_FALSE(tvr::lz4::compress(packed, owned(noise)));
  EXPECT_EQ(packed.size, 0u);
  EXPECT_FALSE(tvr::lz4::compress(packed, Blob()));
}

// Decompresses 300 copies of block c, each with one byte changed, into room
// for `size` bytes: either outcome, but in bounds.
void DecompressFlippedCopies(bool (*decompress)(Blob&, const Blob&), const Blob& c, uint32_t size,
                             std::mt19937& rng) {
  for (int i = 0; i < 300; ++i) {
    Blob bad;
    bad.Copy(c);
    // The XOR mask runs from 1 to 255 and is never 0, so the chosen byte really changes.
    bad.data[rng() % bad.size] ^= static_cast<uint8_t>(1 + rng() % 255);
    Blob out;
    out.Reserve(size);
    decompress(out, bad);
  }
}

// Blocks read back from a damaged file fail cleanly: wrong expected size,
// truncation, flipped bytes and garbage never write past the destination.
TEST(Compression, Lz4DamagedInput) {
  std::mt19937 rng(9);
  Blob src = owned(random_text(rng, 20000));
  Blob c;
  ASSERT_TRUE(tvr::lz4::compress(c, src));
  Blob small;
  small.Reserve(src.size - 1);
  EXPECT_FALSE(tvr::lz4::decompress(small, c));
  Blob large;
  large.Reserve(src.size + 1);
  EXPECT_FALSE(tvr::lz4::decompress(large, c));
  Blob cut(c.data, c.size / 2);
  Blob d;
  d.Reserve(src.size);
  EXPECT_FALSE(tvr::lz4::decompress(d, cut));
  DecompressFlippedCopies(tvr::lz4::decompress, c, src.size, rng);
  std::string garbage(64, 0);
  for (auto& ch : garbage) ch = static_cast<char>(rng());
  Blob out;
  out.Reserve(100);
  EXPECT_FALSE(tvr::lz4::decompress(out, owned(garbage)));
  EXPECT_FALSE(tvr::lz4::decompress(out, Blob()));
}

TEST(Compression, SnappyRoundTripAndDamage) {
  std::mt19937 rng(13);
  Blob src = owned(random_text(rng, 10000));
  Blob c;
  ASSERT_TRUE(tvr::snappy::compress(c, src));
  Blob d;
  d.Reserve(src.size);
  ASSERT_TRUE(tvr::snappy::decompress(d, c));
  EXPECT_EQ(d.size, src.size);
  EXPECT_EQ(d.cmp(src), 0);

  Blob tiny;
  EXPECT_FALSE(tvr::snappy::compress(tiny, owned("abcd")));
  // Unlike the LZ4 function, a refusal here leaves the destination filled, so callers must go by
  // the returned value and not by the size.
  EXPECT_GT(tiny.size, 0u);  // dst keeps its bytes

  Blob small;
  small.Reserve(src.size - 1);
  EXPECT_FALSE(tvr::snappy::decompress(small, c));
  Blob cut(c.data, c.size / 2);
  Blob out;
  out.Reserve(src.size);
  EXPECT_FALSE(tvr::snappy::decompress(out, cut));
  DecompressFlippedCopies(tvr::snappy::decompress, c, src.size, rng);
  EXPECT_FALSE(tvr::snappy::decompress(out, Blob()));
}

}  // namespace
