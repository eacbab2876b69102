/*
 * Checks how the plax streams turn tags, varints, Blobs and Blob lists into bytes and back, mostly
 * over in-memory readers and writers and once over a real file. Output tests pass a callback to
 * Written and compare the bytes it returns; input tests give an InputStream a literal byte
 * sequence. Bad values, short input and a full writer each put a stream into a failed state, after
 * which further calls yield no data. Streams hold their reader or writer by reference count, so a
 * test that inspects one after its stream is gone keeps a reference of its own.
 */
#include "tvr/plax/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/plax_memory_io.h"

namespace tvr::plax {
namespace {

using testing::Bytes;
using testing::MemoryReader;
using testing::MemoryWriter;

// Writes through an OutputStream into a byte vector.
template <class F>
Bytes Written(F&& f, bool* failed = nullptr) {
  auto* w = new MemoryWriter;
  // The stream adds and drops its own reference. Without this one the writer would be deleted at
  // the end of the inner scope, before the Release below.
  w->AddRef();
  Bytes out;
  {
    OutputStream os(w);
    f(os);
    if (failed) *failed = os.Failed();
    // Copied while the stream is still open, so the bytes must have reached the writer without
    // help from the destructor.
    out = w->bytes;
  }
  w->Release();
  return out;
}

// One value of each length form, at its edges.
const uint64_t kBoundaries[] = {0,        127,      128,       16383,     16384,     2097151,
                                2097152,  268435455, 268435456, 0x12345678, 0xFFFFFFFF};

// The values pair up where a form runs out: 127 fits one byte and 128 needs two, 16383 fits two
// and 16384 needs three, and so on up to five bytes. A write count of 1 shows that a varint
// reaches the writer whole, not byte by byte.
TEST(PlaxStreamVarint, RoundTripsWithOneWriteEach) {
  for (uint64_t value : kBoundaries) {
    auto* w = new MemoryWriter;
    w->AddRef();
    {
      OutputStream os(w);
      os.WriteVarint(value);
      EXPECT_FALSE(os.Failed());
    }
    EXPECT_EQ(w->writes, 1);
    uint8_t expect[MAX_VARINT_BYTES];
    int n = EncodeVarint(value, expect);
    EXPECT_EQ(w->bytes, Bytes(expect, expect + n));

    InputStream in(new MemoryReader(w->bytes));
    // Starts at 1 so that a read that leaves v alone cannot pass for the value 0.
    uint64_t v = 1;
    in.ReadVarint64(v);
    EXPECT_EQ(v, value);
    EXPECT_FALSE(in.Failed());
    w->Release();
  }
}

TEST(PlaxStreamVarint, LongerFormReadsAsItsValue) {
  // 80 05 is 5 in two bytes and F0 00 00 00 07 is 7 in five. The second value is right only if the
  // first read took exactly two bytes.
  InputStream in(new MemoryReader({0x80, 0x05, 0xF0, 0x00, 0x00, 0x00, 0x07}));
  uint32_t a = 0, b = 0;
  in.ReadVarint(a).ReadVarint(b);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 7u);
  EXPECT_FALSE(in.Failed());
}

TEST(PlaxStreamVarint, UndefinedFirstBytesAreRejected) {
  for (int b = 0xF1; b <= 0xFF; ++b) {
    InputStream in(new MemoryReader({static_cast<uint8_t>(b), 1, 2, 3, 4, 0x05}));
    // Both start at 99, so the zeros checked below must have been stored by the reads. The byte
    // after the bad one is 1, a valid varint, so next would become 1 if the stream read on.
    uint32_t v = 99, next = 99;
    ::testing::internal::CaptureStderr();
    in.ReadVarint(v).ReadVarint(next);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(next, 0u) << "a failed stream reads nothing more";
    EXPECT_TRUE(in.Failed());
    char expect[64];
    std::snprintf(expect, sizeof expect, "** invalid varint: first byte %x is undefined\n", b);
    // The whole text is compared, so the second read must not add a message.
    EXPECT_EQ(err, expect);
  }
}

TEST(PlaxStreamVarint, UnencodableValuesAreRefused) {
  for (uint64_t v : {uint64_t{1} << 32, ~uint64_t{0}}) {
    bool failed = false;
    ::testing::internal::CaptureStderr();
    // The tag and the 1 could be written on their own; they are dropped because the stream has
    // already failed.
    Bytes out = Written(
        [&](OutputStream& os) { os.WriteVarint(v).WriteTag(0x23).WriteVarint(1u); }, &failed);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(failed);
    EXPECT_NE(err.find("cannot be written as a varint"), std::string::npos);
  }
  bool failed = false;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Written([](OutputStream& os) { os.WriteVarint(-1); }, &failed).empty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
}

// Every prefix of every form: a varint cut short reads as 0 and fails.
TEST(PlaxStreamVarint, TruncatedFormsFail) {
  for (uint64_t value : kBoundaries) {
    uint8_t bytes[MAX_VARINT_BYTES];
    int len = EncodeVarint(value, bytes);
    for (int n = 0; n < len; ++n) {
      // 128 is 80 80, so its prefixes are the empty input and a lone 80. For n = 0 even the first
      // byte is missing.
      InputStream in(new MemoryReader(Bytes(bytes, bytes + n)));
      uint32_t v = 99;
      in.ReadVarint(v);
      EXPECT_EQ(v, 0u);
      EXPECT_TRUE(in.Failed());
      EXPECT_TRUE(in.Eof());
    }
  }
}

// A Blob is its type, its length and then its bytes; a list starts with its count, so an empty one
// is a single 00. A tag is one raw byte: FF goes out as it is, although it cannot begin a varint.
TEST(PlaxStream, BlobAndListForms) {
  Blob abc("abc", 1);
  EXPECT_EQ(Written([&](OutputStream& os) { os.WriteBlob(abc); }),
            (Bytes{0x01, 0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(Written([](OutputStream& os) { os.WriteBlob(Blob()); }), (Bytes{0x00, 0x00}));
  EXPECT_EQ(Written([](OutputStream& os) { os << std::vector<Blob>{}; }), (Bytes{0x00}));
  EXPECT_EQ(Written([](OutputStream& os) { os.WriteTag(0x22).WriteTag(0xFF); }),
            (Bytes{0x22, 0xFF}));
}

TEST(PlaxStream, BlobsRoundTrip) {
  std::vector<Blob> list;
  list.emplace_back("--URI--", 0);
  list.emplace_back("", 7);
  list.emplace_back("\0\xff"
                    "x",
                    3, 0xFFFFFFFFu);
  // A Blob of exactly MAX_BLOB_SIZE bytes must pass; one byte more is refused on writing.
  std::string big(MAX_BLOB_SIZE, 'b');
  list.emplace_back(big.data(), static_cast<uint32_t>(big.size()), 300);
  Bytes bytes = Written([&](OutputStream& os) { os << list; os.WriteTag(0x25); });

  InputStream in(new MemoryReader(bytes));
  std::vector<Blob> back(7);  // resized to the count read
  in >> back;
  // The tag matches only if reading the list consumed exactly the bytes of the list.
  EXPECT_TRUE(in.ExpectTag(0x25));
  EXPECT_FALSE(in.Failed());
  ASSERT_EQ(back.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(back[i].cmp(list[i]), 0) << i;
    EXPECT_TRUE(back[i].owned);
    // Even the empty Blob gets a non-null pointer, while a failed read leaves data null.
    EXPECT_NE(back[i].data, nullptr);
  }
}

TEST(PlaxStream, ExpectTagReportsMismatchAndEnd) {
  InputStream in(new MemoryReader({0x24}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(in.ExpectTag(0x23));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "** expected tag 23 != seen 24\n");

  InputStream at_end(new MemoryReader({}));
  ::testing::internal::CaptureStderr();
  // With no byte left the tag counts as 0, so the mismatch is reported first and the end of input
  // after it.
  EXPECT_FALSE(at_end.ExpectTag(0x23));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "** expected tag 23 != seen 0\n** eof\n");

  InputStream good(new MemoryReader({0x23}));
  EXPECT_TRUE(good.ExpectTag(0x23));
  EXPECT_FALSE(good.Failed());
}

TEST(PlaxStream, OverlongBlobIsRejectedBeforeAllocating) {
  // type 1, length 0xFFFFFFFF via the extension, and almost no bytes.
  InputStream in(new MemoryReader({0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}));
  // Starts with content, so the null pointer and zero size below show that a failed read clears
  // the Blob.
  Blob b("keep", 2);
  ::testing::internal::CaptureStderr();
  in.ReadBlob(b);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(in.Failed());
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  EXPECT_NE(err.find("over the limit of 2097152 bytes"), std::string::npos);

  std::string big(MAX_BLOB_SIZE + 1, 'b');
  bool failed = false;
  ::testing::internal::CaptureStderr();
  // The size is checked before anything goes out: not even the type or the length reaches the
  // writer.
  Bytes out = Written(
      [&](OutputStream& os) { os.WriteBlob(Blob(big.data(), static_cast<uint32_t>(big.size()))); },
      &failed);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(out.empty());
}

TEST(PlaxStream, ShortBlobGivesNoBytes) {
  // The length says 4 but only two bytes follow; the part that is there is not handed out.
  InputStream in(new MemoryReader({0x05, 0x04, 'a', 'b'}));
  Blob b;
  in.ReadBlob(b);
  EXPECT_TRUE(in.Failed());
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.data, nullptr);
}

TEST(PlaxStream, HugeListCountIsBoundedByTheInput) {
  // A count of 2^32 - 1 followed by two Blobs: no allocation by the count.
  InputStream in(new MemoryReader({0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 'a', 0x00, 0x00}));
  std::vector<Blob> list;
  in.ReadBlobList(list);
  // The input holds a Blob of type 1 with 'a' and an empty one. The third read meets the end, and
  // the two Blobs already read are not kept.
  EXPECT_TRUE(in.Failed());
  EXPECT_TRUE(list.empty());
}

TEST(PlaxStream, WriterFailureIsSticky) {
  auto* w = new MemoryWriter(3);
  w->AddRef();
  {
    OutputStream os(w);
    os.WriteBlob(Blob("abcdef", 1)).WriteTag(1);
    EXPECT_TRUE(os.Failed());
  }
  // The type and the length fit, the six bytes of the body do not, and none of them is stored. The
  // tag after them is dropped too.
  EXPECT_EQ(w->bytes, (Bytes{0x01, 0x06}));
  w->Release();
}

TEST(PlaxStream, StreamsCountTheirReference) {
  bool deleted = false;
  auto* r = new MemoryReader({}, &deleted);
  r->AddRef();
  {
    InputStream in(r);
    // One reference belongs to the test and one to the stream; a new reader starts at none.
    EXPECT_EQ(r->RefCount(), 2u);
  }
  EXPECT_FALSE(deleted);
  r->Release();
  EXPECT_TRUE(deleted);

  // A stream over a null reader can be built, and its first read fails like one at the end of
  // input.
  InputStream none(nullptr);
  uint32_t v = 7;
  none.ReadVarint(v);
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(none.Failed());
}

// Through real files: the stream's end is the file's end.
TEST(PlaxStream, FileRoundTrip) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tvr_plax_stream_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                       ".bin"))
                         .string();
  {
    OutputStream out(open_writer(path.c_str(), true));
    out.WriteTag(0x22).WriteVarint(0xFFFFFFFFu).WriteBlob(Blob("urn:x:a", 1));
    EXPECT_FALSE(out.Failed());
  }  // the last reference closes the file
  InputStream in(open(path.c_str()));
  uint32_t v = 0;
  Blob b;
  EXPECT_TRUE(in.ExpectTag(0x22));
  in.ReadVarint(v).ReadBlob(b);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(b.cmp(Blob("urn:x:a", 1)), 0);
  EXPECT_FALSE(in.Failed());
  uint8_t t = 9;
  // Reading the last Blob did not fail the stream; only this read past the end does, and it sets t
  // to 0.
  in.ReadTag(t);
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(in.Failed());
  EXPECT_TRUE(in.Eof());
  std::filesystem::remove(path);
}

// Arbitrary bytes: every primitive in turn until the stream fails; nothing
// may read out of bounds or allocate by an unchecked count.
TEST(PlaxStream, RandomBytesNeverMisbehave) {
  std::mt19937 rng(5101);
  std::uniform_int_distribution<int> len(0, 48), byte(0, 255);
  ::testing::internal::CaptureStderr();
  for (int n = 0; n < 20000; ++n) {
    Bytes bytes(len(rng));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(rng));
    auto* r = new MemoryReader(bytes);
    InputStream in(r);
    // The cap ends a round even if the stream were never to fail.
    for (int op = 0; !in.Failed() && op < 64; ++op) {
      uint32_t v;
      Blob b;
      std::vector<Blob> list;
      switch (op % 4) {
        case 0: in.ReadVarint(v); break;
        case 1: in.ReadBlob(b); break;
        case 2: in.ReadBlobList(list); break;
        case 3: in.ExpectTag(0x22); break;
      }
      if (op % 4 == 1 && !in.Failed()) {
        ASSERT_LE(b.size, MAX_BLOB_SIZE);
      }
    }
    // The stream still holds its reference here, so r is alive until the end of the round.
    ASSERT_LE(r->pos(), bytes.size());
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tvr::plax
