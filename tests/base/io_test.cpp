/*
 * Tests the readers and writers over plain files, streams opened by the caller and gzip input.
 * Test files are made and inspected with the standard library and zlib directly, so an error in
 * the code under test cannot hide itself. Lifetime is part of what is tested: objects are
 * reference counted, and the last release closes a file opened by path but leaves a caller's
 * stream open.
 */
#include "tvr/io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <zlib.h>

#include <vector>

#include "tvr/uuid.h"

namespace {

std::string TempPath(const char* tag) {
  std::string dir = ::testing::TempDir();
  // The directory may or may not end in a slash; dropping it leaves exactly one in the joined
  // path.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + tvr::genUniqueFileName(tag, "txt", false);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before anyone reads it.
  std::ofstream(path, std::ios::binary) << text;
}

bool Write(tvr::Writer* w, const std::string& s) {
  // The result counts whole blocks, not bytes, so 1 means that all of s was written.
  return w->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()) == 1;
}

TEST(Io, FactoriesRefuseWhatCannotBeOpened) {
  // The cast picks the FILE* overload; a bare nullptr would also fit the one that takes a path.
  EXPECT_EQ(tvr::open(static_cast<FILE*>(nullptr)), nullptr);
  EXPECT_EQ(tvr::open_writer(static_cast<FILE*>(nullptr)), nullptr);
  EXPECT_EQ(tvr::open("/nonexistent/dir/file"), nullptr);
  EXPECT_EQ(tvr::open_writer("/nonexistent/dir/file", true), nullptr);
  std::string path = TempPath("gz");
  Spit(path, "x");
  EXPECT_EQ(tvr::gzopen("/nonexistent"), nullptr);
  // The path exists here, so the refusal cannot be blamed on a missing file.
  EXPECT_EQ(tvr::gzopen_writer(path.c_str(), true), nullptr);
  std::remove(path.c_str());
}

// Writes text as gzip members (one per part) with zlib itself.
std::string Gz(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // compressBound allows for the smaller zlib wrapper; the extra 64 bytes cover the gzip one, so
    // a single deflate call can finish the member.
    std::string buf(compressBound(part.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, Z_FINISH);
    buf.resize(buf.size() - z.avail_out);
    deflateEnd(&z);
    out += buf;
  }
  return out;
}

// Reads every line back with a small buffer (so long lines come in pieces).
std::string ReadAll(tvr::Reader* r, int64_t size) {
  std::vector<char> buf(static_cast<size_t>(size));
  // Each piece is appended as a C string, so the text under test must not contain zero bytes.
  std::string all;
  while (char* l = r->GetLine(buf.data(), size)) all += l;
  return all;
}

TEST(Io, CompressedInput) {
  std::string big;
  // Every thousandth line carries 5000 extra characters and so overflows the 4096-byte buffer used
  // below.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + (i % 1000 == 0 ? std::string(5000, 'x') : "") + "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // the bytes read back
    bool failed;
  } cases[] = {
      {"empty file", "", "", false},
      {"one member", Gz({"a\nbb\nccc"}), "a\nbb\nccc", false},
      {"members read as one stream", Gz({"first\n", "sec", "ond\n"}), "first\nsecond\n", false},
      {"several blocks", Gz({big}), big, false},
      {"not compressed", "plain text\n", "", true},
  };
  for (const Case& c : cases) {
    std::string path = TempPath("gz");
    Spit(path, c.file);
    tvr::Reader* r = tvr::gzopen(path.c_str());
    ASSERT_NE(r, nullptr) << c.name;
    // The factory returns a raw pointer, so the test takes its own reference and gives it back
    // with Release, which ends the reader.
    r->AddRef();
    EXPECT_EQ(ReadAll(r, 4096), c.want) << c.name;
    EXPECT_TRUE(r->Eof()) << c.name;
    // Eof is true after damage as well, so Failed is what tells a broken stream from a finished
    // one. Plain text shows this: the open succeeds, no line comes back and the failure is
    // reported afterwards.
    EXPECT_EQ(r->Failed(), c.failed) << c.name;
    r->Release();
    std::remove(path.c_str());
  }
  // Truncated or damaged: the reader says so at the end. (A damaged stream
  // may yield garbage before zlib notices; only a truncated one is sure to
  // give a prefix.)
  std::string whole = Gz({big});
  std::string damaged = whole;
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  // Dropping the last 4 bytes removes just the length field of the gzip trailer: all the text can
  // still be inflated, yet the stream must count as failed.
  const std::pair<std::string, bool> bads[] = {
      {whole.substr(0, whole.size() / 2), true}, {whole.substr(0, whole.size() - 4), true}, {damaged, false}};
  for (const auto& [bad, truncated] : bads) {
    std::string path = TempPath("gz");
    Spit(path, bad);
    tvr::Reader* r = tvr::gzopen(path.c_str());
    ASSERT_NE(r, nullptr);
    r->AddRef();
    std::string got = ReadAll(r, 1 << 16);
    if (truncated) {
      EXPECT_EQ(big.compare(0, got.size(), got), 0) << "a prefix of the text";
    }
    EXPECT_TRUE(r->Failed());
    r->Release();
    std::remove(path.c_str());
  }
  // A reader dropped before the end stops its inflating task.
  std::string path = TempPath("gz");
  Spit(path, whole);
  for (int i = 0; i < 20; ++i) {
    tvr::Reader* r = tvr::gzopen(path.c_str());
    r->AddRef();
    char line[64];
    // The first line alone is over 5000 characters, so this takes 63 of them and leaves nearly all
    // of the input unread at the release.
    EXPECT_NE(r->GetLine(line, sizeof line), nullptr);
    r->Release();
  }
  std::remove(path.c_str());
}

