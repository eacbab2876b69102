/*
 * Implements a Bloom filter, a bit table that can answer "possibly present" or "certainly absent"
 * for a byte string. Parameters turns an expected element count and a false positive rate into a
 * table size and a number of hashes. The filter derives one salt per hash from the seed, and
 * insert and contains hash the key once with each salt to pick the bits. Filters are therefore
 * comparable only when salts and table size agree, which operator== checks before it looks at the
 * bits.
 */
#include "tvr/bloom.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/le.h"
#include "tvr/report.h"

namespace tvr::bloom {

namespace {

// Fixed for the library: filters that compare or exchange bits must agree.
constexpr uint32_t kSaltTable[128] = {
    0xBE43BD1D, 0x48059439, 0xAAC5437E, 0x1EE2C195, 0xE739AA5D, 0xFF3457F0,
    0x7136F5AB, 0x26668606, 0xF3AF8836, 0x0D68AE12, 0x6EF94ACC, 0x8C6F621A,
    0x5F205D8E, 0x02608FF1, 0x21FEA07F, 0x4AE61144, 0xAA4B58DA, 0x76D4FD40,
    0x7E66DD92, 0xB7DC7266, 0xB5D578E8, 0xDB9720D1, 0x07037D25, 0x0FAEF4D1,
    0xDE1BEA96, 0xB1F04B79, 0x7A10661F, 0xA6D81D85, 0xB30B7251, 0xB87A8F13,
    0xB24DBC62, 0x47633AC3, 0x10A83D65, 0xB5CA9AF4, 0x41DAC4C6, 0x63E39DD1,
    0x99C0ACDB, 0x859EB8E3, 0x49A17D6B, 0x89B0BA28, 0x5EA15D67, 0x5AA55F69,
    0xC4D4C88E, 0xFF2327F3, 0xA1EC40B9, 0x65FB2CFC, 0x95D97810, 0x8C3C8FF1,
    0x06888DE4, 0x1D36AB9C, 0xEB635F9A, 0x43AE37BC, 0x8740C42B, 0x1A4123A3,
    0xA5A308E5, 0x2D5E5CE8, 0x1DC71B0F, 0x46480E2E, 0xCE7DCAF1, 0xC41AADC7,
    0x96F8DB23, 0xB5D30336, 0x105F4273, 0xDF29E9EE, 0xCE3B7E35, 0xC0F11D62,
    0x181EC89E, 0x7283DCA2, 0x8ACD1058, 0x461903DB, 0x567EDD80, 0x1A237AA8,
    0xCE74CCBC, 0xAA61FA2F, 0xFDB5F252, 0x918117D9, 0x88E158DB, 0x396D4E55,
    0xE5A3BECC, 0x7EE04708, 0x1E35CE7A, 0x5040970A, 0xE733D85F, 0xC8893F27,
    0xD68CCA1B, 0x7F4AD2AE, 0x9241DF24, 0x0A5D6EF5, 0xDB8FBDCC, 0xB5524399,
    0x11D1F169, 0xA54F5CC4, 0xA460F7E2, 0x575C0DDA, 0x97163D20, 0xD527FF37,
    0x01538654, 0x69708674, 0x2787F882, 0x5EAA0F87, 0xF34BC2D0, 0x466D6F2C,
    0x8B022E89, 0x7B017606, 0xC52DDD1B, 0x6E29D7F6, 0xA23FAB83, 0xC20975B0,
    0x0E00D63F, 0x129C9B7F, 0x4CE05D5E, 0x5125B670, 0xC12290AF, 0x3001DD0D,
    0xC03D181B, 0x15064565, 0x0B1CD8A9, 0x0DCCA9AD, 0x1D2EDAD3, 0x61714E64,
    0x01BB7290, 0x1C957E0C, 0xBCA304DF, 0x9617E333, 0x26C0683B, 0xD01D9B5B,
    0x1EF6F87D, 0x8D766655
};
constexpr uint32_t kSaltTableSize = 128;

// The salt arrives as the starting value of h, so one function serves as many different hashes.
uint32_t hash(const uint8_t* p, uint32_t length, uint32_t h) {
  uint32_t rest = length;
  while (rest >= 8) {
    const uint32_t i1 = le::Load32(p);
    const uint32_t i2 = le::Load32(p + 4);
    h ^= (h << 7) ^ (i1 * (h >> 3)) ^ ~((h << 11) + (i2 ^ (h >> 5)));
    p += 8;
    rest -= 8;
  }
  uint32_t loop = 0;
  // Tail pieces alternate between the two halves of the 8-byte formula. A 7-byte tail mixes 4
  // bytes with the else branch, 2 bytes with the first branch, then adds the last byte with loop
  // at 2.
  auto mix = [&](uint32_t i) {
    if (loop & 1)
      h ^= (h << 7) ^ (i * (h >> 3));
    else
      h ^= ~((h << 11) + (i ^ (h >> 5)));
    ++loop;
  };
  if (rest >= 4) {
    mix(le::Load32(p));
    p += 4;
    rest -= 4;
  }
  if (rest >= 2) {
    mix(le::Load16(p));
    p += 2;
    rest -= 2;
  }
  if (rest == 1) h += (p[0] ^ (h * 0xA5A5A5A5u)) + loop;
  return h;
}

}  // namespace

// Returns false for unusable input and then leaves number_of_hashes and table_size unchanged.
bool Parameters::compute_optimal_parameters() {
  const double p = false_positive_probability;
  if (projected_element_count == 0) return false;
  if (!(p > 0.0 && p < 1.0)) return false;  // also NaN
  if (random_seed == 0 || random_seed == std::numeric_limits<uint64_t>::max()) return false;
  const double n = projected_element_count;
  double min_m = std::numeric_limits<double>::infinity();
  double min_k = 1.0;
  // Tries each whole hash count from 1 to 999 and keeps the one that needs the fewest bits. For
  // 1000 elements at a rate of 0.01, k = 7 wins with just under 9593 bits; 6 and 8 both need more.
  for (double k = 1.0; k < 1000.0; k += 1.0) {
    const double m = -(k * n) / std::log(1.0 - std::pow(p, 1.0 / k));
    if (m < min_m) {
      min_m = m;
      min_k = k;
    }
  }
  // The table and its bit numbers are 32-bit.
  if (!(min_m <= static_cast<double>(std::numeric_limits<uint32_t>::max() - 7))) return false;
  uint32_t bits = static_cast<uint32_t>(min_m);
  // Rounds up to a multiple of 8: 9593 has remainder 1, so 7 is added to give 9600. The outer
  // modulo adds nothing when the size already fits.
  bits += (8 - bits % 8) % 8;
  // One element at a rate of 0.9 needs about 0.43 bits, which truncates to 0 and would leave no
  // table.
  if (bits == 0) bits = 8;
  number_of_hashes = static_cast<uint32_t>(min_k);
  table_size = bits;
  return true;
}

Filter::Filter() = default;

Filter::Filter(const Parameters& p)
    : salt_count_(p.number_of_hashes),
      table_size_(p.table_size & ~7u),
      projected_element_count_(p.projected_element_count),
      random_seed_(p.random_seed * 0xA5A5A5A5ull + 1),
      desired_false_positive_probability_(p.false_positive_probability) {
  // Bits are numbered modulo the table size: without a table there is no bit
  // to set, so there are no salts either.
  if (table_size_ == 0) salt_count_ = 0;
  // Runs after the count is final, since it sizes the salt array.
  generate_salts();
  // The trailing parentheses zero the table. The extra byte holds no bits, as bit numbers stay
  // below table_size_.
  bit_table_.reset(new uint8_t[table_size_ / 8 + 1]());
}

void Filter::generate_salts() {
  if (salt_count_ == 0) return;
  salt_.reset(new uint32_t[salt_count_]);
  // Only the low 32 bits of the stored seed affect the salts.
  const uint32_t seed = static_cast<uint32_t>(random_seed_);
  if (salt_count_ <= kSaltTableSize) {
    std::memcpy(salt_.get(), kSaltTable, salt_count_ * sizeof(uint32_t));
    // Updates in place, so the order matters: with 4 salts, i = 0 reads the untouched salt 3, but
    // i = 1 reads salt 0 after it has changed. Another order would give other salts and so other
    // bits for the same key.
    for (uint32_t i = 0; i < salt_count_; ++i)
      salt_[i] = salt_[(i + 3) % salt_count_] * salt_[i] + seed;
    return;
  }
  std::memcpy(salt_.get(), kSaltTable, sizeof kSaltTable);
  // A private generator: the host's rand() state is neither disturbed nor
  // shared, so equal parameters give equal salts in every thread.
  std::minstd_rand rng(seed);
  uint32_t count = kSaltTableSize;
  while (count < salt_count_) {
    // The product is the same whichever call runs first, so the salts do not depend on evaluation
    // order.
    const uint32_t v = static_cast<uint32_t>(rng()) * static_cast<uint32_t>(rng());
    if (v == 0) continue;
    // A repeated salt would pick the same bit twice and add nothing, so duplicates are drawn
    // again.
    bool seen = false;
    for (uint32_t j = 0; j < count && !seen; ++j) seen = salt_[j] == v;
    if (!seen) salt_[count++] = v;
  }
}

// Drops this filter's arrays before reading the source, so it must not be called with itself;
// operator= checks for that.
void Filter::copy_from(const Filter& other) {
  salt_count_ = other.salt_count_;
  inserted_element_count_ = other.inserted_element_count_;
  table_size_ = other.table_size_;
  projected_element_count_ = other.projected_element_count_;
  random_seed_ = other.random_seed_;
  desired_false_positive_probability_ = other.desired_false_positive_probability_;
  salt_.reset();
  bit_table_.reset();
  if (other.salt_) {
    salt_.reset(new uint32_t[salt_count_]);
    std::memcpy(salt_.get(), other.salt_.get(), salt_count_ * sizeof(uint32_t));
  }
  if (other.bit_table_) {
    bit_table_.reset(new uint8_t[table_size_ / 8 + 1]());
    std::memcpy(bit_table_.get(), other.bit_table_.get(), table_size_ / 8);
  }
}

Filter::Filter(const Filter& other) { copy_from(other); }

Filter& Filter::operator=(const Filter& other) {
  if (this != &other) copy_from(other);
  return *this;
}

Filter::~Filter() = default;

// Sets one bit per salt: bit 19 lies in byte 19 / 8 = 2 under mask 1 << 3. The counter counts
// calls, so inserting the same key twice raises it by 2.
void Filter::insert(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < salt_count_; ++i) {
    const uint32_t bit = hash(data, length, salt_[i]) % table_size_;
    bit_table_[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  ++inserted_element_count_;
}

// One clear bit proves the key was never inserted since the last clear, so false is certain. True
// may come from bits set by other keys, and a filter without salts returns true for every key.
bool Filter::contains(const uint8_t* data, uint32_t length) const {
  for (uint32_t i = 0; i < salt_count_; ++i) {
    const uint32_t bit = hash(data, length, salt_[i]) % table_size_;
    if ((bit_table_[bit / 8] & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

// Salts and sizes are kept, so the filter can be filled again under the same parameters.
void Filter::clear() {
  if (bit_table_) std::memset(bit_table_.get(), 0, table_size_ / 8);
  inserted_element_count_ = 0;
}

// Compares history as well as content: equal bits with different insert counts are unequal.
bool Filter::operator==(const Filter& other) const {
  if (this == &other) return true;
  if (salt_count_ != other.salt_count_ || inserted_element_count_ != other.inserted_element_count_ ||
      table_size_ != other.table_size_ || projected_element_count_ != other.projected_element_count_ ||
      random_seed_ != other.random_seed_ ||
      desired_false_positive_probability_ != other.desired_false_positive_probability_)
    return false;
  if (salt_count_ && std::memcmp(salt_.get(), other.salt_.get(), salt_count_ * sizeof(uint32_t)))
    return false;
  const uint32_t bytes = table_size_ / 8;
  // With at least one table absent, the pointers are equal only if both are null.
  if (bytes && (!bit_table_ || !other.bit_table_)) return bit_table_ == other.bit_table_;
  return bytes == 0 || std::memcmp(bit_table_.get(), other.bit_table_.get(), bytes) == 0;
}

void Filter::dump() const {
  Report out(stderr);
  dump(out);
}

// table_size_ is in bits and raw_table_size in bytes; the table contents are not printed.
void Filter::dump(Report& out) const {
  out.Write("salt:");
  for (uint32_t i = 0; i < salt_count_; ++i) out.Printf(" %u", salt_[i]);
  out.Write("\n");
  out.Printf("salt_count_: %u\n", salt_count_);
  out.Printf("table_size_: %u\n", table_size_);
  out.Printf("raw_table_size: %u\n", table_size_ / 8);
  out.Printf("projected_element_count_: %u\n", projected_element_count_);
  out.Printf("inserted_element_count_: %u\n", inserted_element_count_);
  out.Printf("random_seed_: %llu\n", static_cast<unsigned long long>(random_seed_));
  out.Printf("desired_false_positive_probability_: %.11g\n", desired_false_positive_probability_);
}

}  // namespace tvr::bloom
