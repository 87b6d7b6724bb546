#include "check_harness/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using check_harness::Rng;

// Reference outputs of splitmix64-seeded xoshiro256**, computed outside this code base. They
// pin the sequence so a seed means the same inputs on every platform.
TEST(Rng, raw_outputs_match_reference_sequences) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 4> outputs;
  };
  const Case cases[] = {
      {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0, 0x6aa594f1262d2d2c}},
      {0x0d440, {0xb91d7c7acbf60b5b, 0xdb0af5a9cedd22d5, 0x4bd9b8256eda296a, 0xb8094297640fb68e}},
      {0xffffffffffffffff,
       {0x8f5520d52a7ead08, 0xc476a018caa1802d, 0x81de31c0d260469e, 0xbf658d7e065f3c2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    Rng rng(c.seed);
    for (const std::uint64_t expected : c.outputs)
      EXPECT_EQ(rng.next_u64(), expected);
  }
}

// The range reduction and the shuffle are part of the reproducible sequence too.
TEST(Rng, draws_and_shuffle_match_reference_sequence) {
  Rng rng(0x0d440);
  std::vector<std::uint32_t> dice;
  for (int i = 0; i < 8; ++i)
    dice.push_back(rng.uniform_inclusive<std::uint32_t>(1, 6));
  EXPECT_EQ(dice, (std::vector<std::uint32_t>{4, 4, 5, 1, 5, 3, 6, 4}));
  std::vector<int> signed_draws;
  for (int i = 0; i < 4; ++i)
    signed_draws.push_back(rng.uniform_inclusive(-1000, 1000));
  EXPECT_EQ(signed_draws, (std::vector<int>{787, -32, -102, 972}));
  std::vector<int> order(8);
  std::iota(order.begin(), order.end(), 0);
  rng.shuffle(order);
  EXPECT_EQ(order, (std::vector<int>{2, 0, 5, 4, 6, 7, 3, 1}));
}

// Draws a mixed sequence, as a randomized check would.
std::vector<std::uint64_t> mixed_sequence(std::uint64_t seed) {
  Rng rng(seed);
  std::vector<std::uint64_t> drawn;
  std::array<int, 10> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int round = 0; round < 50; ++round) {
    drawn.push_back(rng.uniform<std::uint16_t>(0, 1472));
    drawn.push_back(static_cast<std::uint64_t>(rng.uniform_inclusive<std::int32_t>(-5, 5)));
    drawn.push_back(rng.boolean() ? 1 : 0);
    rng.shuffle(std::span(values));
    drawn.insert(drawn.end(), values.begin(), values.end());
  }
  return drawn;
}

TEST(Rng, same_seed_repeats_and_different_seeds_differ) {
  EXPECT_EQ(mixed_sequence(7), mixed_sequence(7));
  const std::uint64_t seeds[] = {0, 1, 2, 7, 0x8000000000000000, 0xffffffffffffffff};
  std::set<std::vector<std::uint64_t>> sequences;
  for (const std::uint64_t seed : seeds)
    sequences.insert(mixed_sequence(seed));
  EXPECT_EQ(sequences.size(), std::size(seeds));

  // A copy continues exactly where the original is.
  Rng original(99);
  (void)original.next_u64();
  Rng copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.next_u64(), original.next_u64());
  EXPECT_NE(Rng(1), Rng(2));
}

// Draws `n` values of [lo, hi] and reports whether all were inside and which ends of the
// range (lowest quarter, highest quarter) were reached.
template <class T>
struct Spread {
  bool inside = true;
  T smallest = std::numeric_limits<T>::max();
  T largest = std::numeric_limits<T>::min();
};
template <class T>
Spread<T> spread_inclusive(Rng& rng, T lo, T hi, int n) {
  Spread<T> spread;
  for (int i = 0; i < n; ++i) {
    const T value = rng.uniform_inclusive(lo, hi);
    spread.inside = spread.inside && lo <= value && value <= hi;
    spread.smallest = std::min(spread.smallest, value);
    spread.largest = std::max(spread.largest, value);
  }
  return spread;
}

