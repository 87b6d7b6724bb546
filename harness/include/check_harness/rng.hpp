// Rng: the seeded pseudo-random generator of the randomized checks.
//
// The same seed yields the same sequence with every compiler and standard library: the engine
// (xoshiro256**, its state filled from the seed by splitmix64) and the range reduction
// (rejection sampling, no modulo bias) are written out here rather than taken from <random>,
// whose distributions differ between implementations.
//
//   check_harness::Rng rng(0x0d440);
//   const auto count = rng.uniform_inclusive<std::uint32_t>(1, 64);
//   const auto tile = rng.uniform<std::uint16_t>(0, 1472);  // half-open: 0..1471
//   rng.shuffle(receivers);                                 // any contiguous sequence
#pragma once

#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>

namespace check_harness {

namespace detail {

template <class T>
concept RngInteger = std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= 8;

template <class T>
struct IsSpan : std::false_type {};
template <class T, std::size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};

// A container or array whose elements lie in one block (spans take the other overload).
template <class R>
concept ContiguousContainer = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
    !IsSpan<std::remove_cvref_t<R>>::value;

// One step of splitmix64: advances `state` and returns a well-mixed 64-bit value.
constexpr std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotate_left(std::uint64_t value, int bits) noexcept {
  return (value << bits) | (value >> (64 - bits));
}

}  // namespace detail

class Rng {
 public:
  explicit constexpr Rng(std::uint64_t seed) noexcept {
    // At most one of four consecutive splitmix64 outputs is zero, so the state never is.
    for (std::uint64_t& word : state_)
      word = detail::splitmix64(seed);
  }

  // The next raw 64-bit output of xoshiro256**.
  [[nodiscard]] constexpr std::uint64_t next_u64() noexcept {
    const std::uint64_t result = detail::rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = detail::rotate_left(state_[3], 45);
    return result;
  }

  // A uniform draw from [lo, hi]; needs lo <= hi. Every value of T is allowed at either end.
  template <detail::RngInteger T>
  [[nodiscard]] constexpr T uniform_inclusive(T lo, T hi) noexcept {
    assert(lo <= hi && "uniform_inclusive needs lo <= hi");
    using Unsigned = std::make_unsigned_t<T>;
    // The distance hi - lo, computed without overflow in the unsigned type of T.
    const auto span = static_cast<std::uint64_t>(
        static_cast<Unsigned>(static_cast<Unsigned>(hi) - static_cast<Unsigned>(lo)));
    const std::uint64_t offset =
        span == std::numeric_limits<std::uint64_t>::max() ? next_u64() : below(span + 1);
    return static_cast<T>(
        static_cast<Unsigned>(static_cast<Unsigned>(lo) + static_cast<Unsigned>(offset)));
  }

  // A uniform draw from the half-open range [lo, hi); needs lo < hi.
  template <detail::RngInteger T>
  [[nodiscard]] constexpr T uniform(T lo, T hi) noexcept {
    assert(lo < hi && "uniform needs lo < hi");
    return uniform_inclusive(lo, static_cast<T>(hi - 1));
  }

  // True or false with equal chance.
  [[nodiscard]] constexpr bool boolean() noexcept { return (next_u64() >> 63) != 0; }

  // Puts the elements in a uniformly random order (Fisher-Yates, from the back).
  template <class T, std::size_t EXTENT>
  constexpr void shuffle(std::span<T, EXTENT> values) {
    for (std::size_t i = values.size(); i > 1; --i) {
      const std::size_t j = uniform<std::size_t>(0, i);
      std::ranges::swap(values[i - 1], values[j]);
    }
  }
  template <detail::ContiguousContainer R>
  constexpr void shuffle(R& values) {
    shuffle(std::span(values));
  }

  friend constexpr bool operator==(const Rng&, const Rng&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rng& rng) {
    const auto flags = out.flags();
    out << "Rng { state: [" << std::hex;
    for (std::size_t i = 0; i < rng.state_.size(); ++i)
      out << (i == 0 ? "0x" : ", 0x") << rng.state_[i];
    out.flags(flags);
    return out << "] }";
  }

 private:
  // A uniform draw from [0, bound); bound > 0. Draws that fall into the incomplete last block
  // of `bound` values at the bottom of the 64-bit range are rejected, so every result is
  // equally likely.
  [[nodiscard]] constexpr std::uint64_t below(std::uint64_t bound) noexcept {
    // 2^64 mod bound: the number of raw values that would make the low results more likely.
    const std::uint64_t rejected = (std::uint64_t{0} - bound) % bound;
    while (true) {
      const std::uint64_t raw = next_u64();
      if (raw >= rejected)
        return raw % bound;
    }
  }

  std::array<std::uint64_t, 4> state_{};
};

}  // namespace check_harness
