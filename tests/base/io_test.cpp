#include "tvr/io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tvr/uuid.h"

namespace {

std::string TempPath(const char* tag) {
  std::string dir = ::testing::TempDir();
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
  std::ofstream(path, std::ios::binary) << text;
}

bool Write(tvr::Writer* w, const std::string& s) {
  return w->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()) == 1;
}

TEST(Io, FactoriesRefuseWhatCannotBeOpened) {
  EXPECT_EQ(tvr::open(static_cast<FILE*>(nullptr)), nullptr);
  EXPECT_EQ(tvr::open_writer(static_cast<FILE*>(nullptr)), nullptr);
  EXPECT_EQ(tvr::open("/nonexistent/dir/file"), nullptr);
  EXPECT_EQ(tvr::open_writer("/nonexistent/dir/file", true), nullptr);
  std::string path = TempPath("gz");
  Spit(path, "x");
  EXPECT_EQ(tvr::gzopen(path.c_str()), nullptr);
  EXPECT_EQ(tvr::gzopen("/nonexistent"), nullptr);
  EXPECT_EQ(tvr::gzopen_writer(path.c_str(), true), nullptr);
  std::remove(path.c_str());
}

TEST(Io, WriterTruncatesOrAppends) {
  std::string path = TempPath("w");
  Spit(path, "old content\n");
  {
    tvr::SR<tvr::Writer> w = tvr::open_writer(path.c_str(), false);
    ASSERT_TRUE(w);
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
  ASSERT_NE(r->GetLine(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "sec");
  ASSERT_NE(r->GetLine(buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "ond\n");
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
