// Rng: the generator's own random stream, the same on every platform.
//
// xoshiro256** seeded through splitmix64, with integer draws of its own (a uniform integer by
// rejection, a log-uniform integer through a fixed-point log2 table, a Bernoulli draw against a
// 53-bit threshold), so that no result depends on a standard library's distributions or on a
// floating-point function's last bit. The library keeps a stream of its own because it depends
// on nothing outside the standard library and the scheduler (the check harness's generator is a
// test-side library).
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <vector>

namespace ondrix_exchange::workloads::detail {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (std::uint64_t& word : state_)
      word = splitmix64(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = std::rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
  }

  // Uniform in [0, bound); bound > 0. Rejects the partial block at the top, so every value is
  // equally likely.
  std::uint64_t below(std::uint64_t bound) {
    assert(bound > 0 && "Rng::below needs a positive bound");
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t value = next();
    while (value >= limit)
      value = next();
    return value % bound;
  }

  // Uniform in [low, high]; low <= high.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    assert(low <= high && "Rng::between needs low <= high");
    return low + static_cast<std::uint32_t>(below(std::uint64_t{high} - low + 1));
  }

  // True with probability `share` (0..1), to 53 bits.
  bool chance(double share) {
    constexpr double SCALE = 9007199254740992.0;  // 2^53
    const auto threshold = static_cast<std::uint64_t>(share * SCALE);
    return (next() >> 11) < threshold;
  }

 private:
  static std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::uint64_t state_[4]{};
};

// log2(value) in fixed point with 32 fractional bits, by integer arithmetic only (the
// mantissa squared bit by bit); value >= 1.
inline std::uint64_t fixed_log2(std::uint64_t value) {
  assert(value >= 1 && "fixed_log2 needs a positive value");
  constexpr int FRACTION_BITS = 32;
  const int whole = static_cast<int>(std::bit_width(value)) - 1;
  // The mantissa in [1, 2) with 31 fractional bits.
  std::uint64_t mantissa = whole >= 31 ? value >> (whole - 31) : value << (31 - whole);
  std::uint64_t result = static_cast<std::uint64_t>(whole) << FRACTION_BITS;
  for (int bit = FRACTION_BITS - 1; bit >= 0; --bit) {
    mantissa = (mantissa * mantissa) >> 31;  // [1, 4) with 31 fractional bits
    if (mantissa >= (std::uint64_t{2} << 31)) {
      mantissa >>= 1;
      result |= std::uint64_t{1} << bit;
    }
  }
  return result;
}

// Integers in [low, high] drawn log-uniformly: value v with the probability that a real drawn
// uniformly from [log low, log (high + 1)) falls in [log v, log (v + 1)).
class LogUniform {
 public:
  // No table: empty() until one is assigned.
  LogUniform() = default;
  LogUniform(std::uint32_t low, std::uint32_t high) : low_(low) {
    assert(low >= 1 && low <= high && "LogUniform needs 1 <= low <= high");
    const std::uint64_t base = fixed_log2(low);
    for (std::uint64_t value = low + 1u; value <= std::uint64_t{high} + 1; ++value)
      upper_.push_back(fixed_log2(value) - base);
  }

  [[nodiscard]] bool empty() const { return upper_.empty(); }

  std::uint32_t operator()(Rng& rng) const {
    assert(!empty() && "LogUniform drawn without a table");
    const std::uint64_t point = rng.below(upper_.back());
    // The first value whose upper end lies above the point.
    std::size_t first = 0;
    std::size_t count = upper_.size();
    while (count > 0) {
      const std::size_t half = count / 2;
      if (upper_[first + half] <= point) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return low_ + static_cast<std::uint32_t>(first);
  }

 private:
  std::uint32_t low_ = 1;
  std::vector<std::uint64_t> upper_;  // log2(v + 1) - log2(low) for v in [low, high]
};

}  // namespace ondrix_exchange::workloads::detail
