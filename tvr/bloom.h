// Bloom filter over byte strings: "possibly inserted" or "certainly not".
// Each hash function is one pass of the same 32-bit string hash started from
// its own salt; the salts derive from a fixed table and the seed, so filters
// built from equal parameters set equal bits and can be compared.
//
// A Filter is a value (copies are deep); it is not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "tvr/export.h"

namespace tvr {
class Report;
}

namespace tvr::bloom {

struct TVR_API Parameters {
  uint32_t projected_element_count = 0;     // input
  double false_positive_probability = 0.0;  // input, in (0, 1)
  uint64_t random_seed = 0;                 // input; 0 and 2^64-1 are refused
  uint32_t number_of_hashes = 0;            // result
  uint32_t table_size = 0;                  // result: bits, a multiple of 8

  // Picks the number of hashes (1..999) that needs the smallest table for the
  // inputs. false for refused inputs, or when the table would not fit 32 bits.
  bool compute_optimal_parameters();
};

class TVR_API Filter {
 public:
  Filter();
  explicit Filter(const Parameters& p);
  Filter(const Filter& other);
  Filter& operator=(const Filter& other);
  ~Filter();

  void insert(const uint8_t* data, uint32_t length);
  // true when every salt's bit is set (so always for a filter without salts).
  bool contains(const uint8_t* data, uint32_t length) const;
  void clear();

  bool operator!() const { return table_size_ == 0; }
  bool operator==(const Filter& other) const;
  bool operator!=(const Filter& other) const { return !(*this == other); }

  // Prints the salts and the counters to the standard error stream.
  void dump() const;
  void dump(Report& out) const;

  uint32_t salt_count() const { return salt_count_; }
  uint32_t table_size() const { return table_size_; }
  uint32_t element_count() const { return inserted_element_count_; }

 private:
  void generate_salts();
  void copy_from(const Filter& other);

  std::unique_ptr<uint32_t[]> salt_;
  std::unique_ptr<uint8_t[]> bit_table_;
  uint32_t salt_count_ = 0;
  uint32_t inserted_element_count_ = 0;
  uint32_t table_size_ = 0;
  uint32_t projected_element_count_ = 0;
  uint64_t random_seed_ = 0;
  double desired_false_positive_probability_ = 0.0;
};

}  // namespace tvr::bloom
