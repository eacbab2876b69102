/*
 * Exercises the Bloom filter from parameter sizing through lookup, copying and dumping. A test
 * usually fills a Parameters, lets compute_optimal_parameters derive the hash count and table
 * size, then builds a Filter from the result; that order matters because the filter is sized from
 * the derived fields. Small helpers turn strings into the byte pointer and length that the filter
 * takes.
 */
#include "tvr/bloom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tvr/report.h"

using tvr::bloom::Filter;
using tvr::bloom::Parameters;

namespace {

// The default seed must be neither 0 nor the largest 64-bit value, since
// compute_optimal_parameters refuses both.
Parameters params(uint32_t n, double p, uint64_t seed = 0xA5A5A5A55A5A5A5Aull) {
  Parameters ps;
  ps.projected_element_count = n;
  ps.false_positive_probability = p;
  ps.random_seed = seed;
  return ps;
}

// Gives a different key for each i, so keys from 1000 up are known to be absent after inserting 0
// to 999.
std::string key(int i) { return "key-" + std::to_string(i) + "-of-the-filter"; }

void insert(Filter& f, const std::string& s) {
  f.insert(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}
bool contains(const Filter& f, const std::string& s) {
  return f.contains(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

TEST(Bloom, OptimalParameters) {
  Parameters p = params(1000, 0.01);
  ASSERT_TRUE(p.compute_optimal_parameters());
  EXPECT_EQ(p.number_of_hashes, 7u);
  // A whole number of bytes: 9592 / 8 = 1199, the raw table size that the dump shows for the same
  // parameters.
  EXPECT_EQ(p.table_size, 9592u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Refused {
    uint32_t n;
    double p;
    uint64_t seed;
  };
  // The probability must lie strictly between 0 and 1. The NaN row matters on its own: ordered
  // comparisons with NaN are false, so a check written only as p <= 0 || p >= 1 would let it
  // through.
  for (const Refused& r : {Refused{0, 0.01, 1}, Refused{10, -0.5, 1}, Refused{10, 0.0, 1},
                           Refused{10, 1.0, 1}, Refused{10, 1.5, 1}, Refused{10, nan, 1},
                           Refused{10, inf, 1}, Refused{10, 0.01, 0},
                           Refused{10, 0.01, std::numeric_limits<uint64_t>::max()},
                           // More bits than a 32-bit table holds.
                           Refused{std::numeric_limits<uint32_t>::max(), 1e-6, 1}}) {
    Parameters q = params(r.n, r.p, r.seed);
    EXPECT_FALSE(q.compute_optimal_parameters()) << r.n << " " << r.p << " " << r.seed;
  }
  // At this rate a key needs about 14.4 bits, so the table takes some 1.44 billion bits and still
  // fits 32 bits.
  Parameters big = params(100000000, 0.001);
  ASSERT_TRUE(big.compute_optimal_parameters());
  EXPECT_EQ(big.table_size % 8, 0u);
}

TEST(Bloom, InsertedKeysArePresent) {
  Parameters p = params(1000, 0.01);
  ASSERT_TRUE(p.compute_optimal_parameters());
  Filter f(p);
  EXPECT_FALSE(!f);
  EXPECT_EQ(f.salt_count(), 7u);
  tvr::StringBuilder sb;
  f.dump(sb);
  EXPECT_NE(sb.str().find("raw_table_size: 1199\n"), std::string::npos) << sb.str();
  for (int i = 0; i < 1000; ++i) insert(f, key(i));
  EXPECT_EQ(f.element_count(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(contains(f, key(i))) << i;
  // The false-positive rate is near the one asked for.
  int false_positives = 0;
  for (int i = 1000; i < 21000; ++i) false_positives += contains(f, key(i));
  // At the requested 1% about 200 of the 20000 absent keys would hit; the bound of 400 leaves room
  // for chance.
  EXPECT_LT(false_positives, 20000 * 0.02) << false_positives;
  // Keys of every tail length reach every branch of the hash.
  Filter g(p);
  std::string s;
  for (int len = 0; len < 40; ++len) {
    insert(g, s);
    s += static_cast<char>('a' + len);
  }
  s.clear();
  for (int len = 0; len < 40; ++len) {
    EXPECT_TRUE(contains(g, s)) << len;
    s += static_cast<char>('a' + len);
  }
}

TEST(Bloom, DefaultFilter) {
  Filter f;
  EXPECT_TRUE(!f);
  // Without bits the filter has to answer "may be present", because a false answer would rule the
  // key out.
  EXPECT_TRUE(contains(f, "anything"));
  insert(f, "x");  // nothing to set
  EXPECT_TRUE(f == Filter(f));
}

TEST(Bloom, EqualityCopyAndClear) {
  Parameters p = params(500, 0.001);
  ASSERT_TRUE(p.compute_optimal_parameters());
  Filter a(p), b(p);
  for (int i = 0; i < 100; ++i) {
    insert(a, key(i));
    insert(b, key(i));
  }
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == a);
  insert(b, "one more");
  EXPECT_FALSE(a == b);

  Filter c(a);
  EXPECT_EQ(c.salt_count(), a.salt_count());
  EXPECT_TRUE(c == a);
  // Keys 100 to 299 were not inserted but may be false positives; the copy must repeat even those
  // answers.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(contains(c, key(i)), contains(a, key(i)));
  Filter d;
  d = b;
  EXPECT_TRUE(d == b);
  d = d;
  EXPECT_TRUE(d == b);

  // A different seed gives different salts.
  Parameters q = params(500, 0.001, 12345);
  ASSERT_TRUE(q.compute_optimal_parameters());
  // Both filters are empty and equally sized, so the salts alone make them unequal.
  EXPECT_FALSE(Filter(q) == Filter(p));

  a.clear();
  EXPECT_EQ(a.element_count(), 0u);
  EXPECT_EQ(a.salt_count(), c.salt_count());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(contains(a, key(i)));
  EXPECT_TRUE(a == Filter(p));
}

TEST(Bloom, ManySalts) {
  // More hash functions than the fixed table holds.
  Parameters p;
  p.projected_element_count = 10;
  p.false_positive_probability = 0.01;
  p.random_seed = 77;
  p.number_of_hashes = 300;
  p.table_size = 4096;
  Filter a(p), b(p);
  EXPECT_EQ(a.salt_count(), 300u);
  EXPECT_TRUE(a == b);
  insert(a, "k");
  EXPECT_TRUE(contains(a, "k"));
  // Inconsistent parameters without a table give a filter without bits.
  p.table_size = 0;
  Filter none(p);
  EXPECT_TRUE(!none);
  insert(none, "k");
  EXPECT_TRUE(contains(none, "k"));
}

TEST(Bloom, Dump) {
  Parameters p = params(10, 0.5, 3);
  ASSERT_TRUE(p.compute_optimal_parameters());
  Filter f(p);
  insert(f, "a");
  tvr::StringBuilder sb;
  f.dump(sb);
  const std::string text = sb.str();
  EXPECT_EQ(text.rfind("salt: ", 0), 0u) << text;
  for (const char* line : {"\nsalt_count_: 1\n", "\ninserted_element_count_: 1\n",
                           "\nprojected_element_count_: 10\n",
                           "\nrandom_seed_: 8337289456\n",  // 3 * 0xA5A5A5A5 + 1
                           "\ndesired_false_positive_probability_: 0.5\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

}  // namespace