TEST(Rng, full_width_ranges_cover_the_whole_type) {
  Rng rng(3);
  constexpr int N = 2000;
  const auto u64 =
      spread_inclusive<std::uint64_t>(rng, 0, std::numeric_limits<std::uint64_t>::max(), N);
  EXPECT_TRUE(u64.inside);
  EXPECT_LT(u64.smallest, std::uint64_t{1} << 56);
  EXPECT_GT(u64.largest, std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 56));

  const auto i64 = spread_inclusive(rng, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), N);
  EXPECT_TRUE(i64.inside);
  EXPECT_LT(i64.smallest, std::numeric_limits<std::int64_t>::min() / 2);
  EXPECT_GT(i64.largest, std::numeric_limits<std::int64_t>::max() / 2);

  const auto i32 = spread_inclusive(rng, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max(), N);
  EXPECT_TRUE(i32.inside);
  EXPECT_LT(i32.smallest, std::numeric_limits<std::int32_t>::min() / 2);
  EXPECT_GT(i32.largest, std::numeric_limits<std::int32_t>::max() / 2);

  // A one-byte type reaches both of its extremes.
  const auto i8 = spread_inclusive<std::int8_t>(rng, -128, 127, N);
  EXPECT_TRUE(i8.inside);
  EXPECT_EQ(i8.smallest, -128);
  EXPECT_EQ(i8.largest, 127);
  const auto u8 = spread_inclusive<std::uint8_t>(rng, 0, 255, N);
  EXPECT_EQ(u8.smallest, 0);
  EXPECT_EQ(u8.largest, 255);
}

TEST(Rng, small_ranges_reach_both_ends_and_nothing_beyond) {
  Rng rng(11);
  struct Case {
    std::int64_t lo;
    std::int64_t hi;  // inclusive
  };
  const Case cases[] = {{3, 7}, {-2, 1}, {0, 1}, {-9, -9}, {41, 41}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '[' << c.lo << ", " << c.hi << ']');
    std::set<std::int64_t> inclusive_seen;
    std::set<std::int64_t> half_open_seen;
    for (int i = 0; i < 400; ++i) {
      inclusive_seen.insert(rng.uniform_inclusive(c.lo, c.hi));
      half_open_seen.insert(rng.uniform(c.lo, c.hi + 1));
    }
    std::set<std::int64_t> every;
    for (std::int64_t v = c.lo; v <= c.hi; ++v)
      every.insert(v);
    EXPECT_EQ(inclusive_seen, every);
    EXPECT_EQ(half_open_seen, every);  // [lo, hi + 1) never yields hi + 1
  }
  // Half-open ranges ending at the type's maximum.
  std::set<std::uint8_t> top;
  for (int i = 0; i < 200; ++i)
    top.insert(rng.uniform<std::uint8_t>(253, 255));
  EXPECT_EQ(top, (std::set<std::uint8_t>{253, 254}));
}

TEST(Rng, draws_are_unbiased) {
  Rng rng(5);
  // Six outcomes of a die: each within 10% of its expected count.
  constexpr int DRAWS = 60000;
  std::map<int, int> counts;
  for (int i = 0; i < DRAWS; ++i)
    ++counts[rng.uniform(0, 6)];
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [value, count] : counts) {
    SCOPED_TRACE(value);
    EXPECT_NEAR(count, DRAWS / 6, DRAWS / 60);
  }

  // Over [0, 3 * 2^62) a plain `raw % bound` would map the top quarter of raw values onto the
  // lowest third of results and put half of all draws there; an unbiased draw puts a third.
  constexpr std::uint64_t THIRD = std::uint64_t{1} << 62;
  constexpr int WIDE_DRAWS = 6000;
  int low = 0;
  for (int i = 0; i < WIDE_DRAWS; ++i) {
    const std::uint64_t value = rng.uniform<std::uint64_t>(0, 3 * THIRD);
    ASSERT_LT(value, 3 * THIRD);
    if (value < THIRD) {
      ++low;
    }
  }
  EXPECT_NEAR(low, WIDE_DRAWS / 3, WIDE_DRAWS / 30);

  int heads = 0;
  for (int i = 0; i < 10000; ++i)
    heads += rng.boolean() ? 1 : 0;
  EXPECT_NEAR(heads, 5000, 300);
}

TEST(Rng, shuffle_permutes_uniformly) {
  Rng rng(17);
  std::vector<int> values(100);
  std::iota(values.begin(), values.end(), 0);
  const std::vector<int> original = values;
  rng.shuffle(values);
  EXPECT_NE(values, original);
  std::vector<int> sorted = values;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, original);

  // Empty and one-element sequences are left alone.
  std::vector<int> empty;
  rng.shuffle(empty);
  EXPECT_TRUE(empty.empty());
  std::array<int, 1> single{42};
  rng.shuffle(std::span(single));
  EXPECT_EQ(single[0], 42);

  // All six orders of three elements occur about equally often; an off-by-one in the
  // swap range would make some orders impossible or twice as likely.
  constexpr int TRIALS = 60000;
  std::map<std::array<char, 3>, int> orders;
  for (int i = 0; i < TRIALS; ++i) {
    std::array<char, 3> order{'a', 'b', 'c'};
    rng.shuffle(order);
    ++orders[order];
  }
  ASSERT_EQ(orders.size(), 6u);
  for (const auto& [order, count] : orders) {
    SCOPED_TRACE(std::string(order.begin(), order.end()));
    EXPECT_NEAR(count, TRIALS / 6, TRIALS / 60);
  }
}

}  // namespace