TEST(Io, WriterTruncatesOrAppends) {
  std::string path = TempPath("w");
  Spit(path, "old content\n");
  {
    tvr::SR<tvr::Writer> w = tvr::open_writer(path.c_str(), false);
    ASSERT_TRUE(w);
    // The smart pointer holds the only reference, so leaving the scope closes the file.
    EXPECT_EQ(w->RefCount(), 1u);
    EXPECT_TRUE(Write(w.get(), "more\n"));
    EXPECT_EQ(w->Flush(), 0);
  }
  EXPECT_EQ(Slurp(path), "old content\nmore\n");
  {
    tvr::SR<tvr::Writer> w = tvr::open_writer(path.c_str(), true);
    ASSERT_TRUE(w);
    EXPECT_TRUE(Write(w.get(), std::string("a\0b", 3)));
  }  // the last release closes (and so flushes) the file
  EXPECT_EQ(Slurp(path), std::string("a\0b", 3));
  std::remove(path.c_str());
}

TEST(Io, LinesAndShortBlockReads) {
  std::string path = TempPath("r");
  Spit(path, "first line\nsecond\n0123");
  tvr::SR<tvr::Reader> r = tvr::open(path.c_str());
  ASSERT_TRUE(r);
  char buf[64];
  ASSERT_NE(r->GetLine(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "first line\n");
  // At most size - 1 characters.
  char small[4];
  // Four bytes hold three characters and the terminator; the rest of "second" stays for the next
  // call.
  ASSERT_NE(r->GetLine(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "sec");
  ASSERT_NE(r->GetLine(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "ond\n");
  // A zero size gives null without consuming anything or signalling the end, so null alone does
  // not mean end of input.
  EXPECT_EQ(r->GetLine(buf, 0), nullptr);
  EXPECT_FALSE(r->Eof());
  // 10 bytes asked, 4 left: 0, the 4 are consumed, end of input.
  uint8_t bytes[10];
  EXPECT_EQ(r->Read(bytes, 10), 0u);
  EXPECT_TRUE(r->Eof());
  EXPECT_EQ(r->GetLine(buf, sizeof buf), nullptr);
  r.reset();
  std::remove(path.c_str());
}

TEST(Io, AdoptedStreamsStayOpenOwnedOnesClose) {
  std::string path = TempPath("adopt");
  Spit(path, "abcdef");
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    tvr::SR<tvr::Reader> r = tvr::open(f);
    ASSERT_TRUE(r);
    uint8_t two[2];
    EXPECT_EQ(r->Read(two, 2), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "ab");
  }
  // Still open and positioned after what the reader consumed.
  EXPECT_EQ(std::fgetc(f), 'c');
  std::fclose(f);

  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    tvr::SR<tvr::Writer> w = tvr::open_writer(out);
    EXPECT_TRUE(Write(w.get(), "xyz"));
  }
  // Works only because releasing the writer left the stream open; rewind also flushes what is
  // still buffered before the read.
  std::rewind(out);
  EXPECT_EQ(std::fgetc(out), 'x');
  std::fclose(out);

  // Owned files are closed by the last release: far more opens than the
  // process may hold open at once all succeed.
  for (int i = 0; i < 3000; ++i) {
    tvr::SR<tvr::Reader> r = tvr::open(path.c_str());
    ASSERT_TRUE(r) << "open #" << i;
  }
  std::remove(path.c_str());
}

}  // namespace
