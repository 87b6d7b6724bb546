// Unit tests of ScheduleOptions::program_words_percent: a bounded phase's programs hold at most
// the bound's share of list order's words, in total and on the busiest tile, and the phase is
// never longer than list order; a bound that does not bind keeps the unbounded phase; the
// thread count does not change a bounded phase; list order ignores the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/workloads/families.hpp"
#include "request_sets.hpp"
#include "threaded_schedule.hpp"

namespace ondrix_exchange::scheduling {
namespace {

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

struct NamedSet {
  std::string name;
  std::vector<TransferRequest> requests;
};

// Contended random sets (few tiles, paired requests among them) and small generated wide
// multicasts, whose scheduled programs hold more words than list order's; and two transfers
// that meet nowhere, on which list order and the greedy give phases of one length.
std::vector<NamedSet> request_sets() {
  std::vector<NamedSet> sets;
  sets.push_back({"apart",
                  {test_support::ordinary_request(0, {1}, 64),
                   test_support::ordinary_request(10, {11, 12}, 64)}});
  for (const std::uint64_t seed : {0x30d5u, 0x30d6u, 0x30d7u}) {
    sets.push_back(
        {"random " + std::to_string(seed), test_support::random_requests(d440(), seed, 90, 40)});
  }
  const workloads::ParameterSetting wide[] = {{"share", 0.03}, {"max-receivers", 32}};
  for (const std::uint64_t seed : {1u, 2u}) {
    auto generated = workloads::generate(d440(), "wide-multicast", wide, seed);
    EXPECT_TRUE(generated.has_value());
    if (generated)
      sets.push_back({"wide-multicast " + std::to_string(seed), std::move(generated->requests)});
  }
  return sets;
}

struct Words {
  std::uint64_t total = 0;
  std::uint64_t busiest = 0;
};

Words program_words(const PhasePrograms& phase) {
  Words words;
  for (const auto& program : phase.programs) {
    if (program) {
      words.total += program->size();
      words.busiest = std::max<std::uint64_t>(words.busiest, program->size());
    }
  }
  return words;
}

ScheduleOptions bounded(std::uint32_t percent, std::uint32_t threads = DEFAULT_SCHEDULE_THREADS) {
  ScheduleOptions options;
  options.program_words_percent = percent;
  options.threads = threads;
  return options;
}

ScheduleOptions as_given(std::uint32_t percent) {
  ScheduleOptions options = bounded(percent);
  options.order = PlacementOrder::AsGiven;
  return options;
}

TEST(ScheduleWordsBound, KeepsEveryPhaseWithinTheBoundAndNeverLongerThanListOrder) {
  std::size_t bounded_sets = 0;
  std::size_t between = 0;
  for (const NamedSet& set : request_sets()) {
    SCOPED_TRACE(set.name);
    const auto listed = schedule_phase(d440(), set.requests, as_given(NO_PROGRAM_WORDS_BOUND));
    const auto shortest = schedule_phase(d440(), set.requests);
    // A bound may also run strategy 1 without a wait limit, which this call runs too: no
    // bounded phase is shorter than the shorter of the two.
    ScheduleOptions no_wait_limit;
    no_wait_limit.receiver_wait_percent = NO_RECEIVER_WAIT_LIMIT;
    const auto unlimited = schedule_phase(d440(), set.requests, no_wait_limit);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_TRUE(shortest.has_value()) << shortest.error();
    ASSERT_TRUE(unlimited.has_value()) << unlimited.error();
    const std::uint32_t least_cycles =
        std::min(shortest->phase.event_cycles, unlimited->phase.event_cycles);
    const Words list_words = program_words(listed->phase);
    const Words shortest_words = program_words(shortest->phase);
    // Below 100 % the bound is list order's words themselves.
    for (const std::uint32_t percent : {0u, 100u, 110u, 125u, 150u}) {
      SCOPED_TRACE(percent);
      const auto scheduled = schedule_phase(d440(), set.requests, bounded(percent));
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
      const std::uint64_t scale = std::max(percent, 100u);
      const Words words = program_words(scheduled->phase);
      EXPECT_LE(words.total, list_words.total * scale / 100);
      EXPECT_LE(words.busiest, list_words.busiest * scale / 100);
      EXPECT_LE(scheduled->phase.event_cycles, listed->phase.event_cycles);
      EXPECT_GE(scheduled->phase.event_cycles, least_cycles);
      EXPECT_EQ(scheduled->lower_bound, shortest->lower_bound);
      if (scheduled->strategy == Strategy::ListOrder) {
        EXPECT_EQ(scheduled->phase, listed->phase);
      } else if (scheduled->phase != shortest->phase) {
        ++between;
      }
    }
    if (shortest_words.total > list_words.total || shortest_words.busiest > list_words.busiest)
      ++bounded_sets;
  }
  EXPECT_GE(bounded_sets, 3u) << "the bound held back too few sets to show anything";
  // Strategy 1 without a wait limit, or a later strategy, within a bound the shortest phase
  // exceeds.
  EXPECT_GE(between, 1u) << "no bound found a phase between list order's and the shortest";
}

// The least bound, in percent of list order's words, that a phase of `words` lies within.
std::uint32_t least_percent(const Words& words, const Words& list_words) {
  const auto percent = [](std::uint64_t value, std::uint64_t list) {
    return static_cast<std::uint32_t>((value * 100 + list - 1) / list);
  };
  return std::max(
      {100u, percent(words.total, list_words.total), percent(words.busiest, list_words.busiest)});
}

TEST(ScheduleWordsBound, StrategyOneOverTheBoundRunsAgainWithoutAWaitLimit) {
  // Effort 2 (list order and strategy 1): at the least bound the greedy without a wait limit
  // lies within while the default greedy does not, the result is the former's phase.
  std::size_t shown = 0;
  for (const NamedSet& set : request_sets()) {
    SCOPED_TRACE(set.name);
    ScheduleOptions options;
    options.effort = 2;
    const auto listed = schedule_phase(d440(), set.requests, as_given(NO_PROGRAM_WORDS_BOUND));
    const auto waiting = schedule_phase(d440(), set.requests, options);
    options.receiver_wait_percent = NO_RECEIVER_WAIT_LIMIT;
    const auto unlimited = schedule_phase(d440(), set.requests, options);
    ASSERT_TRUE(listed.has_value() && waiting.has_value() && unlimited.has_value());
    const Words list_words = program_words(listed->phase);
    const std::uint32_t percent = least_percent(program_words(unlimited->phase), list_words);
    if (least_percent(program_words(waiting->phase), list_words) <= percent ||
        unlimited->phase.event_cycles >= listed->phase.event_cycles)
      continue;
    ++shown;
    options.receiver_wait_percent = DEFAULT_RECEIVER_WAIT_PERCENT;
    options.program_words_percent = percent;
    const auto scheduled = schedule_phase(d440(), set.requests, options);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    EXPECT_EQ(scheduled->strategy, Strategy::GreedyCut);
    EXPECT_EQ(scheduled->phase, unlimited->phase);
    EXPECT_EQ(scheduled->placements, unlimited->placements);
  }
  EXPECT_GE(shown, 1u) << "no set has a default greedy over a bound the other one meets";
}

TEST(ScheduleWordsBound, ABoundThatDoesNotBindKeepsTheShortestPhase) {
  for (const NamedSet& set : request_sets()) {
    SCOPED_TRACE(set.name);
    const auto shortest = schedule_phase(d440(), set.requests);
    const auto loose = schedule_phase(d440(), set.requests, bounded(NO_PROGRAM_WORDS_BOUND - 1));
    ASSERT_TRUE(shortest.has_value()) << shortest.error();
    ASSERT_TRUE(loose.has_value()) << loose.error();
    EXPECT_EQ(*loose, *shortest);
  }
}

TEST(ScheduleWordsBound, TheNumberOfThreadsDoesNotChangeABoundedPhase) {
  for (const NamedSet& set : request_sets()) {
    SCOPED_TRACE(set.name);
    const auto alone = schedule_phase(d440(), set.requests, bounded(115, 1));
    ASSERT_TRUE(alone.has_value()) << alone.error();
    for (const std::uint32_t threads : {2u, 4u}) {
      SCOPED_TRACE(threads);
      ScheduleOptions options = bounded(115, threads);
      const auto shared = test_support::schedule_threaded(d440(), set.requests, options);
      ASSERT_TRUE(shared.has_value()) << shared.error();
      EXPECT_EQ(*shared, *alone);
      options.effort = MAX_SCHEDULE_EFFORT;
      const auto most = test_support::schedule_threaded(d440(), set.requests, options);
      options.threads = 1;
      const auto most_alone = schedule_phase(d440(), set.requests, options);
      ASSERT_TRUE(most.has_value() && most_alone.has_value());
      EXPECT_EQ(*most, *most_alone);
    }
  }
}

TEST(ScheduleWordsBound, ListOrderIgnoresTheBound) {
  const NamedSet set = request_sets().front();
  const auto plain = schedule_phase(d440(), set.requests, as_given(NO_PROGRAM_WORDS_BOUND));
  const auto bounded_list = schedule_phase(d440(), set.requests, as_given(100));
  ASSERT_TRUE(plain.has_value() && bounded_list.has_value());
  EXPECT_EQ(*bounded_list, *plain);
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
