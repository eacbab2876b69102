// Throughput of the order-preserving number forms (text to key and back).
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "tvr/numbers.h"

namespace {

// Three seeded generators each make 1024 texts, and round_trip runs a pair of conversion functions
// over them. It packs all texts before timing starts, then each iteration converts one value in
// the direction the benchmark argument picks, cycling through the set.
std::vector<std::string> int_texts() {
  std::mt19937_64 rng(1);
  std::vector<std::string> v;
  // The shift of 0 to 30 bits spreads the magnitudes: unshifted values use the full 32-bit range,
  // while a shift of 30 leaves only -2 to 1.
  for (int i = 0; i < 1024; ++i) v.push_back(std::to_string(static_cast<int32_t>(rng()) >> (rng() % 31)));
  return v;
}

std::vector<std::string> double_texts() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<std::string> v;
  char buf[40];
  for (int i = 0; i < 1024; ++i) {
    // 17 significant digits identify a double exactly, and with sign, point and exponent they
    // still fit the 40 bytes.
    auto r = std::to_chars(buf, buf + 40, u(rng), std::chars_format::general, 17);
    v.emplace_back(buf, r.ptr);
  }
  return v;
}

std::vector<std::string> decimal_texts() {
  std::mt19937_64 rng(3);
  std::vector<std::string> v;
  for (int i = 0; i < 1024; ++i) {
    std::string s = rng() % 2 ? "-" : "";
    const int digits = 1 + rng() % 30;
    // The point lands before some digit, never after the last: with three digits, 0 gives ".ddd"
    // and 2 gives "dd.d".
    const int point = static_cast<int>(rng() % digits);
    for (int d = 0; d < digits; ++d) {
      if (d == point) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    v.push_back(s);
  }
  return v;
}

tvr::Blob view(const std::string& s) {
  return tvr::Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()));
}

template <class Pack, class Unpack>
void round_trip(benchmark::State& state, const std::vector<std::string>& texts, Pack pack, Unpack unpack) {
  std::vector<tvr::Blob> forms;
  for (const auto& t : texts) forms.push_back(pack(view(t)));
  size_t i = 0;
  const bool encode = state.range(0) == 0;
  for (auto _ : state) {
    // The mask wraps 1024 back to 0, so it must change together with the generators' count, which
    // has to stay a power of two.
    const size_t k = i++ & 1023;
    if (encode) {
      tvr::Blob b = pack(view(texts[k]));
      benchmark::DoNotOptimize(b.data);
    } else {
      tvr::Blob b = unpack(forms[k]);
      benchmark::DoNotOptimize(b.data);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Int32(benchmark::State& s) { round_trip(s, int_texts(), tvr::pack<int>, tvr::unpack<int>); }
void BM_Double(benchmark::State& s) { round_trip(s, double_texts(), tvr::pack<double>, tvr::unpack<double>); }
void BM_BigNumber(benchmark::State& s) { round_trip(s, decimal_texts(), tvr::pack_number, tvr::unpack_number); }

// Arg 0: text to key (pack); arg 1: key to text (unpack).
BENCHMARK(BM_Int32)->Arg(0)->Arg(1);
BENCHMARK(BM_Double)->Arg(0)->Arg(1);
BENCHMARK(BM_BigNumber)->Arg(0)->Arg(1);

}  // namespace
